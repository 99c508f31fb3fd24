// The message dialog.
#include "fm_msg1.h"

#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QRadioButton>
#include <QVBoxLayout>
#include <cmath>

#include "desk_seams.h"
#include "desk_settings.h"
#include "fm_attach_list.h"
#include "fm_select_dest.h"
#include "ini_file.h"

namespace {

// Day zero of TDateTime. The whole part counts days from this midnight and the fraction is the
// part of a day.
const QDateTime& epoch() {
    static const QDateTime e(QDate(1899, 12, 30), QTime(0, 0));
    return e;
}

// Builds a titled box of radio buttons whose group ids are their positions in items (0, 1, 2...).
// setup and readInto pick and read buttons by these ids.
QButtonGroup* radios(QWidget* parent, const char* name, const QString& title,
                     const QStringList& items, QVBoxLayout* into) {
    auto* box = new QGroupBox(title, parent);
    box->setObjectName(QString(name) + "Box");
    auto* lay = new QVBoxLayout(box);
    auto* group = new QButtonGroup(parent);
    group->setObjectName(name);
    for (int i = 0; i < items.size(); ++i) {
        auto* r = new QRadioButton(items[i], box);
        lay->addWidget(r);
        group->addButton(r, i);
    }
    into->addWidget(box);
    return group;
}

}  // namespace

// For example, 1900-01-01 12:00 is 2 days after day zero plus 43200000/86400000, which gives 2.5.
TDateTime fromQDateTime(const QDateTime& value) {
    const qint64 days = epoch().date().daysTo(value.date());
    return static_cast<double>(days) + value.time().msecsSinceStartOfDay() / 86400000.0;
}

// floor keeps the fraction in [0,1), also for negative values. For example, -0.25 becomes day -1
// at 18:00. Rounding to milliseconds can reach 86400000; the cap turns that into 23:59:59.999,
// because QTime::addMSecs would otherwise wrap it to 00:00 on the same date.
QDateTime toQDateTime(TDateTime value) {
    const double whole = std::floor(value);
    const qint64 ms = std::llround((value - whole) * 86400000.0);
    return QDateTime(epoch().date().addDays(static_cast<qint64>(whole)),
                     QTime(0, 0).addMSecs(static_cast<int>(std::min<qint64>(ms, 86399999))));
}

TFm_msg1::TFm_msg1(QWidget* parent) : QDialog(parent) {
    setObjectName("Fm_msg1");
    setWindowTitle("Редактирование сообщения");
    auto* main = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel("Название", this), 0, 0);
    edName = new QComboBox(this);
    edName->setObjectName("edName");
    edName->setEditable(true);
    // The box does not add typed titles to its list. The list grows only through
    // noteConfirmedTitle.
    edName->setInsertPolicy(QComboBox::NoInsert);
    grid->addWidget(edName, 0, 1, 1, 3);
    Ldest = new QLabel("Получатель", this);
    Ldest->setObjectName("Ldest");
    grid->addWidget(Ldest, 1, 0);
    edReceiver = new QLineEdit(this);
    edReceiver->setObjectName("edReceiver");
    edReceiver->setReadOnly(true);
    grid->addWidget(edReceiver, 1, 1);
    BtnReceiver = new QPushButton("Получатель", this);
    BtnReceiver->setObjectName("BtnReceiver");
    grid->addWidget(BtnReceiver, 1, 2);
    BtnAll = new QToolButton(this);
    BtnAll->setObjectName("BtnAll");
    BtnAll->setText("*");
    BtnAll->setToolTip("Циркуляр");
    BtnAll->setCheckable(true);
    grid->addWidget(BtnAll, 1, 3);
    grid->addWidget(new QLabel("Вложение", this), 2, 0);
    EdAttach = new QLineEdit(this);
    EdAttach->setObjectName("EdAttach");
    EdAttach->setReadOnly(true);
    grid->addWidget(EdAttach, 2, 1);
    BtnAttach = new QPushButton("Вложения...", this);
    BtnAttach->setObjectName("BtnAttach");
    grid->addWidget(BtnAttach, 2, 2);
    BtnDelAttach = new QPushButton("X", this);
    BtnDelAttach->setObjectName("BtnDelAttach");
    BtnDelAttach->hide();
    grid->addWidget(BtnDelAttach, 2, 3);
    grid->setColumnStretch(1, 1);
    left->addLayout(grid);

    MemoMsg = new QPlainTextEdit(this);
    MemoMsg->setObjectName("MemoMsg");
    // The filter lets eventFilter catch Ctrl+A in the text.
    MemoMsg->installEventFilter(this);
    left->addWidget(MemoMsg, 1);
    auto* memoBar = new QHBoxLayout;
    lMsgSize = new QLabel("0", this);
    lMsgSize->setObjectName("lMsgSize");
    lMsgSize->setAutoFillBackground(true);
    // The limit text is shown only while MemoMsgChange finds the text over kMaxTextChars.
    lMsgMaxSize = new QLabel("не должен превышать 65535 символов", this);
    lMsgMaxSize->setObjectName("lMsgMaxSize");
    lMsgMaxSize->hide();
    cbWrap = new QCheckBox("Перенос", this);
    cbWrap->setObjectName("cbWrap");
    // Wrap starts on. setup applies it to the editor through cbWrapClick.
    cbWrap->setChecked(true);
    BtnLoadTextFromFile = new QPushButton("вставить из файла...", this);
    BtnLoadTextFromFile->setObjectName("BtnLoadTextFromFile");
    memoBar->addWidget(new QLabel("Символов:", this));
    memoBar->addWidget(lMsgSize);
    memoBar->addWidget(lMsgMaxSize);
    memoBar->addStretch();
    memoBar->addWidget(cbWrap);
    memoBar->addWidget(BtnLoadTextFromFile);
    left->addLayout(memoBar);
    main->addLayout(left, 1);

    auto* right = new QVBoxLayout;
    lCodF = new QLabel(this);
    lCodF->setObjectName("lCodF");
    right->addWidget(lCodF);
    RGSpeed = radios(this, "RGSpeed", "Категория срочности", {"Срочное", "Несрочное"}, right);
    RGsec = radios(this, "RGsec", "Гриф секретности", {"Несекретно", "Для служ.польз.", "Секретно"},
                   right);
    rgHold = radios(this, "rgHold", " Отправка ", {"Обычная", "При след.соед.", "Удержать"}, right);
    CBTimeLast = new QCheckBox("Крайний срок", this);
    CBTimeLast->setObjectName("CBTimeLast");
    right->addWidget(CBTimeLast);
    PnTimeLast = new QWidget(this);
    PnTimeLast->setObjectName("PnTimeLast");
    auto* pickers = new QHBoxLayout(PnTimeLast);
    pickers->setContentsMargins(0, 0, 0, 0);
    dtpDate = new QDateEdit(PnTimeLast);
    dtpDate->setObjectName("dtpDate");
    dtpDate->setDisplayFormat("dd.MM.yyyy");
    dtpDate->setCalendarPopup(true);
    dtpTime = new QTimeEdit(PnTimeLast);
    dtpTime->setObjectName("dtpTime");
    dtpTime->setDisplayFormat("HH:mm");
    pickers->addWidget(dtpDate);
    pickers->addWidget(dtpTime);
    right->addWidget(PnTimeLast);
    right->addStretch();
    BtnOK = new QPushButton("Готово", this);
    BtnOK->setObjectName("BtnOK");
    BtnCancel = new QPushButton("Отмена", this);
    BtnCancel->setObjectName("BtnCancel");
    BtnPrint = new QPushButton("Печать", this);
    BtnPrint->setObjectName("BtnPrint");
    BtnPrint->hide();
    right->addWidget(BtnOK);
    right->addWidget(BtnCancel);
    main->addLayout(right);

    connect(BtnAll, &QToolButton::clicked, this, &TFm_msg1::BtnAllClick);
    connect(BtnReceiver, &QPushButton::clicked, this, &TFm_msg1::BtnReceiverClick);
    connect(BtnAttach, &QPushButton::clicked, this, &TFm_msg1::BtnAttachClick);
    connect(BtnDelAttach, &QPushButton::clicked, this, &TFm_msg1::BtnDelAttachClick);
    connect(BtnLoadTextFromFile, &QPushButton::clicked, this, &TFm_msg1::BtnLoadTextFromFileClick);
    connect(BtnOK, &QPushButton::clicked, this, &TFm_msg1::BtnOKClick);
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(MemoMsg, &QPlainTextEdit::textChanged, this, &TFm_msg1::MemoMsgChange);
    connect(dtpDate, &QDateEdit::dateChanged, this, &TFm_msg1::dtpChange);
    connect(dtpTime, &QTimeEdit::timeChanged, this, &TFm_msg1::dtpChange);
    connect(CBTimeLast, &QCheckBox::toggled, this, &TFm_msg1::CBTimeLastClick);
    connect(cbWrap, &QCheckBox::toggled, this, &TFm_msg1::cbWrapClick);
    resize(760, 480);
}

// Reads the stored list and lets noteTitle adjust it with an empty title, then refills the box.
// clear() would lose the text being typed, so that text is saved first and put back after.
void TFm_msg1::loadTitleHistory() {
    std::vector<std::string> history;
    iniReadList(deskIniFile(), comboItemsSection("Fm_msg1", "edName"), history, true);
    noteTitle(history, "");
    const QString current = edName->currentText();
    edName->clear();
    for (const std::string& t : history) edName->addItem(qs(t));
    edName->setCurrentText(current);
}

// Collects the box's current list, notes the trimmed current title in it, and writes it to the
// same section that loadTitleHistory reads.
void TFm_msg1::noteConfirmedTitle() {
    std::vector<std::string> history;
    for (int i = 0; i < edName->count(); ++i) history.push_back(ss(edName->itemText(i)));
    noteTitle(history, ss(edName->currentText().trimmed()));
    iniWriteList(deskIniFile(), comboItemsSection("Fm_msg1", "edName"), history);
}

void TFm_msg1::setup(const o_msh& msg, const o_trobList& objects, int32_t ownID,
                     const std::vector<std::string>& files, const std::vector<Addressee>* preset) {
    objects_ = &objects;
    ownID_ = ownID;
    BtnReceiver->setVisible(true);
    BtnAttach->setVisible(true);
    edName->setCurrentText(qs(msg.name));
    loadTitleHistory();
    // Set again after the refill so the box shows the message's own title.
    edName->setCurrentText(qs(msg.name));
    // Stored texts use CR LF and the editor uses LF. readInto converts back.
    MemoMsg->setPlainText(qs(msg.msgText).replace("\r\n", "\n"));
    lCodF->setText(qs(msg.descr));
    // An urgency at or below kUrgent picks "Срочное" (id 0). Anything else picks "Несрочное".
    RGSpeed->button(msg.urgency <= kUrgent ? 0 : 1)->setChecked(true);
    // Secrecy 0..2 picks its own button. A larger value falls back to "Несекретно".
    RGsec->button(msg.secrecy <= 2 ? msg.secrecy : 0)->setChecked(true);
    rgHold->button(0)->setChecked(true);
    receiverKSA_ = msg.receiverKSA;
    receiver_ = msg.receiver;

    const TDateTime now = nowDateTime();
    bool ticked = false;
    // initialDeadline gives the first picker value and decides whether the deadline box starts
    // ticked, based on the stored tmLast.
    TDateTime first = initialDeadline(msg.tmLast, now, ticked);
    {
        // Signals are blocked so filling the pickers runs neither dtpChange's clamp nor
        // CBTimeLastClick. The panel's visibility is therefore set by hand just below.
        QSignalBlocker b1(dtpDate), b2(dtpTime), b3(CBTimeLast);
        const QDateTime q = toQDateTime(first);
        dtpDate->setDate(q.date());
        dtpTime->setTime(q.time());
        CBTimeLast->setChecked(ticked);
    }
    PnTimeLast->setVisible(ticked);

    // Addressees chosen before.
    circular_ = false;
    BtnAll->setChecked(false);
    BtnReceiver->setEnabled(true);
    addressees_.clear();
    // Addressee order of choice: the caller's preset wins. Next comes the message's destObj, if it
    // names a known object, then the only object when there is one. With exactly two objects where
    // one has ownID, the other is chosen; for objects A (own) and B that is B. Otherwise the list
    // stays empty, which BtnOKClick refuses unless the message is circular.
    if (preset != nullptr) {
        addressees_ = *preset;
    } else if (!msg.destObj.empty() && objects.indexOfName(msg.destObj) >= 0) {
        addressees_.push_back(objectAddressee(*objects.at(objects.indexOfName(msg.destObj))));
    } else if (objects.count() == 1) {
        addressees_.push_back(objectAddressee(*objects.at(0)));
    } else if (objects.count() == 2 && (objects.at(0)->ID == ownID || objects.at(1)->ID == ownID)) {
        addressees_.push_back(objectAddressee(*objects.at(objects.at(0)->ID == ownID ? 1 : 0)));
    }
    showReceiver();
    setAttachments(files);
    // Brings the wrap mode and the character counter in line with the loaded text.
    cbWrapClick();
    MemoMsgChange();
}

// Circular mode shows "Циркуляр". One addressee shows its name. Several switch the label to plural
// and list addresseeNames. None leaves the field empty.
void TFm_msg1::showReceiver() {
    if (circular_) {
        edReceiver->setText("Циркуляр");
        Ldest->setText("Получатель");
        return;
    }
    edReceiver->setText(addressees_.size() == 1 ? qs(addressees_.front().name) : QString());
    Ldest->setText(addressees_.size() > 1 ? "Получатели" : "Получатель");
    if (addressees_.size() > 1) edReceiver->setText(qs(addresseeNames(addressees_)));
}

// Picking addressees always ends circular mode and re-enables the chooser.
void TFm_msg1::setAddressees(const std::vector<Addressee>& list) {
    addressees_ = list;
    circular_ = false;
    BtnAll->setChecked(false);
    BtnReceiver->setEnabled(true);
    showReceiver();
}

void TFm_msg1::setAttachments(const std::vector<std::string>& files) {
    files_ = files;
    EdAttach->setText(qs(attachmentNames(files_)));
}

TDateTime TFm_msg1::deadline() const {
    return fromQDateTime(QDateTime(dtpDate->date(), dtpTime->time()));
}

// Toggles circular mode. Either way, the receiverKSA_ and receiver_ taken from the message are
// dropped, so readInto writes them empty. Entering circular mode clears the addressees and
// disables the chooser. Leaving it starts with an empty list.
void TFm_msg1::BtnAllClick() {
    circular_ = !circular_;
    BtnAll->setChecked(circular_);
    receiverKSA_.clear();
    receiver_.clear();
    if (circular_) {
        addressees_.clear();
        BtnReceiver->setEnabled(false);
    } else {
        BtnReceiver->setEnabled(true);
    }
    showReceiver();
}

// Before setup, objects_ is null and the button does nothing. A cancelled chooser leaves the list
// as it was.
void TFm_msg1::BtnReceiverClick() {
    if (objects_ == nullptr) return;
    TFmSelectDest chooser(this);
    chooser.setup(*objects_, ownID_, addressees_);
    if (deskDialogs().execDialog(&chooser) != QDialog::Accepted) return;
    setAddressees(chooser.chosen());
}

void TFm_msg1::BtnAttachClick() {
    TFm_AttachList list(this);
    list.setFiles(files_);
    if (deskDialogs().execDialog(&list) != QDialog::Accepted) return;
    setAttachments(list.result());
}

void TFm_msg1::BtnDelAttachClick() { EdAttach->clear(); }

// An empty path means the file chooser was cancelled. The loaded text replaces the whole message
// text, not just the selection.
void TFm_msg1::BtnLoadTextFromFileClick() {
    const QString file = deskDialogs().chooseFile(this, "вставить из файла...", {});
    if (file.isEmpty()) return;
    std::string text, err;
    if (!loadTextFromFile(ss(file), text, err)) {
        deskDialogs().inform(this, "Ошибка", qs(err));
        return;
    }
    MemoMsg->setPlainText(qs(text).replace("\r\n", "\n"));
}

// Checks run in order: missing attachment files first, then the addressee. The first check that
// fails shows its message and keeps the dialog open. Only when both pass does the dialog close as
// accepted.
void TFm_msg1::BtnOKClick() {
    const std::string missing = missingAttachmentsText(files_);
    if (!missing.empty()) {
        deskDialogs().inform(this, "Предупреждение", qs(missing));
        return;
    }
    if (addressees_.empty() && !circular_) {
        deskDialogs().inform(this, "Ошибка", "Ошибка: не указан получатель");
        return;
    }
    accept();
}

// Counts characters of the LF text. A line break counts as one here, but readInto stores it as CR
// LF. Above kMaxTextChars the counter turns yellow and the limit text appears. Otherwise the
// counter takes the dialog's own window colour.
void TFm_msg1::MemoMsgChange() {
    const qsizetype n = MemoMsg->toPlainText().size();
    lMsgSize->setText(QString::number(n));
    const bool over = n > kMaxTextChars;
    QPalette p = lMsgSize->palette();
    p.setColor(QPalette::Window, over ? QColor("yellow") : palette().color(QPalette::Window));
    lMsgSize->setPalette(p);
    lMsgMaxSize->setVisible(over);
}

// Runs on every change of either picker, so the clamp sees their combined value. When
// clampDeadline moves it, the pickers are rewritten with signals blocked, so this slot does not
// run again on its own change.
void TFm_msg1::dtpChange() {
    const TDateTime chosen = deadline();
    const TDateTime clamped = clampDeadline(chosen, nowDateTime());
    if (clamped == chosen) return;
    QSignalBlocker b1(dtpDate), b2(dtpTime);
    const QDateTime q = toQDateTime(clamped);
    dtpDate->setDate(q.date());
    dtpTime->setTime(q.time());
}

void TFm_msg1::CBTimeLastClick() { PnTimeLast->setVisible(CBTimeLast->isChecked()); }

// Wrapping at the widget width makes a horizontal bar pointless, so it is hidden. Without wrap it
// appears as needed.
void TFm_msg1::cbWrapClick() {
    const bool wrap = cbWrap->isChecked();
    MemoMsg->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    MemoMsg->setHorizontalScrollBarPolicy(wrap ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
}

// Ctrl+A in the text is consumed here by returning true. Other keys and objects go on to the base
// filter.
bool TFm_msg1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == MemoMsg && event->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(event);
        if (k->key() == Qt::Key_A && (k->modifiers() & Qt::ControlModifier)) {
            MemoMsg->selectAll();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Circular mode writes destObj "*" and clears both receivers. Otherwise destObj is set only for
// exactly one addressee, so with several it keeps the record's earlier value. No deadline is
// written as 0. An unchecked secrecy group (id -1) becomes 0. An out-of-range send mode, such as
// -1, is returned as 0.
int TFm_msg1::readInto(o_msh& msg) {
    msg.setName(ss(edName->currentText()));
    if (circular_) {
        msg.destObj = "*";
        msg.receiverKSA.clear();
        msg.receiver.clear();
    } else {
        msg.receiverKSA = receiverKSA_;
        msg.receiver = receiver_;
        if (addressees_.size() == 1) msg.destObj = addressees_.front().name;
    }
    // The system's texts break lines with CR LF.
    msg.msgText = ss(MemoMsg->toPlainText().replace("\n", "\r\n"));
    msg.descr = ss(lCodF->text());
    msg.urgency = RGSpeed->checkedId() == 1 ? kNonUrgent : kUrgent;
    msg.secrecy = static_cast<uint8_t>(std::max(0, RGsec->checkedId()));
    msg.tmLast = CBTimeLast->isChecked() ? deadline() : 0;
    int how = rgHold->checkedId();
    return how < 0 || how > 2 ? 0 : how;
}
