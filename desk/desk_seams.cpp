// The real message boxes, folder dialog and sounds, and the process-wide seams.
#include "desk_seams.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>

namespace {
// The default implementation. `current` points at it until setDeskDialogs installs another, and
// returns to it when given nullptr.
DeskDialogs realDialogs;
DeskDialogs* current = &realDialogs;
}  // namespace

// Every "\r\n" pair and every lone "\r" become "\n". The pair is replaced first so it gives one
// line break, not two: "a\r\nb\rc" gives "a\nb\nc".
QString boxText(const QString& text) {
    QString t = text;
    t.replace("\r\n", "\n");
    t.replace('\r', '\n');
    return t;
}

bool DeskDialogs::ask(QWidget* parent, const QString& caption, const QString& text) {
    // No is the default button, so pressing Enter without a choice answers No and the call returns
    // false.
    return QMessageBox::question(parent, caption, boxText(text), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

QMessageBox::Icon boxIconFor(const QString& caption) {
    // The captions say what kind of news a box brings; the icon follows them.
    if (caption.startsWith(QStringLiteral("Ошибка"))) return QMessageBox::Critical;
    if (caption.startsWith(QStringLiteral("Предупреждение"))) return QMessageBox::Warning;
    return QMessageBox::Information;
}

void DeskDialogs::inform(QWidget* parent, const QString& caption, const QString& text) {
    // A box built here rather than a static QMessageBox call, so that boxIconFor can choose the
    // icon from the caption.
    QMessageBox box(boxIconFor(caption), caption, boxText(text), QMessageBox::Ok, parent);
    box.exec();
}

QString DeskDialogs::chooseDirectory(QWidget* parent, const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, title, start);
}

void DeskDialogs::playSound(const QString& waveFile) {
    // Qt Widgets plays no sound files; a player of the desktop does, when one is installed.
    if (QFileInfo::exists(waveFile)) {
        // paplay is tried before aplay. startDetached reports only that the player started, not
        // that the sound actually played.
        for (const char* player : {"paplay", "aplay"}) {
            QString exe = QStandardPaths::findExecutable(player);
            if (!exe.isEmpty() && QProcess::startDetached(exe, {waveFile})) return;
        }
    }
    // Reached when the file is missing or no player could be started.
    QApplication::beep();
}

// Virtual so that a replacement can hand back a result without showing the dialog.
int DeskDialogs::execDialog(QDialog* dialog) { return dialog->exec(); }

namespace {
// Shared by the three file choosers for the life of the process; chooseDirectory neither reads nor
// sets it.
QString lastChosenFolder;
}  // namespace

QString chooserStartFolder(const QString& start) {
    if (!start.isEmpty()) return start;
    // A remembered folder is used only while it is still a directory, so a folder deleted since
    // then falls back to home.
    if (!lastChosenFolder.isEmpty() && QFileInfo(lastChosenFolder).isDir()) return lastChosenFolder;
    return QDir::homePath();
}

void noteChosenFile(const QString& file) {
    // An empty name, which a cancelled chooser returns, keeps the folder remembered so far.
    if (!file.isEmpty()) lastChosenFolder = QFileInfo(file).absolutePath();
}

QStringList DeskDialogs::chooseFiles(QWidget* parent, const QString& title, const QString& start) {
    const QStringList files = QFileDialog::getOpenFileNames(parent, title, chooserStartFolder(start));
    // Only the folder of the first selected file is remembered.
    if (!files.isEmpty()) noteChosenFile(files.front());
    return files;
}

QString DeskDialogs::chooseFile(QWidget* parent, const QString& title, const QString& start) {
    const QString file = QFileDialog::getOpenFileName(parent, title, chooserStartFolder(start));
    noteChosenFile(file);
    return file;
}

QString DeskDialogs::chooseSaveFile(QWidget* parent, const QString& title, const QString& start,
                                   const QString& filter) {
    // The save chooser may return a file that does not exist yet; its folder is remembered all the
    // same.
    const QString file = QFileDialog::getSaveFileName(parent, title, chooserStartFolder(start), filter);
    noteChosenFile(file);
    return file;
}

bool DeskDialogs::askText(QWidget* parent, const QString& caption, const QString& label,
                          QString& text) {
    bool ok = false;
    QString t = QInputDialog::getText(parent, caption, label, QLineEdit::Normal, text, &ok);
    // On cancel the caller's text is left as it was.
    if (ok) text = t;
    return ok;
}

bool DeskDialogs::askOkCancel(QWidget* parent, const QString& caption, const QString& text) {
    QMessageBox box(boxIconFor(caption), caption, boxText(text), QMessageBox::Ok | QMessageBox::Cancel,
                    parent);
    return box.exec() == QMessageBox::Ok;
}

int DeskDialogs::askYesNoCancel(QWidget* parent, const QString& caption, const QString& text) {
    // Cancel is the default button. The chosen QMessageBox::StandardButton comes back as an int.
    return QMessageBox::question(parent, caption, boxText(text),
                                 QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                 QMessageBox::Cancel);
}

DeskDialogs& deskDialogs() { return *current; }
void setDeskDialogs(DeskDialogs* dialogs) { current = dialogs ? dialogs : &realDialogs; }

DeskSeams& deskSeams() {
    // Built on the first call and shared by the whole process. Its functions stay empty until
    // something fills them in.
    static DeskSeams seams;
    return seams;
}
