// The journal viewer, its day chooser and its detail window.
#include "log_var_read.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "data_tree.h"
#include "desk_seams.h"
#include "diag_log.h"
#include "file_helpers.h"
#include "ini_file.h"
#include "journal_rules.h"
#include "table_print_dialogs.h"

namespace {

constexpr int kViewerHelp = 81;
constexpr int kDefaultWidth = 70;

// Captions of 13 characters or more are cut to their first 10 plus "...", so a 15-character
// caption shows as 13 characters; 12 or fewer stay whole.
QString sortCaption(const QString& caption) {
    return caption.size() >= 13 ? caption.left(10) + "..." : caption;
}

}  // namespace

// ---------------------------------------------------------------- the day chooser

TflogChoose::TflogChoose(Tlog_varREAD* viewer) : QDialog(viewer), viewer_(viewer) {
    setObjectName("flogChoose");
    auto* lay = new QVBoxLayout(this);
    TV = new QTreeWidget(this);
    TV->setObjectName("TV");
    TV->setHeaderHidden(true);
    TV->setContextMenuPolicy(Qt::CustomContextMenu);
    lay->addWidget(TV);
    auto* bottom = new QHBoxLayout;
    LbDay = new QLabel(this);
    LbDay->setObjectName("LbDay");
    bottom->addWidget(LbDay, 1);
    BtShow = new QPushButton("Показать", this);
    BtShow->setObjectName("BtShow");
    BtShow->setEnabled(false);
    bottom->addWidget(BtShow);
    lay->addLayout(bottom);
    resize(300, 400);
    // A single click only marks a node; a double click on a day node (one with a parent) also
    // shows that day and closes the chooser, while on a month node it does nothing more.
    connect(TV, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { TVClick(item); });
    connect(TV, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        TVClick(item);
        if (item != nullptr && item->parent() != nullptr) BtShowClick();
    });
    connect(BtShow, &QPushButton::clicked, this, &TflogChoose::BtShowClick);
    // Refreshing reads the same stored folder again and keeps the current title.
    connect(TV, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        QAction* renew = menu.addAction("обновить список записей журнала");
        if (menu.exec(TV->viewport()->mapToGlobal(at)) == renew) rebuild(folder_, windowTitle());
    });
    // A click on the tree's empty space is a click beside the nodes.
    TV->viewport()->installEventFilter(this);
}

// A new month node starts only when the "yyyy-mm" prefix differs from the previous day's, so this
// needs journalDays in name order. The old selection goes with the tree, so the button and label
// are reset too.
void TflogChoose::rebuild(const std::string& folder, const QString& caption) {
    folder_ = folder;
    setWindowTitle(caption);
    TV->clear();
    QTreeWidgetItem* month = nullptr;
    for (const std::string& day : journalDays(folder)) {
        const QString m = qs(day.substr(0, 7));
        if (month == nullptr || month->text(0) != m) month = new QTreeWidgetItem(TV, {m});
        new QTreeWidgetItem(month, {qs(day)});
    }
    TV->expandAll();
    BtShow->setEnabled(false);
    LbDay->clear();
}

// The viewer's shown day is set at once, before "Показать", so its date label changes even if the
// chooser is then cancelled. A month node only disables the button and keeps the label; nullptr
// clears the label and the current item.
void TflogChoose::TVClick(QTreeWidgetItem* item) {
    const bool day = item != nullptr && item->parent() != nullptr;
    BtShow->setEnabled(day);
    if (day) {
        viewer_->setShownDay(ss(item->text(0)));
        LbDay->setText("Журнал за " + item->text(0));
    } else if (item == nullptr) {
        LbDay->clear();
        TV->setCurrentItem(nullptr);
    }
}

void TflogChoose::BtShowClick() {
    viewer_->loadDay();
    accept();
}

// Only a press on the viewport where no item lies counts as a click beside the nodes; the event is
// still passed on, not consumed.
bool TflogChoose::eventFilter(QObject* watched, QEvent* event) {
    if (watched == TV->viewport() && event->type() == QEvent::MouseButtonPress &&
        TV->itemAt(static_cast<QMouseEvent*>(event)->position().toPoint()) == nullptr)
        TVClick(nullptr);
    return QDialog::eventFilter(watched, event);
}

// ---------------------------------------------------------------- the detail window

Tfrlogpodrob::Tfrlogpodrob(Tlog_varREAD* viewer) : QDialog(viewer), viewer_(viewer) {
    setObjectName("frlogpodrob");
    setModal(false);
    auto* lay = new QVBoxLayout(this);
    fields_ = new QWidget(this);
    lay->addWidget(fields_, 1);
    auto* bottom = new QHBoxLayout;
    LbNumber = new QLabel(this);
    LbNumber->setObjectName("LbNumber");
    bottom->addWidget(LbNumber, 1);
    BtPrev = new QPushButton("< Пред.", this);
    BtPrev->setObjectName("BtPrev");
    BtNext = new QPushButton("След. >", this);
    BtNext->setObjectName("BtNext");
    bottom->addWidget(BtPrev);
    bottom->addWidget(BtNext);
    lay->addLayout(bottom);
    // Both buttons go through the viewer's selectRecord, which selects the table row and calls
    // showRecord back while this window is visible; rows out of range are ignored there.
    connect(BtPrev, &QPushButton::clicked, this, [this] { viewer_->selectRecord(row_ - 1); });
    connect(BtNext, &QPushButton::clicked, this, [this] { viewer_->selectRecord(row_ + 1); });
}

// One caption label and one value label per model column at a fixed 23-pixel pitch: column 2 sits
// at y = 8 + 2 * 23 = 54, and 5 columns need a minimum height of 16 + 5 * 23 = 131.
void Tfrlogpodrob::rebuildFields() {
    for (QLabel* l : captions) delete l;
    for (QLabel* l : values) delete l;
    captions.clear();
    values.clear();
    const JournalModel* m = viewer_->model();
    for (int c = 0; c < m->columnCount(); ++c) {
        auto* caption = new QLabel(m->caption(c), fields_);
        caption->setGeometry(8, 8 + c * 23, 160, 20);
        auto* value = new QLabel(fields_);
        value->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        value->setGeometry(172, 8 + c * 23, 360, 20);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        caption->show();
        value->show();
        captions.push_back(caption);
        values.push_back(value);
    }
    fields_->setMinimumSize(540, 16 + m->columnCount() * 23);
}

void Tfrlogpodrob::showRecord(int row) {
    const JournalModel* m = viewer_->model();
    // The labels are rebuilt only when their count differs from the model's column count.
    if (static_cast<int>(values.size()) != m->columnCount()) rebuildFields();
    if (const JournalDescr* j = viewer_->journal()) setWindowTitle(qs(j->descr));
    row_ = row;
    for (int c = 0; c < static_cast<int>(values.size()); ++c) values[c]->setText(m->cellText(row, c));
    // Row 0 is numbered 1; Prev is enabled only above the first record and Next only below the
    // last.
    LbNumber->setText("Запись № " + QString::number(row + 1) + " из " +
                      QString::number(m->recordCount()));
    BtPrev->setEnabled(row > 0);
    BtNext->setEnabled(row + 1 < m->recordCount());
}

void Tfrlogpodrob::closeEvent(QCloseEvent* event) {
    QDialog::closeEvent(event);
    // Unchecking the box makes podrobToggled(false) hide the window, so box and window stay in
    // step when the window is closed by its frame.
    viewer_->Cb_podrob->setChecked(false);
}

// ---------------------------------------------------------------- the viewer

Tlog_varREAD::Tlog_varREAD(QWidget* parent) : QWidget(parent) {
    setObjectName("log_varREAD");
    setWindowTitle("Просмотр журналов");
    setProperty("helpContext", kViewerHelp);
    auto* lay = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    cb_logname = new QComboBox(this);
    cb_logname->setObjectName("cb_logname");
    cb_logname->setEditable(false);
    cb_logname->setMinimumWidth(260);
    top->addWidget(cb_logname);
    bt_choose = new QToolButton(this);
    bt_choose->setObjectName("bt_choose");
    bt_choose->setText("...");
    bt_choose->setToolTip("Выбор даты");
    top->addWidget(bt_choose);
    st_data = new QLabel(this);
    st_data->setObjectName("st_data");
    st_data->setMinimumWidth(90);
    top->addWidget(st_data);
    bt_refresh = new QPushButton("Обновить", this);
    bt_refresh->setObjectName("bt_refresh");
    top->addWidget(bt_refresh);
    bt_sort = new QPushButton("Сортировка", this);
    bt_sort->setObjectName("bt_sort");
    top->addWidget(bt_sort);
    Cb_podrob = new QCheckBox(this);
    Cb_podrob->setObjectName("Cb_podrob");
    top->addWidget(Cb_podrob);
    bt_podrob = new QPushButton("Подробно", this);
    bt_podrob->setObjectName("bt_podrob");
    top->addWidget(bt_podrob);
    bt_print = new QPushButton("Печать", this);
    bt_print->setObjectName("bt_print");
    top->addWidget(bt_print);
    pb_load = new QProgressBar(this);
    pb_load->setObjectName("pb_load");
    pb_load->setFormat("Чтение журнала: %v из %m");
    pb_load->setMinimumWidth(220);
    pb_load->hide();
    top->addWidget(pb_load);
    top->addStretch();
    lay->addLayout(top);
    model_ = new JournalModel(this);
    sg0 = new QTableView(this);
    sg0->setObjectName("sg0");
    sg0->setModel(model_);
    sg0->setSelectionBehavior(QAbstractItemView::SelectRows);
    sg0->setSelectionMode(QAbstractItemView::SingleSelection);
    sg0->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sg0->verticalHeader()->hide();
    sg0->verticalHeader()->setDefaultSectionSize(20);
    sg0->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    sg0->setShowGrid(true);
    lay->addWidget(sg0, 1);
    // The chooser, the detail window and the print settings are made once here and reused by every
    // later action of this viewer.
    flogChoose = new TflogChoose(this);
    frlogpodrob = new Tfrlogpodrob(this);
    logConfiPrint = new TlogConfiPrint(this);
    connect(bt_print, &QPushButton::clicked, this, &Tlog_varREAD::printClick);

    // activated fires only on the operator's choice, not on setCurrentIndex, so code that sets the
    // index calls chooseJournal itself.
    connect(cb_logname, &QComboBox::activated, this, [this](int i) { chooseJournal(i); });
    connect(bt_choose, &QToolButton::clicked, this, [this] {
        if (current_ < 0) return;
        // The tree is rebuilt only when another journal was chosen since the last build; for the
        // same journal the old tree is shown until refreshed from its context menu.
        if (chooserBuiltFor_ != current_) {
            flogChoose->rebuild(journalFolder(), qs(journal()->descr));
            chooserBuiltFor_ = current_;
        }
        Cb_podrob->setChecked(false);
        deskDialogs().execDialog(flogChoose);
    });
    connect(bt_refresh, &QPushButton::clicked, this, &Tlog_varREAD::loadDay);
    connect(bt_sort, &QPushButton::clicked, this, &Tlog_varREAD::sortClick);
    connect(Cb_podrob, &QCheckBox::toggled, this, &Tlog_varREAD::podrobToggled);
    connect(bt_podrob, &QPushButton::clicked, this, [this] { Cb_podrob->toggle(); });
    connect(sg0, &QTableView::clicked, this,
            [this](const QModelIndex& i) { cellSelected(i.row(), i.column()); });
    connect(sg0, &QTableView::doubleClicked, this, [this](const QModelIndex& i) {
        cellSelected(i.row(), i.column());
        // A double click opens the detail window only on a record row, not on the empty last row.
        if (i.row() < model_->recordCount()) Cb_podrob->setChecked(true);
    });

    // Every journal described in the program folder; old day files go at once.
    const TDateTime today = nowDateTime();
    for (const std::string& kind : describedJournals()) {
        JournalDescr d;
        std::string err;
        // A journal whose description fails to load is logged and skipped together with its combo
        // item, so combo index i and journals_[i] name the same journal.
        if (!loadJournalDescr(kind, d, err)) {
            logLine("", "журнал " + kind + ": " + err, 2);
            continue;
        }
        // Old day files of each loaded journal are deleted whenever a viewer is constructed, by
        // that journal's own retention days.
        const int gone = deleteOldJournalDays(joinPath(journalDir(), kind), d.days, today);
        if (gone > 0) logLine("", "журнал " + kind + ": удалено старых файлов " + std::to_string(gone), 4);
        cb_logname->addItem(qs(d.descr));
        journals_.push_back(std::move(d));
    }
    // Today is set first so chooseJournal(0) tries today's file; when the folder has day files the
    // latest one is then shown and loaded, so loadDay can run twice here.
    setShownDay(journalDayText(today));
    if (!journals_.empty()) {
        cb_logname->setCurrentIndex(0);
        chooseJournal(0);
        const std::vector<std::string> days = journalDays(journalFolder());
        if (!days.empty()) {
            setShownDay(days.back());
            loadDay();
        }
    }
    enableControls();
}

Tlog_varREAD::~Tlog_varREAD() = default;

const JournalDescr* Tlog_varREAD::journal() const {
    return current_ >= 0 && current_ < static_cast<int>(journals_.size()) ? &journals_[current_] : nullptr;
}

std::string Tlog_varREAD::journalFolder() const {
    const JournalDescr* j = journal();
    return j == nullptr ? std::string() : joinPath(journalDir(), j->kind);
}

void Tlog_varREAD::enableControls() {
    const bool any = !journals_.empty();
    const bool chosen = journal() != nullptr;
    bt_choose->setEnabled(any);
    Cb_podrob->setEnabled(any && chosen);
    bt_podrob->setEnabled(any && chosen);
    // Sorting and printing take the whole day: not while it is still coming in.
    bt_sort->setEnabled(chosen && !loading());
    bt_print->setEnabled(any && chosen && !loading());
    bt_refresh->setEnabled(chosen);
}

// day_ becomes today before the search, so it stays today even when no journal of that kind is
// found.
void Tlog_varREAD::SelectJournal(const std::string& kind) {
    setShownDay(journalDayText(nowDateTime()));
    for (size_t i = 0; i < journals_.size(); ++i) {
        if (journals_[i].kind == kind) {
            cb_logname->setCurrentIndex(static_cast<int>(i));
            chooseJournal(static_cast<int>(i));
            return;
        }
    }
    deskDialogs().inform(this, "Просмотр журналов", "не найдено соответствие идентификатора журналу");
}

void Tlog_varREAD::chooseJournal(int index) {
    if (index < 0 || index >= static_cast<int>(journals_.size())) return;
    // Widths are written for the outgoing journal before current_ changes, because writeWidths
    // finds its file through journal(); any stepped load of the old journal is dropped.
    if (current_ >= 0) writeWidths();
    stopLoading();
    current_ = index;
    Cb_podrob->setChecked(false);
    const JournalDescr& j = journals_[static_cast<size_t>(index)];
    model_->setColumns(j.captions, j.types);
    // A column is hidden only where vis has '0' at its index; columns past the end of vis stay
    // visible.
    for (int c = 0; c < model_->columnCount(); ++c)
        sg0->setColumnHidden(c, c < static_cast<int>(j.vis.size()) && j.vis[c] == '0');
    // The sort column and selected record refer to the old columns and rows, so they are reset;
    // widths are read after the day is loaded for the new columns.
    sortColumn_ = 0;
    record_ = -1;
    bt_sort->setText("Сортировка");
    bt_sort->setToolTip({});
    loadDay();
    readWidths();
    enableControls();
}

void Tlog_varREAD::setShownDay(const std::string& day) {
    day_ = day;
    st_data->setText(qs(day));
}

void Tlog_varREAD::loadDay() {
    const JournalDescr* j = journal();
    if (j == nullptr) return;
    const std::string file = joinPath(journalFolder(), journalDayFile(day_));
    // A missing file returns before anything is reset, so the table and any running stepped load
    // stay as they were.
    if (!fileExists(file)) return;
    std::vector<TrecLog> records;
    std::string err;
    bool broken = false;
    journalRead(file, j->types, records, err, &broken);
    if (broken) logLine("", "журнал " + file + ": запись повреждена, чтение прекращено", 2);
    // Any earlier stepped load is cancelled before the new records go in.
    stopLoading();
    record_ = -1;
    // The chunk is at least 1 even for a loadChunk of 0 or below. With 2000 and 5000 records the
    // table is cleared and filled in three steps of 2000, 2000 and 1000; 2000 or fewer go in at
    // once.
    const size_t chunk = static_cast<size_t>(std::max(1, loadChunk));
    if (records.size() <= chunk) {
        model_->setRecords(records);
        emit dayLoaded();
        return;
    }
    model_->clearRecords();
    pending_ = std::move(records);
    pb_load->setRange(0, static_cast<int>(pending_.size()));
    pb_load->setValue(0);
    pb_load->show();
    enableControls();
    // Each step carries the generation current when it was scheduled; stopLoading increments
    // loadGeneration_, so steps queued for an earlier load return without touching the model.
    const unsigned generation = loadGeneration_;
    QTimer::singleShot(0, this, [this, generation] { loadStep(generation); });
}

void Tlog_varREAD::loadStep(unsigned generation) {
    // A step of a day left for another day or journal has nothing more to do.
    if (generation != loadGeneration_ || pending_.empty()) return;
    // pendingAt_ is the index of the first record not yet in the model; each step adds at most one
    // chunk from there.
    const size_t end = std::min(pending_.size(), pendingAt_ + static_cast<size_t>(std::max(1, loadChunk)));
    model_->appendRecords(pending_.begin() + static_cast<std::ptrdiff_t>(pendingAt_),
                          pending_.begin() + static_cast<std::ptrdiff_t>(end));
    pendingAt_ = end;
    pb_load->setValue(static_cast<int>(end));
    if (end < pending_.size()) {
        // The next step waits behind the events queued meanwhile (input, painting, timers).
        QTimer::singleShot(0, this, [this, generation] { loadStep(generation); });
        return;
    }
    stopLoading();
    emit dayLoaded();
}

// Does nothing when no stepped load is pending; otherwise the remaining records go in and
// dayLoaded fires as after a last step.
void Tlog_varREAD::finishLoading() {
    if (!loading()) return;
    model_->appendRecords(pending_.begin() + static_cast<std::ptrdiff_t>(pendingAt_), pending_.end());
    stopLoading();
    emit dayLoaded();
}

void Tlog_varREAD::stopLoading() {
    ++loadGeneration_;
    // Swapping with an empty vector frees the buffer, not only the elements; an empty pending_
    // makes loading() false, so enableControls then re-enables sorting and printing.
    std::vector<TrecLog>().swap(pending_);
    pendingAt_ = 0;
    pb_load->hide();
    enableControls();
}

void Tlog_varREAD::cellSelected(int row, int column) {
    if (row < 0) return;
    // record_ equal to the record count is one past the last record, which podrobToggled's range
    // check treats as no record; the empty row leaves the sort column unchanged.
    if (row >= model_->recordCount()) {
        record_ = model_->recordCount();  // the empty last row selects nothing
        return;
    }
    sortColumn_ = column;
    const QString caption = model_->caption(column);
    bt_sort->setText(sortCaption(caption));
    bt_sort->setToolTip("Сортировать по: \"" + caption + "\"");
    record_ = row;
    if (frlogpodrob->isVisible()) frlogpodrob->showRecord(row);
}

void Tlog_varREAD::selectRecord(int row) {
    if (row < 0 || row >= model_->recordCount()) return;
    sg0->selectRow(row);
    record_ = row;
    if (frlogpodrob->isVisible()) frlogpodrob->showRecord(row);
}

void Tlog_varREAD::sortClick() {
    // Sorting needs the whole day, so pending rows go in first. Only a real sort clears the
    // selection, since the selected index would then point at another record; with fewer than two
    // records it stays.
    finishLoading();
    if (model_->sortBy(sortColumn_)) {
        record_ = -1;
        sg0->clearSelection();
    }
}

void Tlog_varREAD::podrobToggled(bool on) {
    if (!on) {
        frlogpodrob->hide();
        return;
    }
    // Unchecking the box here re-enters podrobToggled(false), which only hides the window that is
    // already hidden.
    if (record_ < 0 || record_ >= model_->recordCount()) {
        Cb_podrob->setChecked(false);  // no record row is selected
        return;
    }
    frlogpodrob->showRecord(record_);
    frlogpodrob->show();
}

// Captions, visibility and gridRows are taken now, but rows is a lambda over this viewer that
// reads the model when called, so it sees the table at printing time and must not run after the
// viewer is gone.
TableSource Tlog_varREAD::tableSource() const {
    TableSource source;
    for (int c = 0; c < model_->columnCount(); ++c) {
        source.captions << model_->caption(c);
        source.visible.push_back(!sg0->isColumnHidden(c));
    }
    source.gridRows = model_->recordCount() + 2;
    source.rows = [this] {
        std::vector<QStringList> rows;
        rows.reserve(static_cast<size_t>(model_->recordCount()));
        for (int r = 0; r < model_->recordCount(); ++r) {
            QStringList row;
            for (int c = 0; c < model_->columnCount(); ++c) row << model_->cellText(r, c);
            rows.push_back(row);
        }
        return rows;
    };
    return source;
}

void Tlog_varREAD::printClick() {
    finishLoading();
    const TableSource source = tableSource();
    // Another journal has other columns: its widths start afresh.
    if (logConfiPrint->columnBoxes.size() != static_cast<size_t>(model_->columnCount()))
        logConfiPrint->widths.clear();
    logConfiPrint->setSource(source);
    deskDialogs().execDialog(logConfiPrint);
}

void Tlog_varREAD::readWidths() {
    const JournalDescr* j = journal();
    if (j == nullptr) return;
    const std::string file = journalDescrFile(j->kind);
    for (int c = 0; c < model_->columnCount(); ++c) {
        // Widths come from section [size] keyed by column index; a value outside 1..3999 falls
        // back to kDefaultWidth, so a stored 0 gives 70.
        const int w = iniReadInt(file, "size", std::to_string(c), true, kDefaultWidth);
        sg0->setColumnWidth(c, w > 0 && w < 4000 ? w : kDefaultWidth);
    }
}

void Tlog_varREAD::writeWidths() {
    const JournalDescr* j = journal();
    if (j == nullptr) return;
    IniFile ini(journalDescrFile(j->kind));
    std::string err;
    // When the file does not load nothing is written; saving happens only when some value changed.
    if (!ini.load(&err)) {
        logLine("", "ширины столбцов журнала не записаны: " + err, 2);
        return;
    }
    for (int c = 0; c < model_->columnCount(); ++c) {
        // A hidden column is stored at the default width rather than its size while hidden.
        const int w = sg0->isColumnHidden(c) ? kDefaultWidth : sg0->columnWidth(c);
        ini.writeValue("size", std::to_string(c), std::to_string(w));
    }
    if (ini.modified() && !ini.save(&err)) logLine("", "ширины столбцов журнала не записаны: " + err, 2);
}

void Tlog_varREAD::closeEvent(QCloseEvent* event) {
    // Widths are saved, the chooser is closed if open, and unchecking the box hides the detail
    // window before the viewer itself closes.
    writeWidths();
    flogChoose->reject();
    Cb_podrob->setChecked(false);
    QWidget::closeEvent(event);
}

void registerJournalViewer() {
    // The key is the viewer's object name; each call of the factory makes a new viewer under the
    // given parent.
    deskSeams().forms["log_varREAD"] = [](QWidget* parent) -> QWidget* {
        return new Tlog_varREAD(parent);
    };
}
