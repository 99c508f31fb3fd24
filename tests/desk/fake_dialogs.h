// Message boxes answered without a screen: every box is recorded, questions get a set answer.
#pragma once

#include <QString>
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
};
