// The object parameters dialog "Параметры транспортного объекта" with the values used on the
// left and what the object proposes on the right, and its small choosers: the transit object
// "Выбор транспортного объекта" and the allowed ports "Разрешенные порты".
#pragma once

#include <QCheckBox>
#include <QValidator>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <string>
#include <vector>

#include "transport_objects.h"

// The telephone edit's characters (see phoneCharAllowed); anything else is not typed.
class PhoneValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override;
};

class TFmEditTrob : public QDialog {
    Q_OBJECT
public:
    // channels: the channel table's list (the ports it has).
    TFmEditTrob(o_TrobLocal& object, bool isOwn, const o_trobList& list, const o_ioList& channels,
                QWidget* parent = nullptr);

    QLineEdit *EdName, *EdId2, *edID2_, *edTel, *edTel_, *EdIPAddr, *EdIPAddr_, *edTransit_,
        *EdComList, *EdTransObjName;
    QCheckBox *cbTelNo, *cbIPAdr, *cbIsTransit, *cbUseForList;
    QRadioButton *rbDirect, *rbTransit;
    QGroupBox *RGAccess, *PnSelfInfo, *PnPorts, *PnSchedule, *PnTransit;
    QPlainTextEdit* Memo1;
    QPushButton *BtnPorts, *BtnSchedule, *BtnChooseTransit, *BtnOK, *BtnCancel;
    QPushButton *BtnId2, *BtnTel, *BtnIP, *BtnTransit;
    QLabel *lLastConnect, *lLastCall;

    bool transitShown() const { return transit_; }
    const o_tm2List& schedule() const { return schedule_; }
    const std::string& comPorts() const { return comPorts_; }

public slots:
    void BtnOKClick();
    void BtnPortsClick();
    void BtnScheduleClick();
    void BtnChooseTransitClick();
    // The access type from the telephone, the IP address and the schedule.
    void recomputeAccess();
    void setAccess(bool transit, bool byChange);

private:
    void changed();
    void showSchedule();
    o_TrobLocal& object_;
    bool own_;
    const o_trobList& list_;
    const o_ioList& channels_;
    o_tm2List schedule_;
    std::string comPorts_;
    bool transit_ = false;
    bool filling_ = true;
};

// EditObject: the dialog; on acceptance the object is updated in place.
bool EditObject(QWidget* parent, o_TrobLocal& object, bool isOwn, const o_trobList& list,
                const o_ioList& channels);

class TFmSelectTrob : public QDialog {
    Q_OBJECT
public:
    TFmSelectTrob(const std::vector<std::string>& names, int current, QWidget* parent = nullptr);
    QListWidget* List;
    QPushButton *BtnOK, *BtnCancel;
};
// ChooseTransitObject: true when a candidate was chosen (index set).
bool ChooseTransitObject(QWidget* parent, const std::vector<std::string>& candidates, int& index);

class TFm_COMUsed : public QDialog {
    Q_OBJECT
public:
    TFm_COMUsed(const std::vector<int32_t>& ports, const std::string& comPorts, QWidget* parent = nullptr);
    QCheckBox* cbAny;
    std::vector<QCheckBox*> portBoxes;  // in the order of the ports given
    std::vector<int32_t> ports;
    QPushButton *BtnOK, *BtnCancel;
    std::string result() const;
};
// ChoosePorts: the serial ports of the channel list; on acceptance comPorts is replaced.
bool ChoosePorts(QWidget* parent, const o_ioList& channels, std::string& comPorts);
