// The workstation settings dialog "Настройка АРМ": alert modes, the statistics window, the
// number of outgoing TCP channels and the TCP channel's packet interval and block count, which
// reach the service as command files.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>

#include "desk_settings.h"

class TFmCfg : public QDialog {
    Q_OBJECT
public:
    explicit TFmCfg(QWidget* parent = nullptr);

    // Fills the controls from the settings files and the channels' status files.
    void FormActivate();

    QButtonGroup* rgbeepOnNewMessage2 = nullptr;
    QButtonGroup* rgbeepOnNewMessage4 = nullptr;
    QCheckBox* CBWinStat = nullptr;
    QComboBox* cbTCPChOutCount = nullptr;
    QSlider* TrackInterval = nullptr;
    QSlider* TrackBlockCount = nullptr;
    QLabel* LTCPLong = nullptr;
    QLabel* LTCPblockCount = nullptr;
    QLineEdit* eEdDaysKeepSavedMsg = nullptr;

    int tcpChannel() const { return tcpChannel_; }

public slots:
    void BtnOKClick();
    void BtnTCPDefaultClick();
    void TrackIntervalChange(int value);
    void TrackBlockCountChange(int value);

private:
    int tcpChannel_ = 0;  // the TCP channel whose status was read (the last one wins)
    bool intervalMoved_ = false, blockCountMoved_ = false;
    int shownClientCount_ = 2;
    bool filling_ = false;
};
