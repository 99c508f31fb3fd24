// The message dialog "Редактирование сообщения": title with its history, addressees (chooser,
// circular), attachments, text with its size warning, urgency, secrecy, deadline and send mode.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QToolButton>
#include <string>
#include <vector>

#include "compose_rules.h"
#include "messages.h"
#include "transport_objects.h"

TDateTime fromQDateTime(const QDateTime& value);
QDateTime toQDateTime(TDateTime value);

class TFm_msg1 : public QDialog {
    Q_OBJECT
public:
    explicit TFm_msg1(QWidget* parent = nullptr);

    QComboBox* edName = nullptr;
    QLineEdit* edReceiver = nullptr;
    QLabel* Ldest = nullptr;
    QPushButton* BtnReceiver = nullptr;
    QToolButton* BtnAll = nullptr;
    QLineEdit* EdAttach = nullptr;
    QPushButton* BtnAttach = nullptr;
    QPushButton* BtnDelAttach = nullptr;
    QPlainTextEdit* MemoMsg = nullptr;
    QLabel* lMsgSize = nullptr;
    QLabel* lMsgMaxSize = nullptr;
    QCheckBox* cbWrap = nullptr;
    QPushButton* BtnLoadTextFromFile = nullptr;
    QLabel* lCodF = nullptr;
    QButtonGroup* RGSpeed = nullptr;
    QButtonGroup* RGsec = nullptr;
    QButtonGroup* rgHold = nullptr;
    QCheckBox* CBTimeLast = nullptr;
    QWidget* PnTimeLast = nullptr;
    QDateEdit* dtpDate = nullptr;
    QTimeEdit* dtpTime = nullptr;
    QPushButton *BtnOK = nullptr, *BtnCancel = nullptr, *BtnPrint = nullptr;

    // Fills the dialog for a message (editing mode). preset: addressees chosen by the caller.
    void setup(const o_msh& msg, const o_trobList& objects, int32_t ownID,
               const std::vector<std::string>& files, const std::vector<Addressee>* preset);
    // The dialog's fields into the record; the send mode is returned (0..2).
    int readInto(o_msh& msg);
    const std::vector<Addressee>& addressees() const { return addressees_; }
    void setAddressees(const std::vector<Addressee>& list);
    bool circular() const { return circular_; }
    const std::vector<std::string>& attachments() const { return files_; }
    void setAttachments(const std::vector<std::string>& files);
    TDateTime deadline() const;
    // The title history as the box offers it, and the confirmed title noted in it (ini).
    void noteConfirmedTitle();

public slots:
    void BtnAllClick();
    void BtnReceiverClick();
    void BtnAttachClick();
    void BtnDelAttachClick();
    void BtnLoadTextFromFileClick();
    void BtnOKClick();
    void MemoMsgChange();
    void dtpChange();
    void CBTimeLastClick();
    void cbWrapClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showReceiver();
    void loadTitleHistory();
    const o_trobList* objects_ = nullptr;
    int32_t ownID_ = 0;
    std::vector<Addressee> addressees_;
    std::vector<std::string> files_;
    bool circular_ = false;
    std::string receiverKSA_, receiver_;
};
