// The link state window "Состояние связи": the physical channels the service publishes, the
// selected channel's line, modes and speeds, its virtual channels with the selected one's
// progress, and the operator's commands to the channel. While it sees no fresh data it tries to
// start the service.
#pragma once

#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QWidget>
#include <memory>
#include <vector>

#include "link/chat_client.h"

#include "monitor_rules.h"

class TFm_mdmStat : public QWidget {
    Q_OBJECT
public:
    explicit TFm_mdmStat(QWidget* parent = nullptr);

    QLabel* lTime = nullptr;
    QTableWidget *sgDev = nullptr, *sgChan = nullptr;
    QLabel *lDevName = nullptr, *lChDirection = nullptr, *lDest = nullptr, *lDevState = nullptr,
           *lBlockSize = nullptr, *lDSR = nullptr, *lCTS = nullptr, *lCD = nullptr,
           *lRing = nullptr, *lDevSpeedOutIn = nullptr, *lDevSpeedConnect = nullptr;
    // Whether the link runs inside TLS, and the peer key's fingerprint (hidden without one).
    QLabel *lSecurity = nullptr, *lPeerKey = nullptr;
    QLabel *lFName = nullptr, *lDirection = nullptr, *lSize = nullptr, *lPriority = nullptr,
           *lTmStart = nullptr, *lTmEnd = nullptr, *lCPS = nullptr;
    QProgressBar* Gauge = nullptr;
    QGroupBox *GbMode = nullptr, *GbPriority = nullptr;
    QAction *ActOn, *ActOut, *ActIn, *ActOff, *ActHold, *ActReset, *ActDelFile, *ActAta;
    QToolButton *BtnPriorityInc = nullptr, *BtnPriorityDec = nullptr;
    // The chat with the operator at the other end of the selected channel.
    QGroupBox* GbChat = nullptr;
    QPlainTextEdit* ChatMemo = nullptr;
    QLineEdit* ChatEdit = nullptr;
    QPushButton* BtnChatSend = nullptr;

    // Start the service when no fresh data arrives (the workstation's setting).
    bool doUpService = true;

    // The timer's call: the list every 2 seconds, the details every second.
    void timerTick();
    void refreshList();
    void refreshDetails();
    // Sends a command to the selected physical channel (codes 6..8: for the selected virtual
    // channel). False when nothing was written.
    bool SendChannelCommand(int code);
    // Command 0 to channel `port` (the modem poll of the protocol page).
    bool sendPortCommand(int port, int code);
    // The channel number of a grid row ("COM/No", else the row number); 0 without a row.
    int channelOfRow(int row) const;
    // The virtual channels of the selected physical channel, summary row left out.
    const std::vector<o_chStat>& virtualChannels() const { return vchans_; }
    bool stale() const { return stale_; }
    // Sends waiting chat lines and shows the ones that arrived (connecting to the selected
    // channel's chat pipe when needed).
    void chatStep();

public slots:
    void sgDevClick();
    void BtnPriorityIncClick();
    void BtnPriorityDecClick();
    void BtnChatSendClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void blankDetails();
    void blankChannel();
    void showChannel(const o_chStat& row, TDateTime now);
    void setLamp(QLabel* lamp, const std::string& colour);
    void updatePriorityGroup();
    void tryServiceStart();
    const o_chStat* selectedVirtual() const;

    PhysicalGrid grid_;
    std::vector<o_chStat> vchans_;
    o_chStatRec rec_;
    bool recOk_ = false, stale_ = false, blink_ = false;
    uint32_t priorityHoldUntil_ = 0;
    bool priorityHeld_ = false;
    TDateTime nextList_ = 0, nextDetail_ = 0;
    ServiceStarter starter_;
    std::string engineName_;  // the selected channel's engine: its chat pipe
    ChatClient chat_;
    uint32_t chatRetry_ = 0;
    bool chatRetryWait_ = false;
};
