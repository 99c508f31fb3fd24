// The real message boxes, folder dialog and sounds, and the process-wide seams.
#include "desk_seams.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>

namespace {
DeskDialogs realDialogs;
DeskDialogs* current = &realDialogs;
}  // namespace

QString boxText(const QString& text) {
    QString t = text;
    t.replace("\r\n", "\n");
    t.replace('\r', '\n');
    return t;
}

bool DeskDialogs::ask(QWidget* parent, const QString& caption, const QString& text) {
    return QMessageBox::question(parent, caption, boxText(text), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

void DeskDialogs::inform(QWidget* parent, const QString& caption, const QString& text) {
    QMessageBox::information(parent, caption, boxText(text));
}

QString DeskDialogs::chooseDirectory(QWidget* parent, const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, title, start);
}

void DeskDialogs::playSound(const QString& waveFile) {
    // Qt Widgets plays no sound files; a player of the desktop does, when one is installed.
    if (QFileInfo::exists(waveFile)) {
        for (const char* player : {"paplay", "aplay"}) {
            QString exe = QStandardPaths::findExecutable(player);
            if (!exe.isEmpty() && QProcess::startDetached(exe, {waveFile})) return;
        }
    }
    QApplication::beep();
}

int DeskDialogs::execDialog(QDialog* dialog) { return dialog->exec(); }

QStringList DeskDialogs::chooseFiles(QWidget* parent, const QString& title, const QString& start) {
    return QFileDialog::getOpenFileNames(parent, title, start);
}

QString DeskDialogs::chooseFile(QWidget* parent, const QString& title, const QString& start) {
    return QFileDialog::getOpenFileName(parent, title, start);
}

QString DeskDialogs::chooseSaveFile(QWidget* parent, const QString& title, const QString& start,
                                   const QString& filter) {
    return QFileDialog::getSaveFileName(parent, title, start, filter);
}

bool DeskDialogs::askText(QWidget* parent, const QString& caption, const QString& label,
                          QString& text) {
    bool ok = false;
    QString t = QInputDialog::getText(parent, caption, label, QLineEdit::Normal, text, &ok);
    if (ok) text = t;
    return ok;
}

int DeskDialogs::askYesNoCancel(QWidget* parent, const QString& caption, const QString& text) {
    return QMessageBox::question(parent, caption, boxText(text),
                                 QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                 QMessageBox::Cancel);
}

DeskDialogs& deskDialogs() { return *current; }
void setDeskDialogs(DeskDialogs* dialogs) { current = dialogs ? dialogs : &realDialogs; }

DeskSeams& deskSeams() {
    static DeskSeams seams;
    return seams;
}
