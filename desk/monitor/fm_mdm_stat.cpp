// The link state window; the rules it applies are in monitor_rules.cpp.
#include "fm_mdm_stat.h"

#include <QAction>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>

#include "data_tree.h"
#include "desk_seams.h"
#include "desk_settings.h"
#include "diag_log.h"
#include "event_journal.h"
#include "file_helpers.h"
#include "systemd_link.h"
#include "text.h"

namespace {

// Builds a read-only table that selects one whole row at a time. It starts with one row, and later
// code never lets the row count drop below one. A zero width hides its column: kChanWidths ends in
// 0, so the "ИД" column is hidden even though refreshDetails still fills it with the virtual
// channel's number.
QTableWidget* grid(QWidget* parent, const char* name, const QStringList& titles,
                   const std::vector<int>& widths) {
    auto* g = new QTableWidget(1, titles.size(), parent);
    g->setObjectName(name);
    g->setHorizontalHeaderLabels(titles);
    g->verticalHeader()->hide();
    g->setSelectionBehavior(QAbstractItemView::SelectRows);
    g->setSelectionMode(QAbstractItemView::SingleSelection);
    g->setEditTriggers(QAbstractItemView::NoEditTriggers);
    g->verticalHeader()->setDefaultSectionSize(g->fontMetrics().height() + 4);
    for (int i = 0; i < static_cast<int>(widths.size()); ++i) {
        if (widths[i] == 0) g->setColumnHidden(i, true);
        else g->setColumnWidth(i, widths[i]);
    }
    // The last column keeps its own width instead of filling the space; fitColumns sets every
    // visible width.
    g->horizontalHeader()->setStretchLastSection(false);
    return g;
}

// A value cell: a sunken panel label at least 60 pixels wide that the refresh code fills with
// text.
QLabel* field(QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setFrameShape(QFrame::Panel);
    l->setFrameShadow(QFrame::Sunken);
    l->setMinimumWidth(60);
    return l;
}

// A modem line indicator; setLamp gives it its colour.
QLabel* lamp(QWidget* parent, const char* name, const char* text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setAlignment(Qt::AlignCenter);
    l->setFrameShape(QFrame::Panel);
    l->setMinimumWidth(40);
    return l;
}

// One width per column, in the same order as the titles passed to grid: six for sgDev and eight
// for sgChan.
const std::vector<int> kDevWidths = {60, 60, 120, 200, 60, 60};
const std::vector<int> kChanWidths = {60, 120, 20, 120, 20, 120, 120, 0};

// The given widths are the least a column gets; a wider text widens it, since this platform's
// fonts are wider than the ones those widths were chosen for.
void fitColumns(QTableWidget* g, const std::vector<int>& widths) {
    for (int c = 0; c < static_cast<int>(widths.size()); ++c) {
        // Hidden columns are skipped, so giving them a width never brings them back.
        if (widths[c] == 0) continue;
        // The width is the largest of the given minimum, the header's hint and each cell's text
        // plus 12. For example, a minimum of 60 and a cell text 70 pixels wide give 82.
        int want = std::max(widths[c], g->horizontalHeader()->sectionSizeHint(c));
        for (int r = 0; r < g->rowCount(); ++r)
            if (const QTableWidgetItem* item = g->item(r, c))
                want = std::max(want, g->fontMetrics().horizontalAdvance(item->text()) + 12);
        // The width is set only when it differs, so a tick that widens nothing leaves the column
        // alone.
        if (g->columnWidth(c) != want) g->setColumnWidth(c, want);
    }
}

// The item is created on first use, and its text is reset only when the new text differs. Each
// refresh rewrites every cell through here.
void setCell(QTableWidget* g, int row, int col, const std::string& text) {
    auto* item = g->item(row, col);
    if (item == nullptr) {
        item = new QTableWidgetItem;
        g->setItem(row, col, item);
    }
    if (item->text() != qs(text)) item->setText(qs(text));
}

}  // namespace

// The constructor builds three stacked parts: the physical grid with its details, the virtual grid
// with the selected transfer, and the chat. It also reads doUpService once from the workstation
// settings, so later changes to the setting are not seen until the window is rebuilt.
TFm_mdmStat::TFm_mdmStat(QWidget* parent) : QWidget(parent) {
    setObjectName("Fm_mdmStat");
    setWindowTitle("Состояние связи");
    setProperty("helpContext", 72);
    doUpService = readDeskSettings().doUpService;

    auto* top = new QVBoxLayout(this);
    auto* head = new QHBoxLayout;
    auto* devTitle = new QLabel("Физические каналы", this);
    lTime = new QLabel(this);
    lTime->setObjectName("lTime");
    head->addWidget(devTitle);
    head->addStretch(1);
    head->addWidget(lTime);
    top->addLayout(head);

    auto* upper = new QHBoxLayout;
    sgDev = grid(this, "sgDev", {"Канал", "Время", "Абонент", "Состояние", "Блок", "COM/No"},
                 kDevWidths);
    upper->addWidget(sgDev, 3);
    // A click on any cell of the physical grid goes to sgDevClick, which drops the virtual
    // selection before the details are re-read.
    connect(sgDev, &QTableWidget::cellClicked, this, [this](int, int) { sgDevClick(); });

    auto* details = new QGridLayout;
    lDevName = field(this, "lDevName");
    lChDirection = field(this, "lChDirection");
    lDest = field(this, "lDest");
    lDevState = field(this, "lDevState");
    lBlockSize = field(this, "lBlockSize");
    lDevSpeedOutIn = field(this, "lDevSpeedOutIn");
    lDevSpeedConnect = field(this, "lDevSpeedConnect");
    // One row counter is shared by addRow; each call takes the next row. The fingerprint, lamp,
    // mode and action rows below keep counting from the same r.
    int r = 0;
    auto addRow = [&](const char* title, QWidget* w) {
        details->addWidget(new QLabel(title, this), r, 0);
        details->addWidget(w, r++, 1);
    };
    addRow("Устройство", lDevName);
    addRow("Режим работы", lChDirection);
    addRow("Абонент", lDest);
    addRow("Состояние", lDevState);
    addRow("Размер блока", lBlockSize);
    addRow("Скорость обмена, КБ/с", lDevSpeedOutIn);
    addRow("Скорость соединения", lDevSpeedConnect);
    lSecurity = field(this, "lSecurity");
    addRow("Защита связи", lSecurity);
    // The fingerprint is what the operators compare over the phone: in a fixed-width font,
    // selectable, right under the line it belongs to.
    lPeerKey = new QLabel(this);
    lPeerKey->setObjectName("lPeerKey");
    lPeerKey->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    lPeerKey->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lPeerKey->setContentsMargins(4, 0, 0, 0);
    lPeerKey->hide();
    // The fingerprint label spans both columns and stays hidden until refreshDetails has text for
    // it.
    details->addWidget(lPeerKey, r++, 0, 1, 2);
    auto* lamps = new QHBoxLayout;
    lDSR = lamp(this, "lDSR", "DSR");
    lCTS = lamp(this, "lCTS", "CTS");
    lCD = lamp(this, "lCD", "CD");
    lRing = lamp(this, "lRing", "RI");
    for (QLabel* l : {lDSR, lCTS, lCD, lRing}) lamps->addWidget(l);
    details->addWidget(new QLabel("Линии модема", this), r, 0);
    details->addLayout(lamps, r++, 1);

    // Creates the action, stores it in the member passed by reference, and returns a tool button
    // driven by that action. Enabling the action therefore enables its button as well.
    auto button = [this](QAction*& a, const char* name, const char* text) {
        a = new QAction(text, this);
        a->setObjectName(name);
        auto* b = new QToolButton(this);
        b->setDefaultAction(a);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        return b;
    };
    GbMode = new QGroupBox(" Режим работы", this);
    GbMode->setObjectName("GbMode");
    auto* modes = new QGridLayout(GbMode);
    modes->addWidget(button(ActOn, "ActOn", "Исх. и вход."), 0, 0);
    modes->addWidget(button(ActOut, "ActOut", "Только исх."), 0, 1);
    modes->addWidget(button(ActIn, "ActIn", "Только вход."), 1, 0);
    modes->addWidget(button(ActOff, "ActOff", "Отключить"), 1, 1);
    details->addWidget(GbMode, r++, 0, 1, 2);
    auto* acts = new QHBoxLayout;
    acts->addWidget(button(ActHold, "ActHold", "Удержание"));
    acts->addWidget(button(ActReset, "ActReset", "Сброс"));
    // This action's object name is "BtnAta", not "ActAta".
    acts->addWidget(button(ActAta, "BtnAta", "Ответ модема"));
    details->addLayout(acts, r++, 0, 1, 2);
    details->setRowStretch(r, 1);
    upper->addLayout(details, 2);
    top->addLayout(upper, 1);

    top->addWidget(new QLabel("Виртуальные каналы", this));
    auto* lower = new QHBoxLayout;
    sgChan = grid(this, "sgChan",
                  {"Время", "Что передается", "<?>", "Размер", "Приоритет", "Начало", "Завершение", "ИД"},
                  kChanWidths);
    lower->addWidget(sgChan, 3);
    // A change of the current virtual row re-reads the details. refreshDetails blocks this grid's
    // signals while it rebuilds the grid, so its own changes do not come back here.
    connect(sgChan, &QTableWidget::currentCellChanged, this,
            [this](int, int, int, int) { refreshDetails(); });

    auto* vd = new QGridLayout;
    lFName = field(this, "lFName");
    lDirection = field(this, "lDirection");
    lSize = field(this, "lSize");
    lPriority = field(this, "lPriority");
    lTmStart = field(this, "lTmStart");
    lTmEnd = field(this, "lTmEnd");
    lCPS = field(this, "lCPS");
    Gauge = new QProgressBar(this);
    Gauge->setObjectName("Gauge");
    // The range is 0..1000, tenths of a percent; showChannel scales the position to it.
    Gauge->setRange(0, 1000);
    Gauge->setTextVisible(true);
    // The same counter is reused for the second details grid, starting again from row 0.
    r = 0;
    auto addV = [&](const char* title, QWidget* w) {
        vd->addWidget(new QLabel(title, this), r, 0);
        vd->addWidget(w, r++, 1);
    };
    addV("Что передается", lFName);
    addV("Направление", lDirection);
    addV("Размер", lSize);
    // The gauge has no title and sits under the size value in column 1.
    vd->addWidget(Gauge, r++, 1);
    GbPriority = new QGroupBox(" Приоритет ", this);
    GbPriority->setObjectName("GbPriority");
    auto* pr = new QHBoxLayout(GbPriority);
    pr->addWidget(lPriority, 1);
    BtnPriorityInc = new QToolButton(GbPriority);
    BtnPriorityInc->setObjectName("BtnPriorityInc");
    BtnPriorityInc->setArrowType(Qt::UpArrow);
    BtnPriorityDec = new QToolButton(GbPriority);
    BtnPriorityDec->setObjectName("BtnPriorityDec");
    BtnPriorityDec->setArrowType(Qt::DownArrow);
    pr->addWidget(BtnPriorityInc);
    pr->addWidget(BtnPriorityDec);
    vd->addWidget(GbPriority, r++, 0, 1, 2);
    addV("Начало", lTmStart);
    addV("Завершение", lTmEnd);
    addV("Скорость, КБ/с", lCPS);
    auto* delBtn = button(ActDelFile, "ActDelFile", "Снять с передачи");
    vd->addWidget(delBtn, r++, 0, 1, 2);
    vd->setRowStretch(r, 1);
    lower->addLayout(vd, 2);
    top->addLayout(lower, 1);

    GbChat = new QGroupBox(" Переговоры с оператором ", this);
    GbChat->setObjectName("GbChat");
    auto* chat = new QVBoxLayout(GbChat);
    ChatMemo = new QPlainTextEdit(GbChat);
    ChatMemo->setObjectName("ChatMemo");
    ChatMemo->setReadOnly(true);
    // The chat keeps at most 1000 lines; older lines are dropped first.
    ChatMemo->setMaximumBlockCount(1000);
    ChatMemo->setFixedHeight(ChatMemo->fontMetrics().height() * 5 + 10);
    chat->addWidget(ChatMemo);
    auto* line = new QHBoxLayout;
    ChatEdit = new QLineEdit(GbChat);
    ChatEdit->setObjectName("ChatEdit");
    ChatEdit->setMaxLength(255);
    BtnChatSend = new QPushButton("Передать", GbChat);
    BtnChatSend->setObjectName("BtnChatSend");
    line->addWidget(ChatEdit, 1);
    line->addWidget(BtnChatSend);
    chat->addLayout(line);
    top->addWidget(GbChat);
    connect(BtnChatSend, &QPushButton::clicked, this, &TFm_mdmStat::BtnChatSendClick);
    // Enter in the edit sends, just as the button does.
    connect(ChatEdit, &QLineEdit::returnPressed, this, &TFm_mdmStat::BtnChatSendClick);

    connect(ActReset, &QAction::triggered, this, [this] { SendChannelCommand(chCmd::reset); });
    connect(ActOn, &QAction::triggered, this, [this] { SendChannelCommand(chCmd::on); });
    connect(ActOut, &QAction::triggered, this, [this] { SendChannelCommand(chCmd::outgoing); });
    connect(ActIn, &QAction::triggered, this, [this] { SendChannelCommand(chCmd::receive); });
    connect(ActOff, &QAction::triggered, this, [this] { SendChannelCommand(chCmd::off); });
    connect(ActHold, &QAction::triggered, this, [this] { SendChannelCommand(chCmd::hold); });
    // Cancel lies in the priorityUp..cancel range, so SendChannelCommand adds the selected virtual
    // channel to it.
    connect(ActDelFile, &QAction::triggered, this, [this] { SendChannelCommand(chCmd::cancel); });
    connect(ActAta, &QAction::triggered, this, [this] { SendChannelCommand(chCmd::answer); });
    connect(BtnPriorityInc, &QToolButton::clicked, this, &TFm_mdmStat::BtnPriorityIncClick);
    connect(BtnPriorityDec, &QToolButton::clicked, this, &TFm_mdmStat::BtnPriorityDecClick);

    // Starts with every mode and answer action disabled; only a fresh record in refreshDetails
    // turns them on.
    blankDetails();
    // Both grids start with one row of empty items.
    for (int c = 0; c < sgDev->columnCount(); ++c) setCell(sgDev, 0, c, "");
    for (int c = 0; c < sgChan->columnCount(); ++c) setCell(sgChan, 0, c, "");
}

// Refreshes both parts as soon as the window is shown, instead of waiting for the first tick.
void TFm_mdmStat::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshList();
    refreshDetails();
}

// nextList_ and nextDetail_ start at 0, so the first tick refreshes both parts. A tick at moment T
// then sets the next list refresh to T+2s and the next detail refresh to T+1s. The chat is stepped
// on every tick.
void TFm_mdmStat::timerTick() {
    const TDateTime now = nowDateTime();
    if (now >= nextList_) {
        refreshList();
        nextList_ = now + 2 * kOneSecond;
    }
    if (now >= nextDetail_) {
        refreshDetails();
        nextDetail_ = now + kOneSecond;
    }
    chatStep();
}

void TFm_mdmStat::chatStep() {
    // When another channel is selected, its engine name changes; the old pipe is closed here and
    // the code below opens the new one.
    if (chat_.isOpen() && chat_.engineName() != engineName_) chat_.close();
    if (engineName_.empty()) return;
    if (!chat_.isOpen()) {
        // After a failure, no new open is tried while tickAfter reports chatRetry_ later than the
        // current tick count, which is the 5000-tick wait set below.
        if (chatRetryWait_ && tickAfter(chatRetry_, tickCount())) return;
        std::string err;
        if (!chat_.open(pipesDir(), engineName_, err)) {
            // The pipe appears with the engine; until then a new try every few seconds.
            chatRetryWait_ = true;
            chatRetry_ = tickCount() + 5000;
            GbChat->setToolTip(qs(err));
            return;
        }
        chatRetryWait_ = false;
        GbChat->setToolTip({});
        // A header line marks whose chat the following lines belong to.
        ChatMemo->appendPlainText(qs("— " + rec_.deviceName + " —"));
    }
    std::vector<std::string> heard;
    std::string err;
    // Lines received before a failure are still shown and written to the journal before the error
    // line.
    const bool ok = chat_.step(heard, err);
    for (const std::string& l : heard) {
        ChatMemo->appendPlainText(qs(timeText("h", nowDateTime()) + " < " + l));
        logWithJournal("", 1, "Переговоры по каналу " + rec_.deviceName + ", принято: " + l, true);
    }
    if (!ok) {
        ChatMemo->appendPlainText(qs("Ошибка канала переговоров: " + err));
        chatRetryWait_ = true;
        // The same 5000-tick wait is set as for a failed open; it only holds back a reopen while
        // the pipe is closed.
        chatRetry_ = tickCount() + 5000;
    }
}

// Clearing the wait lets chatStep try to open the pipe at once. If the pipe is still closed, the
// text stays in the edit for another try. The second chatStep after say handles any replies
// straight away.
void TFm_mdmStat::BtnChatSendClick() {
    const std::string text = ss(ChatEdit->text());
    if (text.empty() || engineName_.empty()) return;
    chatRetryWait_ = false;
    chatStep();
    if (!chat_.isOpen()) return;
    chat_.say(text);
    ChatEdit->clear();
    ChatMemo->appendPlainText(qs(timeText("h", nowDateTime()) + " > " + text));
    logWithJournal("", 1, "Переговоры по каналу " + rec_.deviceName + ", передано: " + text, true);
    chatStep();
}

// Reads every channel number from 1 up to the highest published, gaps included. For example, {1,
// 4} reads 1, 2, 3 and 4. It takes the last element as the highest, so it relies on statusChannels
// returning numbers in ascending order.
void TFm_mdmStat::refreshList() {
    const TDateTime now = nowDateTime();
    lTime->setText(qs(timeText("h", now)));
    const std::vector<int> present = statusChannels();
    const int highest = present.empty() ? 0 : present.back();
    std::vector<ReadChannel> channels;
    for (int n = 1; n <= highest; ++n) {
        ReadChannel ch;
        ch.number = n;
        std::vector<o_chStat> rows;
        std::string err;
        readStatus(n, false, ch.rec, rows, err);
        // A channel counts as read only when its record has exactly kStatRecSize.
        ch.read = ch.rec.recSize == kStatRecSize;
        channels.push_back(std::move(ch));
    }
    grid_.refresh(channels, now);
    const auto& rows = grid_.rows();
    const int selected = sgDev->currentRow();
    // With no channels, one blank row remains.
    sgDev->setRowCount(std::max<int>(1, static_cast<int>(rows.size())));
    for (int r = 0; r < sgDev->rowCount(); ++r)
        for (int c = 0; c < sgDev->columnCount(); ++c)
            setCell(sgDev, r, c, r < static_cast<int>(rows.size()) ? rows[r].cells[c] : "");
    fitColumns(sgDev, kDevWidths);
    // The selection is restored by row index, not by channel number.
    if (selected >= 0 && selected < sgDev->rowCount() && sgDev->currentRow() != selected)
        sgDev->setCurrentCell(selected, 0);
}

// Reads the "COM/No" column. For example, " 3 " gives 3. An empty or non-numeric cell falls back
// to row+1, so row 0 gives channel 1. A row outside the grid gives 0.
int TFm_mdmStat::channelOfRow(int row) const {
    if (row < 0 || row >= sgDev->rowCount()) return 0;
    const QTableWidgetItem* item = sgDev->item(row, 5);
    bool ok = false;
    const int n = item != nullptr ? item->text().trimmed().toInt(&ok) : 0;
    return ok ? n : row + 1;
}

// The "lamp" property keeps the colour name. An empty colour greys the text instead of filling the
// background.
void TFm_mdmStat::setLamp(QLabel* l, const std::string& colour) {
    l->setProperty("lamp", qs(colour));
    l->setStyleSheet(colour.empty() ? "color: grey;" : qs("background: " + colour + ";"));
}

void TFm_mdmStat::blankChannel() {
    for (QLabel* l : {lFName, lDirection, lSize, lPriority, lTmStart, lTmEnd, lCPS}) l->clear();
    Gauge->setValue(0);
    Gauge->setEnabled(false);
    ActDelFile->setEnabled(false);
    GbPriority->setEnabled(false);
}

// Besides the labels and lamps, this drops the virtual channels and leaves sgChan with one blank
// row. ActReset is not changed here.
void TFm_mdmStat::blankDetails() {
    for (QLabel* l : {lDevName, lChDirection, lDest, lDevState, lBlockSize, lDevSpeedOutIn,
                      lDevSpeedConnect, lSecurity, lPeerKey})
        l->clear();
    lPeerKey->hide();
    lDevState->setStyleSheet({});
    for (QLabel* l : {lDSR, lCTS, lCD, lRing}) setLamp(l, "");
    for (QAction* a : {ActOn, ActOut, ActIn, ActOff, ActHold}) a->setEnabled(false);
    ActAta->setEnabled(false);
    vchans_.clear();
    sgChan->setRowCount(1);
    for (int c = 0; c < sgChan->columnCount(); ++c) setCell(sgChan, 0, c, "");
    blankChannel();
}

// Runs only when the workstation setting allows starting the service.
void TFm_mdmStat::tryServiceStart() {
    if (doUpService) starter_.tryStart(serviceManagerLink());
}

void TFm_mdmStat::refreshDetails() {
    const TDateTime now = nowDateTime();
    const int row = sgDev->currentRow();
    // The trailing blank row, shown when grid_ has no rows, maps to channel 0, so nothing is read.
    const int channel = row >= 0 && row < static_cast<int>(grid_.rows().size()) ? channelOfRow(row) : 0;
    std::vector<o_chStat> rows;
    std::string err;
    // Clearing rec_ first means a failed read leaves no values from the previous channel.
    rec_ = {};
    if (channel > 0) readStatus(channel, true, rec_, rows, err);
    recOk_ = channel > 0 && rec_.recSize == kStatRecSize;
    // The chat engine is the summary row's key when that row is present and its key is not empty,
    // otherwise the device name. It is empty when the record is bad, and an empty name stops
    // chatStep.
    engineName_ = !recOk_ ? std::string()
                  : !rows.empty() && rows[0].rowKind == rk_summary && !rows[0].key.empty() ? rows[0].key
                                                                                             : rec_.deviceName;
    stale_ = false;
    if (!recOk_) {
        blankDetails();
        tryServiceStart();
        return;
    }
    // Data older than kStaleDays counts as stale. Each detail refresh flips blink_, so with a
    // refresh every second the red and yellow colours swap each second.
    if (now - rec_.written > kStaleDays) {
        stale_ = true;
        blankDetails();
        lDevName->setText(qs(rec_.deviceName));
        lDevState->setText(qs("нет данных с " + gridMoment(rec_.written, now)));
        blink_ = !blink_;
        lDevState->setProperty("blinkPhase", blink_);
        lDevState->setStyleSheet(blink_ ? "background: red; color: yellow;"
                                        : "background: yellow; color: red;");
        tryServiceStart();
        return;
    }
    lDevState->setStyleSheet({});
    lDevName->setText(qs(rec_.deviceName));
    lChDirection->setText(qs(modeLine(rec_)));
    lDest->setText(qs(peerLine(rec_)));
    lDevState->setText(qs(rec_.statusText));
    lBlockSize->setText(QString::number(rec_.maxBlock));
    const Lamps lamps = lampColours(rec_);
    setLamp(lDSR, lamps.dsr);
    setLamp(lCTS, lamps.cts);
    setLamp(lCD, lamps.cd);
    setLamp(lRing, lamps.ring);
    // While the ring line is set, every refresh plays the .wav file that shares the program's
    // name, if that file exists.
    if (rec_.ring) {
        const std::string wave = changeFileExt(programFile(), ".wav");
        if (fileExists(wave)) deskDialogs().playSound(qs(wave));
    }
    lDevSpeedOutIn->setText(qs(exchangeSpeedLine(rec_)));
    lDevSpeedConnect->setText(qs(connectSpeedLine(rec_)));
    const std::string peerKey = readLinkSecurity(channel);
    lSecurity->setText(qs(securityLine(rec_, peerKey)));
    lPeerKey->setText(qs(peerKeyLines(rec_, peerKey)));
    lPeerKey->setToolTip(qs(peerKey));
    // The fingerprint is shown only when peerKeyLines gives text; the full key is in the tooltip.
    lPeerKey->setVisible(!lPeerKey->text().isEmpty());
    const ChannelActions acts = channelActions(rec_);
    for (QAction* a : {ActOn, ActOut, ActIn, ActOff, ActHold}) a->setEnabled(acts.modes);
    ActReset->setEnabled(acts.reset);
    ActAta->setEnabled(acts.answer);

    // vchans_ keeps the non-summary rows in order, so grid row i shows vchans_[i].
    vchans_.clear();
    for (auto& r : rows)
        if (r.rowKind != rk_summary) vchans_.push_back(r);
    const int selected = sgChan->currentRow();
    // Signals are blocked so that resizing and reselecting do not fire currentCellChanged and
    // re-enter this method.
    sgChan->blockSignals(true);
    sgChan->setRowCount(std::max<int>(1, static_cast<int>(vchans_.size())));
    for (int i = 0; i < sgChan->rowCount(); ++i) {
        const bool has = i < static_cast<int>(vchans_.size());
        const o_chStat* v = has ? &vchans_[i] : nullptr;
        const std::vector<std::string> cells =
            has ? std::vector<std::string>{gridMoment(v->stateTime, now), statKeyText(v->key),
                                           rowKindMark(v->rowKind), sizeLine(*v),
                                           std::to_string(priorityShown(v->priority)),
                                           gridMoment(v->created, now), estimatedEndText(*v, now),
                                           std::to_string(v->number)}
                : std::vector<std::string>(8);
        // Each row always has exactly 8 cells, one per column, including empty ones for the blank
        // row.
        for (int c = 0; c < 8; ++c) setCell(sgChan, i, c, cells[c]);
    }
    fitColumns(sgChan, kChanWidths);
    if (selected >= 0 && selected < sgChan->rowCount()) sgChan->setCurrentCell(selected, 0);
    sgChan->blockSignals(false);
    if (const o_chStat* v = selectedVirtual()) showChannel(*v, now);
    else blankChannel();
}

// Points into vchans_, so the pointer is valid only until the next refreshDetails rebuilds the
// list.
const o_chStat* TFm_mdmStat::selectedVirtual() const {
    const int i = sgChan->currentRow();
    if (i < 0 || i >= static_cast<int>(vchans_.size())) return nullptr;
    return &vchans_[i];
}

void TFm_mdmStat::showChannel(const o_chStat& v, TDateTime now) {
    lFName->setText(qs(statKeyText(v.key)));
    lDirection->setText(qs(rowKindWord(v.rowKind)));
    lSize->setText(qs(sizeLine(v)));
    lPriority->setText(QString::number(priorityShown(v.priority)));
    lTmStart->setText(qs(gridMoment(v.created, now)));
    lTmEnd->setText(qs(estimatedEndText(v, now)));
    lCPS->setText(qs(speedLine(v, now)));
    // The gauge is used only when size is at least 11. For example, size 2000 and position 500
    // give 250 of 1000; a position beyond the size is clamped to 1000.
    const bool gauge = v.size >= 11;
    Gauge->setEnabled(gauge);
    Gauge->setValue(gauge ? static_cast<int>(1000.0 * std::clamp<double>(v.position, 0, v.size) / v.size) : 0);
    ActDelFile->setEnabled(canCancel(v.rowKind));
    updatePriorityGroup();
}

void TFm_mdmStat::updatePriorityGroup() {
    // Once the hold has passed, the flag is cleared, so the next detail refresh can enable the
    // priority buttons again.
    if (priorityHeld_ && !tickAfter(priorityHoldUntil_, tickCount())) priorityHeld_ = false;
    const o_chStat* v = selectedVirtual();
    GbPriority->setEnabled(v != nullptr && canChangePriority(v->rowKind) && !priorityHeld_);
}

// The virtual selection is cleared with signals blocked, so that only the refreshDetails at the
// end runs. Cancel and priority stay disabled until a virtual row is chosen again.
void TFm_mdmStat::sgDevClick() {
    sgChan->blockSignals(true);
    sgChan->setCurrentCell(-1, -1);
    sgChan->clearSelection();
    sgChan->blockSignals(false);
    GbPriority->setEnabled(false);
    ActDelFile->setEnabled(false);
    refreshDetails();
}

// Returns false when the current row is the blank placeholder. Codes from priorityUp to cancel
// need a selected virtual channel, whose number is sent as the parameter, together with its shown
// initial and current priorities.
bool TFm_mdmStat::SendChannelCommand(int code) {
    const int row = sgDev->currentRow();
    if (row < 0 || row >= static_cast<int>(grid_.rows().size())) return false;
    CommandRequest req;
    req.channel = channelOfRow(row);
    req.code = code;
    req.deviceName = rec_.deviceName;
    if (code >= chCmd::priorityUp && code <= chCmd::cancel) {
        const o_chStat* v = selectedVirtual();
        if (v == nullptr) {
            logLine("", "Попытка выдачи команды для неопределенного вирт.канала", 3);
            return false;
        }
        req.parameter = std::to_string(v->number);
        req.detail = commandDetail(*v, rec_.peerName);
        req.initShown = priorityShown(v->initPriority);
        req.currentShown = priorityShown(v->priority);
    }
    return issueChannelCommand(req);
}

// No virtual channel is involved; the device name is built from the port, so port 2 gives "COM2".
bool TFm_mdmStat::sendPortCommand(int port, int code) {
    CommandRequest req;
    req.channel = port;
    req.code = code;
    req.deviceName = "COM" + std::to_string(port);
    return issueChannelCommand(req);
}

// After a sent command, the buttons are held disabled for 2000 ticks; presses during the hold are
// ignored.
void TFm_mdmStat::BtnPriorityIncClick() {
    if (priorityHeld_ && tickAfter(priorityHoldUntil_, tickCount())) return;
    if (!SendChannelCommand(chCmd::priorityUp)) return;
    priorityHeld_ = true;
    priorityHoldUntil_ = tickCount() + 2000;
    GbPriority->setEnabled(false);
}

// Works like the increase button, with priorityDown.
void TFm_mdmStat::BtnPriorityDecClick() {
    if (priorityHeld_ && tickAfter(priorityHoldUntil_, tickCount())) return;
    if (!SendChannelCommand(chCmd::priorityDown)) return;
    priorityHeld_ = true;
    priorityHoldUntil_ = tickCount() + 2000;
    GbPriority->setEnabled(false);
}
