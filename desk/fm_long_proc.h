// The modal progress window "Подождите, пожалуйста..." that runs one long job (writing a message
// to a queue, building an archive) and shows its progress.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <string>

#include "compose_rules.h"

class TFmLongProc : public QDialog {
    Q_OBJECT
public:
    explicit TFmLongProc(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;
    QTimer* Timer1 = nullptr;
    // Stops a copy between two of its blocks; jobs that cannot stop hide it.
    QPushButton* BtnCancel = nullptr;

    // How long after opening the job starts (the window is painted first); tests set 0.
    static int startDelayMs;

    // The job runs once the window is open; it reports progress through the window. The window
    // closes with the job's result.
    using Job = std::function<bool(TFmLongProc& window, std::string& errorText)>;
    bool run(const QString& title, const Job& job, std::string& errorText);
    // Shows a line and lets the window answer its events.
    void showProgress(const QString& text);
    // A copy progress callback that refreshes "Скопировано ..." at most twice a second and
    // stops the copy once the operator pressed "Отмена".
    CopyProgress copyProgress(int64_t total);
    bool cancelled() const { return cancelled_; }

public slots:
    void Timer1Timer();

private:
    Job job_;
    bool ok_ = false;
    std::string error_;
    uint32_t lastShown_ = 0;
    bool shownOnce_ = false;
    bool cancelled_ = false;
};

// Writes one copy of a message to a queue in the progress window ("Подготовка сообщения к
// отправке"); a failure is shown with the caption "Ошибка записи сообщения".
bool longQueueMessage(QWidget* parent, o_msh& msg, const Destination& to,
                      const std::string& attachment, int how, std::string& errorText);
// Packs the files into the archive ("Добавление файлов-приложений N шт."), polling the packer
// every 360 ms. A failure shows "Ошибка добавления приложения" and leaves no archive.
bool longBuildArchive(QWidget* parent, const std::string& archive,
                      const std::vector<std::string>& files, std::string& errorText);
