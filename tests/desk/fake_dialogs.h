// Message boxes answered without a screen: every box is recorded, questions get a set answer.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <vector>

#include "desk_seams.h"

struct FakeDialogs : DeskDialogs {
    struct Box {
        QString caption, text;
    };
    std::vector<Box> informed, asked;
    bool answer = true;
    QString directory;
    int sounds = 0;

    FakeDialogs() { setDeskDialogs(this); }
    ~FakeDialogs() override { setDeskDialogs(nullptr); }

    bool ask(QWidget*, const QString& caption, const QString& text) override {
        asked.push_back({caption, text});
        return answer;
    }
    void inform(QWidget*, const QString& caption, const QString& text) override {
        informed.push_back({caption, text});
    }
    QString chooseDirectory(QWidget*, const QString&, const QString&) override { return directory; }
    void playSound(const QString&) override { ++sounds; }

    // Modal windows: each is handed to the next handler in line (which fills it in and returns
    // its result); without one the window is cancelled.
    std::deque<std::function<int(QDialog*)>> onDialog;
    std::vector<QString> dialogsRun;  // object names
    int execDialog(QDialog* d) override {
        dialogsRun.push_back(d->objectName());
        if (onDialog.empty()) return QDialog::Rejected;
        auto handler = std::move(onDialog.front());
        onDialog.pop_front();
        return handler(d);
    }
    QStringList files;  // answer of the file choosers
    QStringList chooseFiles(QWidget*, const QString&, const QString&) override { return files; }
    QString chooseFile(QWidget*, const QString&, const QString&) override {
        return files.isEmpty() ? QString() : files.front();
    }
    QString saveFile;  // answer of the save-file chooser
    QString chooseSaveFile(QWidget*, const QString&, const QString&, const QString&) override {
        return saveFile;
    }
    std::deque<QString> texts;  // answers of askText; cancelled when none is left
    bool askText(QWidget*, const QString& caption, const QString&, QString& text) override {
        asked.push_back({caption, text});
        if (texts.empty()) return false;
        text = texts.front();
        texts.pop_front();
        return true;
    }
    bool okCancel = true;  // answer of askOkCancel
    bool askOkCancel(QWidget*, const QString& caption, const QString& text) override {
        asked.push_back({caption, text});
        return okCancel;
    }
    int threeWay = QMessageBox::Yes;
    int askYesNoCancel(QWidget*, const QString& caption, const QString& text) override {
        asked.push_back({caption, text});
        return threeWay;
    }
};
