// The transport monitor "Монитор транспортной подсистемы", a tab of the main window: the page
// "Протокол работы" with the modem protocol and the site journal, and the link state window as
// its second page, docked at the first activation.
#pragma once

#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include "fm_mdm_stat.h"
#include "log_tail.h"

class TFm44trMoni : public QWidget {
    Q_OBJECT
public:
    explicit TFm44trMoni(QWidget* parent = nullptr);

    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;
    QPlainTextEdit *MemoModem = nullptr, *MemoLog = nullptr;
    QPushButton* BtnTestCOM = nullptr;
    QSpinBox* UDComTest = nullptr;
    QTimer* Timer1 = nullptr;
    TFm_mdmStat* Fm_mdmStat = nullptr;

    // Docks the link state window, moves to it and starts the timer (once).
    void FormActivate();
    bool activated() const { return activated_; }
    // The timer's call.
    void Timer1Timer();
    // Reloads what changed of the two logs.
    void refreshProtocol();
    // The two logs, as shown (tests point them elsewhere).
    LogTail& modemLog() { return modemTail_; }
    LogTail& siteLog() { return logTail_; }

public slots:
    void BtnTestCOMClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showTail(QPlainTextEdit* memo, LogTail& tail);
    LogTail modemTail_, logTail_;
    bool activated_ = false;
};

// Registers the monitor with the main window ("Fm44trMoni").
void registerTransportMonitor();
