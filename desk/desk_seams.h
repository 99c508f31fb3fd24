// Seams of the workstation: message boxes, folder choice and sounds go through DeskDialogs, so
// tests answer them without a screen; composing, reading and printing messages, and the windows
// that later parts of the workstation add, are reached through DeskSeams.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <map>

class o_msh;
class o_trobList;

class DeskDialogs {
public:
    virtual ~DeskDialogs() = default;
    // Yes/No question; true for Yes. "\r" in the text is a line break.
    virtual bool ask(QWidget* parent, const QString& caption, const QString& text);
    virtual void inform(QWidget* parent, const QString& caption, const QString& text);
    // Empty when cancelled.
    virtual QString chooseDirectory(QWidget* parent, const QString& title, const QString& start);
    // The wave file when it exists, else a short tone.
    virtual void playSound(const QString& waveFile);
    // A modal window of the operator's (message dialog, choosers, registration): its result.
    virtual int execDialog(QDialog* dialog);
    // Files to open; empty when cancelled.
    virtual QStringList chooseFiles(QWidget* parent, const QString& title, const QString& start);
    virtual QString chooseFile(QWidget* parent, const QString& title, const QString& start);
    // A file to write (start: a proposed name); empty when cancelled.
    virtual QString chooseSaveFile(QWidget* parent, const QString& title, const QString& start,
                                   const QString& filter);
    // A line of text; false when cancelled.
    virtual bool askText(QWidget* parent, const QString& caption, const QString& label,
                         QString& text);
    // OK/Cancel; true for OK.
    virtual bool askOkCancel(QWidget* parent, const QString& caption, const QString& text);
    // Yes/No/Cancel: QMessageBox::Yes, No or Cancel.
    virtual int askYesNoCancel(QWidget* parent, const QString& caption, const QString& text);
};
DeskDialogs& deskDialogs();
// Installs another implementation (nullptr restores the real one); not owned.
void setDeskDialogs(DeskDialogs* dialogs);

// What the message lists hand over to composing, reading and printing. Empty functions do
// nothing (those windows are not built yet).
struct DeskSeams {
    // New message with the object list; true when something was queued.
    std::function<bool(QWidget* parent, o_trobList& objects)> compose;
    std::function<bool(QWidget* parent, const o_msh& msg, o_trobList& objects)> reply;
    // The reader: the message, opened from the sent-control page, from the outgoing or
    // incoming page, from the incoming page.
    std::function<void(QWidget* parent, const o_msh& msg, bool sentPage, bool outOrIn,
                       bool incoming)> show;
    std::function<void(QWidget* parent, const o_msh& msg)> print;
    // Windows the main window docks or shows over itself, by object name ("log_varREAD",
    // "Fm44trMoni", "FmChCfg", ...): a factory returning the form (owned by the main window).
    std::map<QString, std::function<QWidget*(QWidget* parent)>> forms;
};
DeskSeams& deskSeams();

// Where a file chooser opens when its caller names no folder: the folder of the file chosen
// last in this run, else the home folder (never the working folder, which is the program's).
QString chooserStartFolder(const QString& start);
void noteChosenFile(const QString& file);
// The icon of an information box: an error or a warning by its caption, else information.
QMessageBox::Icon boxIconFor(const QString& caption);
// "\r" (the line break of the system's message texts) as a real line break.
QString boxText(const QString& text);
inline QString qs(const std::string& s) { return QString::fromStdString(s); }
inline std::string ss(const QString& s) { return s.toStdString(); }
