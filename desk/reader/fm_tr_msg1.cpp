// The message reader.
#include "fm_tr_msg1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "desk_seams.h"
#include "desk_settings.h"
#include "form_state.h"
#include "ini_file.h"
#include "msg_entries.h"
#include "print_message.h"
#include "reader_texts.h"
#include "save_message.h"
#include "text.h"
#include "transport_objects.h"

namespace {

// The settings section where the height of the lower panel is kept.
constexpr const char* kSection = "FmTrMsg1";
// The lower panel's height in pixels when the settings hold none.
constexpr int kDefaultBottomHeight = 160;

// A value label that the operator can select with the mouse to copy its text.
QLabel* value(QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

QString plainBreaks(const std::string& text) { return boxText(qs(text)); }

}  // namespace

// The constructor only builds the widgets; setup fills them in. With WA_DeleteOnClose the window
// deletes itself when closed, so any pointer to it is dangling afterwards.
TFmTrMsg1::TFmTrMsg1(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("FmTrMsg1");
    setAttribute(Qt::WA_DeleteOnClose);
    resize(720, 560);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(4, 4, 4, 4);
    Splitter1 = new QSplitter(Qt::Vertical, this);
    Splitter1->setObjectName("Splitter1");
    // The lower panel's height is kept by this window itself, and only when it is shown whole.
    Splitter1->setProperty(kFormTagProperty, -1);
    // Neither panel can be dragged down to nothing.
    Splitter1->setChildrenCollapsible(false);
    v->addWidget(Splitter1);

    auto* top = new QWidget(Splitter1);
    top->setObjectName("PnTop");
    auto* tv = new QVBoxLayout(top);
    tv->setContentsMargins(0, 0, 0, 0);
    PnHead = new QWidget(top);
    PnHead->setObjectName("PnHead");
    auto* g = new QGridLayout(PnHead);
    g->setContentsMargins(2, 2, 2, 2);
    g->setHorizontalSpacing(8);
    auto caption = [this](const QString& text) { return new QLabel(text, PnHead); };
    lName = value(PnHead, "lName");
    lfrom = value(PnHead, "lfrom");
    lto = value(PnHead, "lto");
    lGMD = value(PnHead, "lGMD");
    lTmSend = value(PnHead, "lTmSend");
    lTmLast = value(PnHead, "lTmLast");
    lTmKwit = value(PnHead, "lTmKwit");
    lAttachName = value(PnHead, "lAttachName");
    lAttachSize = value(PnHead, "lAttachSize");
    g->addWidget(caption("Название:"), 0, 0);
    g->addWidget(lName, 0, 1, 1, 3);
    g->addWidget(caption("Отправитель:"), 1, 0);
    g->addWidget(lfrom, 1, 1, 1, 3);
    g->addWidget(caption("Получатель:"), 2, 0);
    g->addWidget(lto, 2, 1, 1, 3);
    g->addWidget(caption("Владелец съем-\nного носителя"), 3, 0);
    g->addWidget(lGMD, 3, 1, 1, 3);
    g->addWidget(caption("Время созд.:"), 4, 0);
    g->addWidget(lTmSend, 4, 1);
    g->addWidget(caption("Крайний срок:"), 5, 0);
    g->addWidget(lTmLast, 5, 1);
    g->addWidget(caption("Время квит.:"), 6, 0);
    g->addWidget(lTmKwit, 6, 1);
    g->addWidget(caption("Вложение:"), 4, 2);
    g->addWidget(lAttachName, 4, 3);
    g->addWidget(caption("Размер влож.:"), 5, 2);
    g->addWidget(lAttachSize, 5, 3);
    g->setColumnStretch(3, 1);

    // Form code, number, class and urgency sit beside the longest of the address lines.
    PnRight = new QWidget(PnHead);
    PnRight->setObjectName("PnRight");
    auto* rg = new QGridLayout(PnRight);
    rg->setContentsMargins(0, 2, 2, 2);
    lCodf = value(PnRight, "lCodf");
    lRegNo = value(PnRight, "lRegNo");
    lRegNo->setToolTip("Двойной щелчок: номер, дата и второй номер");
    // Double clicks on the number reach eventFilter.
    lRegNo->installEventFilter(this);
    lsec = value(PnRight, "lsec");
    lspeed = value(PnRight, "lspeed");
    const std::pair<const char*, QLabel*> right[] = {
        {"Код формы:", lCodf}, {"Рег.№:", lRegNo}, {"Гриф:", lsec}, {"Срочность:", lspeed}};
    int row = 0;
    for (auto& [text, label] : right) {
        rg->addWidget(new QLabel(text, PnRight), row, 0);
        rg->addWidget(label, row++, 1);
    }
    tv->addWidget(PnHead);

    lMemo = new QLabel(kTextLabel, top);
    lMemo->setObjectName("lMemo");
    tv->addWidget(lMemo);
    MemoMsg = new QPlainTextEdit(top);
    MemoMsg->setObjectName("MemoMsg");
    MemoMsg->setReadOnly(true);
    MemoMsg->setToolTip("Двойной щелчок: текст с дополнительной информацией");
    // A QPlainTextEdit gets its mouse events on its viewport, so the filter goes there and not on
    // the editor.
    MemoMsg->viewport()->installEventFilter(this);
    tv->addWidget(MemoMsg, 1);

    PnBottom = new QWidget(Splitter1);
    PnBottom->setObjectName("PnBottom");
    auto* bv = new QVBoxLayout(PnBottom);
    bv->setContentsMargins(0, 0, 0, 0);
    bv->setSpacing(2);
    PnRoute = new QWidget(PnBottom);
    PnRoute->setObjectName("PnRoute");
    auto* rv = new QVBoxLayout(PnRoute);
    rv->setContentsMargins(0, 0, 0, 0);
    rv->addWidget(new QLabel("Пройденные транспортные узлы", PnRoute));
    MemoTrobList = new QPlainTextEdit(PnRoute);
    MemoTrobList->setObjectName("MemoTrobList");
    MemoTrobList->setReadOnly(true);
    rv->addWidget(MemoTrobList, 1);
    auto* sh = new QHBoxLayout;
    sh->addWidget(new QLabel("Состояние:", PnRoute));
    lState = value(PnRoute, "lState");
    sh->addWidget(lState, 1);
    rv->addLayout(sh);
    bv->addWidget(PnRoute, 1);

    auto* bar = new QWidget(PnBottom);
    bar->setObjectName("PnButtons");
    // The fixed bar height is also the smallest height the lower panel may have.
    bar->setFixedHeight(kButtonBarHeight);
    auto* bh = new QHBoxLayout(bar);
    bh->setContentsMargins(0, 2, 0, 2);
    auto button = [bar, bh](const char* name, const QString& text) {
        auto* b = new QPushButton(text, bar);
        b->setObjectName(name);
        bh->addWidget(b);
        return b;
    };
    BtnReply = button("BtnReply", "Ответить");
    BtnSave = button("BtnSave", "Записать");
    BtnPrint = button("BtnPrint", "Печать");
    BtnPdf = button("BtnPdf", "В PDF…");
    BtnPdf->setToolTip("Записать ту же распечатку в файл PDF");
    bh->addStretch();
    BtnClose = button("BtnClose", "Закрыть");
    bv->addWidget(bar);
    // When the window grows, the message part takes the extra height and the lower panel keeps its
    // size.
    Splitter1->setStretchFactor(0, 1);
    Splitter1->setStretchFactor(1, 0);

    connect(BtnReply, &QPushButton::clicked, this, &TFmTrMsg1::BtnReplyClick);
    connect(BtnSave, &QPushButton::clicked, this, &TFmTrMsg1::BtnSaveClick);
    connect(BtnPrint, &QPushButton::clicked, this, &TFmTrMsg1::BtnPrintClick);
    connect(BtnPdf, &QPushButton::clicked, this, &TFmTrMsg1::BtnPdfClick);
    // Close goes through QWidget::close, so closeEvent saves the form as well.
    connect(BtnClose, &QPushButton::clicked, this, &QWidget::close);
}

// Stores the message and the flags that the button handlers check again later. Settings are
// restored before the window's height is read, so the splitter sizes use the restored height.
void TFmTrMsg1::setup(const o_msh& msg, bool sentPage, bool outOrIn, bool incoming) {
    msg_ = msg;
    sentPage_ = sentPage;
    outOrIn_ = outOrIn;
    incoming_ = incoming;
    setWindowTitle("Сообщение " + qs(msg.caption()));
    lName->setText(qs(msg.caption()));
    lfrom->setText(qs(senderCell(msg)));
    lto->setText(qs(receiverCell(msg)));
    lTmSend->setText(qs(readerTimeText(msg.tmSend)));
    lTmLast->setText(qs(readerTimeText(msg.tmLast)));
    lTmKwit->setText(qs(readerTimeText(msg.kwitTime)));
    lAttachName->setText(qs(msg.attachText()));
    lAttachSize->setText(qs(readerSizeText(msg)));
    lGMD->setText(qs(msg.senderFlop));
    lCodf->setText(qs(msg.descr));
    lRegNo->setText(qs(decText(msg.regNo)));
    lsec->setText(qs(secrecyName(msg.secrecy)));
    lspeed->setText(qs(readerUrgencyText(msg)));
    lMemo->setText(kTextLabel);
    MemoMsg->setPlainText(plainBreaks(msg.msgText));
    MemoTrobList->setPlainText(plainBreaks(msg.passedNodes));

    // Reply only works for incoming messages, and Save only when outOrIn is set.
    BtnReply->setEnabled(incoming);
    BtnSave->setEnabled(outOrIn);
    restoreForm(deskIniFile(), this, false);
    if (sentPage) {
        lState->setText(qs(stateText(msg)));
        lState->setToolTip(qs(msg.kwitInfo));
        PnRoute->show();
        // The minimum and maximum are set again because the other branch pins both with
        // setFixedHeight.
        PnBottom->setMinimumHeight(kButtonBarHeight);
        PnBottom->setMaximumHeight(QWIDGETSIZE_MAX);
        Splitter1->handle(1)->setEnabled(true);
        const int stored = iniReadInt(deskIniFile(), kSection, "PnBottomHeight", true,
                                        kDefaultBottomHeight);
        // Before the window is shown the splitter may not have its real height yet, so the larger
        // of it and the window height is used. For example, total 560 and stored 160 give sizes
        // 400 and 160, and the bottom never goes below the button bar.
        const int total = std::max(Splitter1->height(), height());
        Splitter1->setSizes({std::max(1, total - stored), std::max(kButtonBarHeight, stored)});
    } else {
        // Only the button bar: nothing of the route or the state belongs to these pages.
        lState->setText(" ");
        PnRoute->hide();
        // Pins the lower panel to the button bar, and the disabled handle stops it from being
        // dragged.
        PnBottom->setFixedHeight(kButtonBarHeight);
        Splitter1->handle(1)->setEnabled(false);
    }
    // The right panel is placed first, so its position can be measured for the width needed.
    placeRightPanel();
    // A long title or address widens the window once so the right-hand panel is seen whole
    // (never beyond the screen); the operator may narrow it again.
    const int need = PnRight->x() + PnRight->width() + 2 * layout()->contentsMargins().left();
    QScreen* on = screen() ? screen() : QGuiApplication::primaryScreen();
    // Without any screen there is no limit, and the width needed is used as it is.
    const int most = on ? on->availableGeometry().width() : need;
    // The window is only ever widened here, never narrowed.
    if (width() < need) resize(std::min(need, most), height());
}

// Places PnRight 16 px after the longest address text, but never left of the attachment column.
// The layout is activated first so the label positions are current. For example, lfrom at x 110
// with a 300 px text, and lAttachName at 380, gives x 426.
void TFmTrMsg1::placeRightPanel() {
    PnHead->layout()->activate();
    int textsRight = 0;
    for (QLabel* l : {lName, lfrom, lGMD, lto})
        textsRight = std::max(textsRight, l->x() + l->fontMetrics().horizontalAdvance(l->text()));
    const int x = std::max(textsRight + 16, lAttachName->x());
    PnRight->adjustSize();
    PnRight->move(x, 0);
    // Raised so it is drawn above any grid labels it overlaps.
    PnRight->raise();
    // PnRight is outside the layout, so PnHead's minimum height is raised to keep it from being
    // clipped.
    PnHead->setMinimumHeight(std::max(PnHead->layout()->minimumSize().height(), PnRight->height()));
}

// Label positions change once the window is laid out, so the panel is placed again.
void TFmTrMsg1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    placeRightPanel();
}

void TFmTrMsg1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeRightPanel();
}

void TFmTrMsg1::closeEvent(QCloseEvent* event) {
    const std::string ini = deskIniFile();
    saveForm(ini, this);
    // The lower panel's height is saved only for the sent page, the one case where it can be
    // resized.
    if (sentPage_) iniWriteInt(ini, kSection, "PnBottomHeight", PnBottom->height());
    QWidget::closeEvent(event);
}

// Double clicks on the number or the text are consumed here; every other event passes on.
bool TFmTrMsg1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonDblClick) {
        if (watched == lRegNo) {
            lRegNoDblClick();
            return true;
        }
        if (watched == MemoMsg->viewport()) {
            MemoMsgDblClick();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The detailed number stays until setup is called again.
void TFmTrMsg1::lRegNoDblClick() { lRegNo->setText(qs(numberDetailText(msg_))); }

void TFmTrMsg1::MemoMsgDblClick() {
    // The label and the text switch together; only setup brings back the plain text.
    lMemo->setText(kTextWithInfoLabel);
    MemoMsg->setPlainText(plainBreaks(textWithExtraInfo(msg_)));
}

void TFmTrMsg1::BtnReplyClick() {
    // Without a reply handler installed in the seams, nothing happens.
    if (!incoming_ || !deskSeams().reply) return;
    o_trobList objects;
    // A fresh object list is loaded on every click.
    objects.loadAll(true);
    deskSeams().reply(this, msg_, objects);
}

void TFmTrMsg1::BtnSaveClick() {
    if (!outOrIn_) return;
    const QString dir = chooseSaveFolder(this);
    if (dir.isEmpty()) return;
    o_trobList objects;
    objects.loadAll(true);
    SaveOutcome o = SaveMessage(this, msg_, true, incoming_, ss(dir), objects);
    // A failure without an error text is not reported. A receipt error is shown after the success
    // notice.
    if (!o.ok) {
        if (!o.errorText.empty()) deskDialogs().inform(this, "Ошибка", qs(o.errorText));
        return;
    }
    deskDialogs().inform(this, "Уведомление", qs(o.resultText));
    if (o.receiptFailed) deskDialogs().inform(this, "Ошибка записи квитанции", qs(o.receiptError));
}

void TFmTrMsg1::BtnPrintClick() { PrintMessage(this, msg_, 12); }

void TFmTrMsg1::BtnPdfClick() {
    const QString file = deskDialogs().chooseSaveFile(
        this, "Записать сообщение в PDF",
        qs(safeFileName(cutChars(msg_.caption(), 32)) + ".pdf"), "PDF (*.pdf)");
    if (file.isEmpty()) return;
    PrintMessageToPdf(this, msg_, 12, ss(file));
}

TFmTrMsg1* ShowMessage(QWidget* parent, const o_msh& msg, bool sentPage, bool outOrIn,
                       bool incoming) {
    // The window is owned by its parent and deletes itself on close, so the returned pointer is
    // only valid while it is open.
    auto* w = new TFmTrMsg1(parent);
    w->setup(msg, sentPage, outOrIn, incoming);
    w->show();
    w->raise();
    return w;
}

// Installs the reader as the seams' show and print handlers. Until it runs, those handlers keep
// whatever they held before.
void registerReader() {
    DeskSeams& seams = deskSeams();
    seams.show = [](QWidget* parent, const o_msh& msg, bool sentPage, bool outOrIn, bool incoming) {
        ShowMessage(parent, msg, sentPage, outOrIn, incoming);
    };
    seams.print = [](QWidget* parent, const o_msh& msg) { PrintMessage(parent, msg, 12); };
}
