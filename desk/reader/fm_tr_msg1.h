// The message reader "Сообщение ...": every field of one message, its text (with the
// additional information on a double click), from the sent-control page also its route and
// delivery state; "Ответить", "Записать", "Печать", "В PDF…" and "Закрыть".
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QWidget>

#include "messages.h"

class TFmTrMsg1 : public QWidget {
    Q_OBJECT
public:
    explicit TFmTrMsg1(QWidget* parent = nullptr);

    // Fills the window for a message opened from the sent-control page, from the outgoing or
    // incoming page, from the incoming page.
    void setup(const o_msh& msg, bool sentPage, bool outOrIn, bool incoming);
    const o_msh& message() const { return msg_; }

    QLabel *lName = nullptr, *lfrom = nullptr, *lto = nullptr, *lTmSend = nullptr,
           *lTmLast = nullptr, *lTmKwit = nullptr, *lAttachName = nullptr, *lAttachSize = nullptr,
           *lGMD = nullptr, *lCodf = nullptr, *lRegNo = nullptr, *lsec = nullptr, *lspeed = nullptr,
           *lMemo = nullptr, *lState = nullptr;
    QPlainTextEdit *MemoMsg = nullptr, *MemoTrobList = nullptr;
    QWidget *PnHead = nullptr, *PnRight = nullptr, *PnBottom = nullptr, *PnRoute = nullptr;
    QSplitter* Splitter1 = nullptr;
    QPushButton *BtnReply = nullptr, *BtnSave = nullptr, *BtnPrint = nullptr, *BtnPdf = nullptr,
                *BtnClose = nullptr;

    // The lower panel's height when the route and state are shown (the button bar alone).
    static constexpr int kButtonBarHeight = 36;

public slots:
    void BtnReplyClick();
    void BtnSaveClick();
    void BtnPrintClick();
    void BtnPdfClick();
    void lRegNoDblClick();
    void MemoMsgDblClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void placeRightPanel();
    o_msh msg_;
    bool sentPage_ = false, outOrIn_ = false, incoming_ = false;
};

// Opens a reader for the message (not modal; it closes itself away). Returns the window.
TFmTrMsg1* ShowMessage(QWidget* parent, const o_msh& msg, bool sentPage, bool outOrIn,
                       bool incoming);

// Hooks the reader and printing into the message lists.
void registerReader();
