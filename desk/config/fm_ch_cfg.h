// The channel table "Настройка каналов" with the channel dialog "Свойства канала" and the
// working interval dialog "Свойства подключения". The list lives as long as the program:
// closing the window keeps unsaved edits until they are saved or restored.
#pragma once

#include <QButtonGroup>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTimeEdit>

#include "channel_table.h"

// The program's channel table, read from disk at its first use.
ChannelTable& deskChannelTable();
// Reads the table again at the next use (the tests' fresh start).
void forgetDeskChannelTable();

class TFmChCfg : public QDialog {
    Q_OBJECT
public:
    explicit TFmChCfg(QWidget* parent = nullptr);
    QTableWidget* sg;
    QLabel* lChanged;
    QPushButton *BtnNew, *BtnEdit, *BtnDel, *BtnReLoad, *BtnSave, *BtnClose;
    ChannelTable& table;

    void fill(int selectRow = 0);
    void selectRow(int row);

public slots:
    void ActNewExecute();
    void ActEditExecute();
    void ActDelExecute();
    void ActReLoadExecute();
    // True when written.
    bool ActSaveExecute();
    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateActions();
};

class TFm_ch1Edit : public QDialog {
    Q_OBJECT
public:
    TFm_ch1Edit(const o_chDescription& channel, int index, const o_ioList& list, QWidget* parent = nullptr);
    QLabel* lPort;
    QLineEdit *EdCom, *EdInitStr;
    QLabel* lInitStr;
    QGroupBox *RGchType, *rgUseTone, *PnSchedule;
    QButtonGroup *kinds, *dialing;
    QListWidget* LBrec1;
    QPushButton *BtnRecEdit, *BtnRecAdd, *BtnRecDel, *BtnOK, *BtnCancel;
    ChannelEdit edit;
    int32_t acceptedPort = 0;

    // The kinds the dialog offers (the radio buttons shown).
    int offeredKinds() const;
    void chooseKind(int choice);

public slots:
    void BtnOKClick();
    void recEdit();
    void recAdd();
    void recDel();

private:
    void applyKind();
    void fillSchedule(const o_io* select);
    void takeTexts();
    std::vector<o_chRec1*> recs_;
    int index_;
    const o_ioList& list_;
};
// EditChannel: on acceptance the channel is updated.
bool EditChannel(QWidget* parent, o_chDescription& channel, int index, const o_ioList& list);

class TFmEditChRec1 : public QDialog {
    Q_OBJECT
public:
    TFmEditChRec1(const o_chRec1& element, bool channelIsNotDialUp, QWidget* parent = nullptr);
    QTimeEdit *tmFrom, *tmTill;
    QGroupBox* RGMode;
    QButtonGroup* modes;
    QPushButton *BtnOK, *BtnCancel;
};
// EditChannelInterval: on acceptance the times and the mode are stored.
bool EditChannelInterval(QWidget* parent, o_chRec1& element, bool channelIsNotDialUp);
