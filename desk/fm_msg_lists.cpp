// The message lists window: pages, scans with progress, actions and background refresh.
#include "fm_msg_lists.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "data_tree.h"
#include "desk_seams.h"
#include "save_message.h"
#include "desk_settings.h"
#include "file_helpers.h"
#include "fm_info.h"
#include "form_state.h"
#include "ini_file.h"
#include "message_saving.h"
#include "msg_actions.h"
#include "text.h"
#include "traffic_summary.h"

namespace {

constexpr int kPumpMs = 40;           // the window handles its events at least this often
constexpr qint64 kWaitPanelMs = 1000; // a scan longer than this shows the wait panel

// The constructor adds the tabs in MsgPage order, so a page value and its tab index are the same
// number. currentPage relies on this.
int idx(MsgPage p) { return static_cast<int>(p); }

// Both tables are indexed by page value, in that same tab order.
const char* kPageCaptions[] = {"Объекты",   "Отправка",  "Прием",     "Контроль отправки",
                               "Записанные", "Ошибочные", "Статистика"};
const int kHelp[] = {61, 62, 63, 65, 66, 67, 68};

// Button ids are positions in items, and the first button starts checked. So checkedId() is never
// -1 unless the operator clears it.
QButtonGroup* radioGroup(QGroupBox* box, const QString& name, const QStringList& items,
                         bool vertical) {
    QBoxLayout* l = vertical ? static_cast<QBoxLayout*>(new QVBoxLayout(box))
                             : static_cast<QBoxLayout*>(new QHBoxLayout(box));
    l->setContentsMargins(6, 2, 6, 2);
    auto* g = new QButtonGroup(box);
    g->setObjectName(name);
    for (int i = 0; i < items.size(); ++i) {
        auto* b = new QRadioButton(items[i], box);
        g->addButton(b, i);
        l->addWidget(b);
    }
    g->button(0)->setChecked(true);
    return g;
}

}  // namespace

TFm_q17MsgLists::TFm_q17MsgLists(WaitHost* host, TFmInfo* info, QWidget* parent)
    : QWidget(parent), host_(host), info_(info) {
    setObjectName("Fm_q17MsgLists");
    // Docked into the main window: its controls keep their own section there.
    setProperty(kFormFrameProperty, true);
    setWindowTitle("Сообщения ");
    qApp->setApplicationDisplayName("Ориель");

    ActAddMsg = action("ActAddMsg", "Добавить");
    ActDelMsg = action("ActDelMsg", "Удалить");
    ActMsgHold = action("ActMsgHold", "Удержание");
    ActMsgWait = action("ActMsgWait", "Ожидание");
    ActSelectAll = action("ActSelectAll", "Выделить все");
    ActReply = action("ActReply", "Ответить");
    ActSave = action("ActSave", "Записать");
    ActDelInp = action("ActDelInp", "Удалить");
    ActDelSent = action("ActDelSent", "Снять");
    ActDelFlopped = action("ActDelFlopped", "Удалить");
    ActSaveSaved = action("ActSaveSaved", "Записать");
    ActDelErr = action("ActDelErr", "Удалить");
    ActPrint = action("ActPrint", "Печать");
    ActConnect = action("ActConnect", "Подключиться");
    ActExtractAttach = action("ActExtractAttach", "Извлечь приложение");
    ActLog = action("ActLog", "Журнал");
    ActToFlop = action("ActToFlop", "На дискету");
    ActToFlopFlop = action("ActToFlopFlop", "На дискету");
    ActReSend = action("ActReSend", "Переслать");

    connect(ActAddMsg, &QAction::triggered, this, &TFm_q17MsgLists::ActAddMsgExecute);
    connect(ActDelMsg, &QAction::triggered, this, &TFm_q17MsgLists::ActDelMsgExecute);
    connect(ActMsgHold, &QAction::triggered, this, &TFm_q17MsgLists::ActMsgHoldExecute);
    connect(ActMsgWait, &QAction::triggered, this, &TFm_q17MsgLists::ActMsgWaitExecute);
    connect(ActSelectAll, &QAction::triggered, this, &TFm_q17MsgLists::ActSelectAllExecute);
    connect(ActReply, &QAction::triggered, this, &TFm_q17MsgLists::ActReplyExecute);
    connect(ActSave, &QAction::triggered, this, &TFm_q17MsgLists::ActSaveExecute);
    connect(ActDelInp, &QAction::triggered, this, &TFm_q17MsgLists::ActDelInpExecute);
    connect(ActDelSent, &QAction::triggered, this, &TFm_q17MsgLists::ActDelSentExecute);
    connect(ActDelFlopped, &QAction::triggered, this, &TFm_q17MsgLists::ActDelFloppedExecute);
    connect(ActSaveSaved, &QAction::triggered, this, &TFm_q17MsgLists::ActSaveSavedExecute);
    connect(ActDelErr, &QAction::triggered, this, &TFm_q17MsgLists::ActDelErrExecute);
    connect(ActPrint, &QAction::triggered, this, &TFm_q17MsgLists::ActPrintExecute);
    connect(ActConnect, &QAction::triggered, this, &TFm_q17MsgLists::ActConnectExecute);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(2, 2, 2, 2);
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    PageControl1->addTab(buildObjectsPage(), kPageCaptions[0]);
    PageControl1->addTab(buildMessagePage(MsgPage::outgoing, {ActAddMsg, ActDelMsg, ActMsgHold,
                                                              ActMsgWait, ActSelectAll, ActPrint}),
                         kPageCaptions[1]);
    PageControl1->addTab(buildMessagePage(MsgPage::incoming,
                                          {ActReply, ActSave, ActDelInp, ActSelectAll, ActPrint}),
                         kPageCaptions[2]);
    PageControl1->addTab(buildMessagePage(MsgPage::sent, {ActDelSent, ActSelectAll, ActPrint}),
                         kPageCaptions[3]);
    PageControl1->addTab(buildMessagePage(MsgPage::saved,
                                          {ActSaveSaved, ActDelFlopped, ActSelectAll, ActPrint}),
                         kPageCaptions[4]);
    PageControl1->addTab(buildMessagePage(MsgPage::errors, {ActDelErr, ActSelectAll, ActPrint}),
                         kPageCaptions[5]);
    PageControl1->addTab(buildStatisticsPage(), kPageCaptions[6]);
    // The saved page stays hidden until showPage asks for it.
    PageControl1->setTabVisible(idx(MsgPage::saved), false);
    PageControl1->setCurrentIndex(idx(MsgPage::outgoing));
    v->addWidget(PageControl1);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    auto* close = new QPushButton("Закрыть", this);
    close->setObjectName("BtnClose");
    bottom->addWidget(close);
    v->addLayout(bottom);
    connect(close, &QPushButton::clicked, this, &TFm_q17MsgLists::BtnCloseClick);
    connect(PageControl1, &QTabWidget::currentChanged, this, &TFm_q17MsgLists::PageControl1Change);

    for (QAction* a : {ActExtractAttach, ActLog, ActToFlop, ActToFlopFlop, ActReSend})
        a->setVisible(false);
    // Loads the objects now so the objects page has rows before its first refresh.
    reloadObjects();
}

QAction* TFm_q17MsgLists::action(const char* name, const QString& caption) {
    auto* a = new QAction(caption, this);
    a->setObjectName(name);
    return a;
}

QTableView* TFm_q17MsgLists::view(MsgPage page) const { return views_[idx(page)]; }
MsgListModel* TFm_q17MsgLists::model(MsgPage page) const { return models_[idx(page)]; }
// Takes a 1-based column and row. For example, statLabel(1, 2) is stat_[0][1], the "получено"
// count for the day.
QLabel* TFm_q17MsgLists::statLabel(int column, int row) const { return stat_[column - 1][row - 1]; }

MsgPage TFm_q17MsgLists::currentPage() const {
    return static_cast<MsgPage>(PageControl1->currentIndex());
}

// If the page is already current, no tab change fires, so it is refreshed directly. Otherwise
// switching tabs runs PageControl1Change, which refreshes it.
void TFm_q17MsgLists::showPage(MsgPage page) {
    if (page == MsgPage::saved) PageControl1->setTabVisible(idx(page), true);
    if (currentPage() == page) refreshPage();
    else PageControl1->setCurrentIndex(idx(page));
}

// Entry 0 of both name tables belongs to the objects page, which buildObjectsPage builds, so this
// method fills slots 1..5 of views_ and models_.
QWidget* TFm_q17MsgLists::buildMessagePage(MsgPage page, const QList<QAction*>& actions) {
    static const char* gridNames[] = {"SGObj", "SGOut", "SGinp", "sgSent", "SGflop", "sgErr"};
    static const char* headerNames[] = {"", "HCout", "HCinp", "HCSent", "hcFlop", "hcErr"};
    auto* w = new QWidget(this);
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(2, 2, 2, 2);
    auto* bar = new QHBoxLayout;
    for (QAction* a : actions) {
        auto* b = new QToolButton(w);
        b->setDefaultAction(a);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        bar->addWidget(b);
    }
    if (page == MsgPage::sent) {
        auto* box = new QGroupBox(" Фильтр ", w);
        box->setObjectName("RGmaskBox");
        RGmask = radioGroup(box, "RGmask",
                            {"Все", "Недоставл.", "Недоведен.", "Просрочен.", "Ошибочные"}, false);
        // Changing the filter rescans the sent list at once, with display.
        connect(RGmask, &QButtonGroup::idClicked, this, [this] { scanSentPage(true); });
        bar->addWidget(box);
    }
    bar->addStretch();
    v->addLayout(bar);
    auto* grid = new QTableView(w);
    grid->setObjectName(gridNames[idx(page)]);
    grid->horizontalHeader()->setObjectName(headerNames[idx(page)]);
    auto* m = new MsgListModel(page, grid);
    grid->setModel(m);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
    grid->horizontalHeader()->setStretchLastSection(true);
    grid->horizontalHeader()->setSectionsClickable(true);
    grid->horizontalHeader()->setSortIndicatorShown(true);
    grid->horizontalHeader()->setSortIndicator(m->sortColumn(), Qt::AscendingOrder);
    grid->setWordWrap(false);
    // The filter gives the message grids their Enter, +, Insert and Delete keys, handled in
    // eventFilter.
    grid->installEventFilter(this);
    connect(grid->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this, page](int c) { sortClicked(page, c); });
    connect(grid, &QTableView::doubleClicked, this, [this, page] { openSelected(page); });
    v->addWidget(grid);
    views_[idx(page)] = grid;
    models_[idx(page)] = m;
    // Sensible first widths; the operator's own widths are kept while the program runs.
    const QStringList h = MsgListModel::headers(page);
    // Each column gets its header width plus 24. Named columns then get fixed widths; for example,
    // "№" fits "000 уд" plus 12.
    for (int c = 0; c < h.size(); ++c) {
        int width = grid->fontMetrics().horizontalAdvance(h[c]) + 24;
        if (h[c] == "Название" || h[c] == "Отправитель" || h[c] == "Получатель") width = 170;
        if (h[c] == "Состояние") width = 320;
        if (h[c] == "№") width = grid->fontMetrics().horizontalAdvance("000 уд") + 12;
        if (h[c] == "Создано" || h[c] == "Крайний срок") width = 135;
        grid->setColumnWidth(c, width);
    }
    return w;
}

QWidget* TFm_q17MsgLists::buildObjectsPage() {
    auto* w = new QWidget(this);
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(2, 2, 2, 2);
    auto* bar = new QHBoxLayout;
    auto* connectButton = new QToolButton(w);
    connectButton->setDefaultAction(ActConnect);
    bar->addWidget(connectButton);
    auto* search = new QGroupBox(" Поиск ", w);
    auto* sh = new QHBoxLayout(search);
    sh->setContentsMargins(6, 2, 6, 2);
    eSearch = new QLineEdit(search);
    eSearch->setObjectName("eSearch");
    sh->addWidget(eSearch);
    auto* typeBox = new QGroupBox(search);
    rgSearchType = radioGroup(typeBox, "rgSearchType", {"названию", "IP", "тел.номеру"}, false);
    sh->addWidget(typeBox);
    auto* dirBox = new QGroupBox(search);
    rgSearchDirection = radioGroup(dirBox, "rgSearchDirection", {"вниз", "вверх"}, false);
    sh->addWidget(dirBox);
    auto* next = new QPushButton("Следующий", search);
    next->setObjectName("BtnNext");
    sh->addWidget(next);
    bar->addWidget(search, 1);
    v->addLayout(bar);
    auto* grid = new QTableView(w);
    grid->setObjectName("SGObj");
    objModel_ = new ObjListModel(grid);
    grid->setModel(objModel_);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->verticalHeader()->hide();
    grid->horizontalHeader()->setStretchLastSection(true);
    grid->setColumnWidth(0, 40);
    grid->setColumnWidth(1, 170);
    grid->setColumnWidth(2, 135);
    grid->setColumnWidth(3, 135);
    v->addWidget(grid);
    // Slot 0 holds the objects grid. eventFilter starts at slot 1, and this grid has no filter
    // installed.
    views_[0] = grid;
    connect(grid->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int c) { objModel_->setSortColumn(c); });
    connect(eSearch, &QLineEdit::textEdited, this, [this] { searchObject(false); });
    connect(next, &QPushButton::clicked, this, [this] {
        if (!searchObject(true)) deskDialogs().inform(this, "Информация", "Искомая строка не найдена");
    });
    // Picking a search type copies that field of the current object into the search line. Nothing
    // happens with no current row.
    connect(rgSearchType, &QButtonGroup::idClicked, this, [this](int id) {
        QModelIndex cur = views_[0]->currentIndex();
        const o_TrobLocal* o = objModel_->objectAt(cur.isValid() ? cur.row() : -1);
        if (o == nullptr) return;
        eSearch->setText(qs(id == 0 ? o->name : id == 1 ? o->ipAddr : o->phone));
    });
    // Connect is enabled only when the current object row has text in column 4. This is checked
    // again on every current-row change and model reset.
    auto enableConnect = [this] {
        QModelIndex cur = views_[0]->currentIndex();
        ActConnect->setEnabled(cur.isValid() && !objModel_->cellText(cur.row(), 4).isEmpty());
    };
    connect(grid->selectionModel(), &QItemSelectionModel::currentChanged, this, enableConnect);
    connect(objModel_, &QAbstractItemModel::modelReset, this, enableConnect);
    return w;
}

QWidget* TFm_q17MsgLists::buildStatisticsPage() {
    auto* w = new QWidget(this);
    auto* g = new QGridLayout(w);
    const char* columns[] = {"день", "месяц", "год"};
    const char* rows[] = {"отправлено", "получено"};
    g->addWidget(new QLabel("за текущий", w), 0, 0);
    for (int c = 0; c < 3; ++c) {
        auto* h = new QLabel(QString::fromUtf8(columns[c]), w);
        h->setAlignment(Qt::AlignCenter);
        g->addWidget(h, 0, c + 1);
    }
    for (int r = 0; r < 2; ++r) {
        g->addWidget(new QLabel(QString::fromUtf8(rows[r]), w), r + 1, 0);
        for (int c = 0; c < 3; ++c) {
            auto* l = new QLabel("0", w);
            l->setObjectName(QString("pnMsgStat%1%2").arg(c + 1).arg(r + 1));
            l->setFrameShape(QFrame::Panel);
            l->setFrameShadow(QFrame::Sunken);
            l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            l->setMinimumWidth(90);
            g->addWidget(l, r + 1, c + 1);
            stat_[c][r] = l;
        }
    }
    g->setColumnStretch(4, 1);
    g->setRowStretch(3, 1);
    return w;
}

// ---------------------------------------------------------------- objects

void TFm_q17MsgLists::reloadObjects() {
    {
        // The lock is held only while the list loads. It is released before the accounting and the
        // model are updated.
        ObjectListLock lock;
        objects_.loadAll(true);
    }
    accounting_.setOwnName(objects_.ownName());
    objModel_->setObjects(&objects_);
}

void TFm_q17MsgLists::objectsEdited() {
    reloadObjects();
    // Edited objects may change the outgoing list, which scanOutgoing builds from objects_, so it
    // is rescanned when shown.
    if (currentPage() == MsgPage::outgoing) scanOutgoingPage(true);
}

// Matches the wanted text as a prefix of the chosen field, both lowercased by lowerCase1251. It
// walks from the current row in the chosen direction, or from the top (down) or bottom (up) with
// no current row. "Следующий" starts one row past the current one. Typing starts on the current
// row, so a still-matching row stays selected. It does not wrap, and it returns false at the end.
// An empty search matches the starting row.
bool TFm_q17MsgLists::searchObject(bool fromNext) {
    const std::string wanted = lowerCase1251(ss(eSearch->text()));
    const int n = objModel_->rowCount();
    if (n == 0) return false;
    const bool up = rgSearchDirection->checkedId() == 1;
    QModelIndex cur = views_[0]->currentIndex();
    int row = cur.isValid() ? cur.row() : (up ? n - 1 : 0);
    if (fromNext) row += up ? -1 : 1;
    for (; row >= 0 && row < n; row += up ? -1 : 1) {
        const o_TrobLocal* o = objModel_->objectAt(row);
        const int kind = rgSearchType->checkedId();
        const std::string field = lowerCase1251(kind == 0 ? o->name : kind == 1 ? o->ipAddr : o->phone);
        if (field.rfind(wanted, 0) == 0) {
            views_[0]->selectRow(row);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- scans

ScanHooks TFm_q17MsgLists::scanHooks(bool display) {
    // The clocks live behind shared pointers so every copy of step shares them. They start on the
    // first step, not when the hooks are built.
    auto clock = std::make_shared<QElapsedTimer>();
    auto pumped = std::make_shared<QElapsedTimer>();
    auto started = std::make_shared<bool>(false);
    longestGapMs_ = 0;
    waiting_ = false;
    ScanHooks hooks;
    hooks.step = [this, display, clock, pumped, started](int found) {
        if (!*started) {
            *started = true;
            clock->start();
            pumped->start();
        }
        // Only a displayed scan that has run longer than kWaitPanelMs raises the host's wait
        // panel, and it does so once. The panel shows found + 1 as the count.
        if (display && !waiting_ && clock->elapsed() > kWaitPanelMs && host_ != nullptr) {
            waiting_ = true;
            host_->BeginWait("Просмотр сообщений: " + QString::number(found + 1), 0);
        }
        // At most every kPumpMs the shown count is updated and events are pumped. longestGapMs_
        // keeps the longest gap between pumps in this scan.
        if (pumped->elapsed() >= kPumpMs) {
            longestGapMs_ = std::max(longestGapMs_, pumped->elapsed());
            if (waiting_) host_->BeginWait("Просмотр сообщений: " + QString::number(found + 1), 0);
            // Keep the window painted and its timers running; the operator's input waits
            // until the scan is over (the wait panel disables the controls meanwhile).
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            pumped->restart();
        }
    };
    hooks.receipt = [this] {
        // The receipt hook only changes the label of a panel already raised.
        if (waiting_) host_->BeginWait("Обработка квитанции...", 0);
    };
    return hooks;
}

void TFm_q17MsgLists::endScan(bool display) {
    // The panel is closed only if this scan raised it.
    if (waiting_ && host_ != nullptr) host_->EndWait();
    waiting_ = false;
    (void)display;
}

// Keeps the selection and current row by file path across the reload. For example, an entry
// selected at row 3 that sorts to row 5 ends up selected at row 5. The current index is moved with
// NoUpdate so the restored selection stays. Shared actions follow only the page that is shown.
void TFm_q17MsgLists::setEntries(MsgPage page, std::vector<MsgEntry> entries) {
    QTableView* v = view(page);
    std::set<std::string> keep;
    for (const MsgEntry& e : selectedEntries(page)) keep.insert(e.path);
    std::string current;
    if (v->currentIndex().isValid())
        current = ss(model(page)->data(v->currentIndex(), kPathRole).toString());
    model(page)->setEntries(std::move(entries), nowDateTime());
    selectPaths(page, keep);
    int row = model(page)->rowOfPath(current);
    if (row >= 0)
        v->selectionModel()->setCurrentIndex(model(page)->index(row, 0), QItemSelectionModel::NoUpdate);
    if (page == currentPage()) enableSharedActions();
}

void TFm_q17MsgLists::setInfo(const char* label, int value) {
    if (info_ != nullptr) info_->setCounter(label, value);
}

void TFm_q17MsgLists::scanOutgoingPage(bool display) {
    // scanning_ makes any scan started while another runs return at once. This matters because the
    // step hook pumps events, and timers can fire during a scan.
    if (scanning_) return;
    scanning_ = true;
    QElapsedTimer whole;
    whole.start();
    std::vector<MsgEntry> entries;
    scanOutgoing(objects_, entries, scanHooks(display));
    const bool any = !entries.empty();
    // Actions and the info counter follow the count even for a background scan, which leaves the
    // grid untouched.
    for (QAction* a : {ActDelMsg, ActMsgHold, ActMsgWait}) a->setEnabled(any);
    setInfo("lUnSend", static_cast<int>(entries.size()));
    if (display) setEntries(MsgPage::outgoing, std::move(entries));
    lastScanMs_ = whole.elapsed();
    endScan(display);
    scanning_ = false;
}

void TFm_q17MsgLists::scanIncomingPage(bool display) {
    if (scanning_) return;
    scanning_ = true;
    QElapsedTimer whole;
    whole.start();
    std::vector<MsgEntry> entries;
    scanIncoming(objects_.ownID(), accounting_, entries, scanHooks(display));
    const bool any = !entries.empty();
    for (QAction* a : {ActDelInp, ActSave, ActExtractAttach}) a->setEnabled(any);
    setInfo("lunWorked", static_cast<int>(entries.size()));
    if (display) setEntries(MsgPage::incoming, std::move(entries));
    lastScanMs_ = whole.elapsed();
    endScan(display);
    scanning_ = false;
}

void TFm_q17MsgLists::scanSentPage(bool display) {
    if (scanning_) return;
    scanning_ = true;
    QElapsedTimer whole;
    whole.start();
    std::vector<MsgEntry> entries;
    ScanHooks hooks = scanHooks(display);
    SentCounts counts = scanSent(RGmask->checkedId(), nowDateTime(), entries, hooks);
    const int listed = static_cast<int>(entries.size());
    // When the number of listed sent entries differs from the last sent scan, accounting_ retries
    // its unmatched items. Its progress calls step(0), so the window keeps pumping events during
    // the retry.
    if (listed != lastSentListed_) {
        lastSentListed_ = listed;
        accounting_.retryUnmatched([&hooks] { hooks.step(0); });
    }
    const bool any = !entries.empty();
    ActDelSent->setEnabled(any);
    setInfo("lUnKwit", counts.undelivered);
    setInfo("lUnPdt", counts.notBrought);
    setInfo("lUnTime", counts.overdue);
    setInfo("lErr", counts.erroneous);
    if (display) setEntries(MsgPage::sent, std::move(entries));
    lastScanMs_ = whole.elapsed();
    endScan(display);
    scanning_ = false;
}

void TFm_q17MsgLists::scanSavedPage(bool display) {
    if (scanning_) return;
    scanning_ = true;
    std::vector<MsgEntry> entries;
    scanSaved(readDeskSettings().daysKeepSavedMsg, nowDateTime(), savedBoundary_, entries,
              scanHooks(display));
    if (display) setEntries(MsgPage::saved, std::move(entries));
    endScan(display);
    scanning_ = false;
}

void TFm_q17MsgLists::scanErrorsPage(bool display) {
    if (scanning_) return;
    scanning_ = true;
    std::vector<MsgEntry> entries;
    scanErrors(entries, scanHooks(display));
    if (display) setEntries(MsgPage::errors, std::move(entries));
    endScan(display);
    scanning_ = false;
}

void TFm_q17MsgLists::showStatistics() {
    std::string err;
    // The labels are redrawn only when loadTraffic returns true, or the first time the page is
    // shown. Its error text is not reported.
    const bool changed = traffic_.loadTraffic(err) || !statisticsShown_;
    statisticsShown_ = true;
    if (!changed) return;
    TrafficSummary s = summarizeTraffic(traffic_, nowDateTime());
    const int values[3][2] = {{s.sentDay, s.receivedDay}, {s.sentMonth, s.receivedMonth},
                              {s.sentYear, s.receivedYear}};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 2; ++r) stat_[c][r]->setText(QString::number(values[c][r]) + " ");
}

// ---------------------------------------------------------------- refresh

void TFm_q17MsgLists::refreshPage() {
    // These flags stop a refresh from starting inside another refresh, an action or a scan. This
    // can happen through events pumped during a scan.
    if (refreshing_ || busy_ || scanning_) return;
    refreshing_ = true;
    const MsgPage page = currentPage();
    switch (page) {
    case MsgPage::objects:
        reloadObjects();
        break;
    case MsgPage::outgoing: scanOutgoingPage(true); break;
    case MsgPage::incoming: scanIncomingPage(true); break;
    case MsgPage::sent:
        scanIncomingPage(false);  // receipts that just arrived are accounted first
        scanSentPage(true);
        break;
    case MsgPage::saved: scanSavedPage(true); break;
    case MsgPage::errors: scanErrorsPage(true); break;
    case MsgPage::statistics: showStatistics(); break;
    }
    // Records the page's help context and the time of this full refresh. FormActivate and
    // timerTick measure their delays from that time.
    setProperty("helpContext", kHelp[idx(page)]);
    lastFullRefresh_ = tickCount();
    everRefreshed_ = true;
    refreshing_ = false;
}

void TFm_q17MsgLists::PageControl1Change(int) {
    refreshPage();
    // Runs after the refresh so "Выделить все" and "Печать" see the rows of the page just shown.
    enableSharedActions();
}

void TFm_q17MsgLists::enableSharedActions() {
    // "Выделить все" and "Печать" serve every message page, so they follow the page that is
    // shown, not the page a background scan just counted.
    const MsgListModel* m = model(currentPage());
    const bool any = m != nullptr && m->rowCount() > 0;
    ActSelectAll->setEnabled(any);
    ActPrint->setEnabled(any);
}

void TFm_q17MsgLists::FormActivate() {
    if (busy_) return;
    // Activation refreshes only if the window was never refreshed or more than 1000 ticks have
    // passed, so quick re-activations do not rescan.
    if (!everRefreshed_ || ticksSince(lastFullRefresh_, tickCount()) > 1000) refreshPage();
}

void TFm_q17MsgLists::timerTick() {
    if (!isVisible() || busy_ || refreshing_ || scanning_) return;
    const uint32_t now = tickCount();
    const int page = PageControl1->currentIndex();
    // Pages 1..4 (outgoing, incoming, sent, saved) get a full refresh of the shown page every
    // 10000 ticks.
    if (page >= 1 && page <= 4 && (!everRefreshed_ || ticksSince(lastFullRefresh_, now) > 10000)) {
        refreshPage();
        return;
    }
    // Between those refreshes, and on the other pages, background steps run. Each step waits until
    // nextStep_ is reached.
    if (tickAfter(nextStep_, now)) return;
    nextStep_ = now + 2000;
    // Steps 1, 2 and 3 scan outgoing, sent and incoming without display, 2000 ticks apart. The
    // fourth call resets the counter and waits 54000 ticks. Starting at t, the scans fall at t,
    // t+2000 and t+4000, and the next cycle begins at t+60000.
    switch (++stepCounter_) {
    case 1: scanOutgoingPage(false); break;
    case 2: scanSentPage(false); break;
    case 3: scanIncomingPage(false); break;
    default:
        stepCounter_ = 0;
        nextStep_ = now + 54000;
        return;
    }
    // A shown statistics page is re-checked after each background scan.
    if (currentPage() == MsgPage::statistics) showStatistics();
}

// ---------------------------------------------------------------- selection

std::vector<MsgEntry> TFm_q17MsgLists::selectedEntries(MsgPage page) const {
    std::vector<MsgEntry> out;
    QTableView* v = view(page);
    if (v == nullptr || model(page) == nullptr) return out;
    QModelIndexList rows = v->selectionModel()->selectedRows();
    // Sorting by row keeps the result in list order. Entries are copied, so a later model reset
    // does not affect them.
    std::sort(rows.begin(), rows.end());
    for (const QModelIndex& i : rows)
        if (const MsgEntry* e = model(page)->entryAt(i.row())) out.push_back(*e);
    return out;
}

void TFm_q17MsgLists::selectPaths(MsgPage page, const std::set<std::string>& paths) {
    QTableView* v = view(page);
    QItemSelection sel;
    for (int r = 0; r < model(page)->rowCount(); ++r)
        if (paths.count(model(page)->entryAt(r)->path))
            sel.select(model(page)->index(r, 0), model(page)->index(r, model(page)->columnCount() - 1));
    v->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
}

void TFm_q17MsgLists::sortClicked(MsgPage page, int column) {
    std::set<std::string> keep;
    for (const MsgEntry& e : selectedEntries(page)) keep.insert(e.path);
    // The selection is restored only when setSortColumn returns true. The sort indicator always
    // shows what the model reports.
    if (model(page)->setSortColumn(column)) selectPaths(page, keep);
    view(page)->horizontalHeader()->setSortIndicator(model(page)->sortColumn(),
                                                     model(page)->sortOrder());
}

bool TFm_q17MsgLists::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // Only the message grids in slots 1..5 get these keys. Insert is consumed only on the outgoing
    // page. Elsewhere it passes on to the base filter.
    for (int p = 1; p <= 5; ++p) {
        if (watched != views_[p]) continue;
        const MsgPage page = static_cast<MsgPage>(p);
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: openSelected(page); return true;
        case Qt::Key_Plus: views_[p]->selectAll(); return true;
        case Qt::Key_Insert:
            if (page == MsgPage::outgoing) ActAddMsg->trigger();
            return page == MsgPage::outgoing;
        case Qt::Key_Delete: deleteSelected(page); return true;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- actions

bool TFm_q17MsgLists::noOwnObject() {
    // Returns true, meaning refuse, after telling the operator that no own object is set.
    if (objects_.own() != nullptr) return false;
    deskDialogs().inform(this, "Ошибка", "Не указан собственный объект");
    return true;
}

void TFm_q17MsgLists::ActAddMsgExecute() {
    // The objects are reloaded first so compose sees the current list. busy_ keeps the timer and
    // activation from rescanning while compose runs. The outgoing grid is refreshed only if it is
    // shown.
    reloadObjects();
    if (noOwnObject()) return;
    busy_ = true;
    if (deskSeams().compose) deskSeams().compose(this, objects_);
    busy_ = false;
    scanOutgoingPage(currentPage() == MsgPage::outgoing);
}

void TFm_q17MsgLists::ActReplyExecute() {
    if (noOwnObject()) return;
    std::vector<MsgEntry> sel = selectedEntries(MsgPage::incoming);
    if (sel.empty()) return;
    busy_ = true;
    // A reply answers the first selected message only.
    if (deskSeams().reply) deskSeams().reply(this, sel.front().msg, objects_);
    busy_ = false;
    scanOutgoingPage(false);
}

void TFm_q17MsgLists::openSelected(MsgPage page) {
    std::vector<MsgEntry> sel = selectedEntries(page);
    if (sel.empty() || !deskSeams().show) return;
    deskSeams().show(this, sel.front().msg, page == MsgPage::sent,
                     page == MsgPage::outgoing || page == MsgPage::incoming,
                     page == MsgPage::incoming);
}

void TFm_q17MsgLists::ActPrintExecute() {
    std::vector<MsgEntry> sel = selectedEntries(currentPage());
    if (sel.empty()) {
        deskDialogs().inform(this, "Ошибка", "Сообщение не выбрано");
        return;
    }
    if (deskSeams().print) deskSeams().print(this, sel.front().msg);
}

void TFm_q17MsgLists::ActSelectAllExecute() {
    if (QTableView* v = view(currentPage())) v->selectAll();
}

// Each selected outgoing file has ext toggled. Failures are collected into one message shown after
// the rescan, and the new paths are selected again once the list reloads.
void TFm_q17MsgLists::toggleExt(const char* ext) {
    std::vector<MsgEntry> sel = selectedEntries(MsgPage::outgoing);
    busy_ = true;
    std::set<std::string> moved;
    QString errors;
    for (const MsgEntry& e : sel) {
        std::string newPath, err;
        if (!toggleQueueExt(e.path, ext, newPath, err)) errors += qs(err) + "\r";
        moved.insert(newPath);
    }
    busy_ = false;
    scanOutgoingPage(true);
    selectPaths(MsgPage::outgoing, moved);
    if (!errors.isEmpty()) deskDialogs().inform(this, "Ошибка", errors.trimmed());
}

void TFm_q17MsgLists::ActMsgHoldExecute() { toggleExt(kHoldExt); }
void TFm_q17MsgLists::ActMsgWaitExecute() { toggleExt(kWaitExt); }

void TFm_q17MsgLists::deleteSelected(MsgPage page) {
    std::vector<MsgEntry> sel = selectedEntries(page);
    if (sel.empty()) return;
    std::vector<const MsgEntry*> ptrs;
    for (const MsgEntry& e : sel) ptrs.push_back(&e);
    // One confirmation covers every selected entry.
    if (!deskDialogs().ask(this, kConfirmCaption, qs(deleteQuestion(page, ptrs)))) return;
    busy_ = true;
    bool anyReceipt = false;
    QString receiptErrors;
    for (const MsgEntry& e : sel) {
        switch (page) {
        case MsgPage::outgoing: removeOutgoing(e); break;
        case MsgPage::sent: removeSent(e); break;
        case MsgPage::saved: removeSaved(e); break;
        case MsgPage::errors: removeErroneous(e); break;
        case MsgPage::incoming: {
            bool sent = false;
            std::string err;
            removeIncoming(e, objects_, sent, err);
            anyReceipt = anyReceipt || sent;
            if (!err.empty()) receiptErrors += qs(err) + "\r";
            break;
        }
        default: break;
        }
    }
    busy_ = false;
    // Removing incoming entries can send receipts. When any was sent, the outgoing count is
    // refreshed silently before the page itself is rescanned.
    if (anyReceipt) scanOutgoingPage(false);
    switch (page) {
    case MsgPage::outgoing: scanOutgoingPage(true); break;
    case MsgPage::incoming: scanIncomingPage(true); break;
    case MsgPage::sent: scanSentPage(true); break;
    case MsgPage::saved: scanSavedPage(true); break;
    case MsgPage::errors: scanErrorsPage(true); break;
    default: break;
    }
    if (!receiptErrors.isEmpty())
        deskDialogs().inform(this, "Ошибка записи квитанции", receiptErrors.trimmed());
}

void TFm_q17MsgLists::ActDelMsgExecute() { deleteSelected(MsgPage::outgoing); }
void TFm_q17MsgLists::ActDelInpExecute() { deleteSelected(MsgPage::incoming); }
void TFm_q17MsgLists::ActDelSentExecute() { deleteSelected(MsgPage::sent); }
void TFm_q17MsgLists::ActDelFloppedExecute() { deleteSelected(MsgPage::saved); }
void TFm_q17MsgLists::ActDelErrExecute() { deleteSelected(MsgPage::errors); }

void TFm_q17MsgLists::saveSelected(MsgPage page, bool rescan) {
    std::vector<MsgEntry> sel = selectedEntries(page);
    if (sel.empty()) return;
    // An empty folder means the operator cancelled the choice.
    const QString dir = chooseSaveFolder(this);
    if (dir.isEmpty()) return;
    busy_ = true;
    int written = 0;
    std::string last, failure;
    bool receiptFailed = false;
    for (const MsgEntry& e : sel) {
        // Saving stops at the first failure. For example, with three selected and the second
        // failing, the error is shown, then the first message's own result text, since written is
        // 1. Two or more written give a count, and none gives "Сообщения не записаны".
        SaveOutcome o = SaveMessage(this, e.msg, true, true, ss(dir), objects_);
        if (!o.ok) {
            failure = o.errorText;
            break;
        }
        ++written;
        last = o.resultText;
        receiptFailed = receiptFailed || o.receiptFailed;
    }
    busy_ = false;
    if (!failure.empty()) deskDialogs().inform(this, "Ошибка", qs(failure));
    QString text = written > 1 ? QString::number(written) + " сообщений записано"
                   : written == 0 ? QString("Сообщения не записаны") : qs(last);
    deskDialogs().inform(this, "Уведомление", text);
    if (receiptFailed) deskDialogs().inform(this, "Ошибка", "Ошибка записи квитанции");
    // Only saving from the incoming page rescans that page. The outgoing count is always
    // refreshed.
    if (rescan) scanIncomingPage(true);
    scanOutgoingPage(false);
}

void TFm_q17MsgLists::ActSaveExecute() { saveSelected(MsgPage::incoming, true); }
void TFm_q17MsgLists::ActSaveSavedExecute() { saveSelected(MsgPage::saved, false); }

void TFm_q17MsgLists::ActConnectExecute() {
    QModelIndex cur = views_[0]->currentIndex();
    std::string message;
    // With no current row, objectAt receives -1. The message is shown only when requestConnection
    // returns false.
    if (!requestConnection(objModel_->objectAt(cur.isValid() ? cur.row() : -1), message))
        deskDialogs().inform(this, "Предупреждение", qs(message));
}

// The window does not close itself. Whoever listens to closeRequested decides.
void TFm_q17MsgLists::BtnCloseClick() { emit closeRequested(); }
