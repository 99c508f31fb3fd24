// The transport object table.
#include "fm_44tr_cfg.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>

#include "config_rules.h"
#include "data_tree.h"
#include "desk_seams.h"
#include "desk_settings.h"
#include "form_state.h"
#include "fm_ch_cfg.h"
#include "fm_edit_trob.h"
#include "fm_op_desk.h"
#include "fm_tm_list.h"
#include "text.h"

namespace {

// One header and one starting width for each grid column. The fill loop also indexes rowTexts'
// result up to kObjectColumns, so that result must hold at least that many texts.
const char* const kHeaders[kObjectColumns] = {"№ п/п", "Название", "показывать", "Тел.номер/IP адрес",
                                              "Предл.адрес", "Усл.номер(предл)", "СОМ-порты", "Расписание"};
const int kWidths[kObjectColumns] = {40, 100, 80, 100, 100, 100, 100, 100};
// The caption of every confirmation question this dialog asks.
const char* const kQuestion = "Запрос подтверждения";

// Marks an operation as a dialog of the table for its duration.
struct Busy {
    bool& flag;
    // busy_ is set while an edit dialog runs and cleared on every way out, including the early
    // return after a cancelled dialog. objectsReconfigured reads it so that it does not replace
    // objects a dialog may be holding.
    explicit Busy(bool& f) : flag(f) { flag = true; }
    ~Busy() { flag = false; }
};

}  // namespace

// The grid, memo, search box and buttons are built first, then the signals are wired. When the
// parent is the desk's main window, table.reloadProgramList and the objectsReconfigured connection
// tie the table to that window.
TFm44trCfg::TFm44trCfg(QWidget* parent) : QDialog(parent) {
    setObjectName("Fm44trCfg");
    setWindowTitle("Таблица транспортных объектов");
    setProperty("helpContext", 52);
    auto* v = new QVBoxLayout(this);
    sgAbo = new QTableWidget(0, kObjectColumns, this);
    sgAbo->setObjectName("sgAbo");
    // The given widths, but no column narrower than its header (the platform's font is wider
    // than the one the widths were chosen for).
    for (int c = 0; c < kObjectColumns; ++c) {
        sgAbo->setHorizontalHeaderItem(c, new QTableWidgetItem(kHeaders[c]));
        sgAbo->setColumnWidth(c, std::max(kWidths[c], sgAbo->horizontalHeader()->sectionSizeHint(c)));
    }
    sgAbo->setSelectionBehavior(QAbstractItemView::SelectRows);
    sgAbo->setSelectionMode(QAbstractItemView::SingleSelection);
    sgAbo->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sgAbo->setShowGrid(true);
    sgAbo->verticalHeader()->hide();
    sgAbo->verticalHeader()->setDefaultSectionSize(20);
    sgAbo->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Enter, Insert and Delete pressed in the grid are handled in eventFilter.
    sgAbo->installEventFilter(this);
    v->addWidget(sgAbo, 1);

    MemoInfo = new QPlainTextEdit(this);
    MemoInfo->setObjectName("MemoInfo");
    MemoInfo->setReadOnly(true);
    MemoInfo->setMaximumHeight(80);
    MemoInfo->setTabStopDistance(MemoInfo->fontMetrics().horizontalAdvance("Используемый/Предлагаемый тел.номер  "));
    // A double click in the memo is caught by eventFilter, which toggles the ID display.
    MemoInfo->viewport()->installEventFilter(this);
    v->addWidget(MemoInfo);

    auto* bottom = new QHBoxLayout;
    auto* searchBox = new QGroupBox(" Поиск ", this);
    auto* sl = new QHBoxLayout(searchBox);
    auto* by = new QGroupBox(" по ", searchBox);
    auto* byl = new QHBoxLayout(by);
    rgSearchField = new QButtonGroup(this);
    // Button ids 0, 1 and 2 (name, IP, phone number) are cast straight to SearchField in the field
    // handler and in search, so their order must match that enum.
    int id = 0;
    for (const char* t : {"названию", "IP", "тел.номеру"}) {
        auto* rb = new QRadioButton(t, by);
        rgSearchField->addButton(rb, id++);
        byl->addWidget(rb);
    }
    rgSearchField->button(0)->setChecked(true);
    auto* dir = new QGroupBox("направление", searchBox);
    auto* dl = new QHBoxLayout(dir);
    rgDirection = new QButtonGroup(this);
    id = 0;
    // Id 0 means down; search tests checkedId() == 0.
    for (const char* t : {"вниз", "вверх"}) {
        auto* rb = new QRadioButton(t, dir);
        rgDirection->addButton(rb, id++);
        dl->addWidget(rb);
    }
    rgDirection->button(0)->setChecked(true);
    EdSearch = new QLineEdit(searchBox);
    EdSearch->setObjectName("EdSearch");
    BtnNext = new QPushButton("Следующий", searchBox);
    sl->addWidget(by);
    sl->addWidget(dir);
    sl->addWidget(EdSearch);
    sl->addWidget(BtnNext);
    bottom->addWidget(searchBox, 1);
    v->addLayout(bottom);

    auto* buttons = new QHBoxLayout;
    BtnIsSelf = new QPushButton("Собственный", this);
    BtnEdit = new QPushButton("Изменить", this);
    BtnAdd = new QPushButton("Добавить", this);
    BtnDel = new QPushButton("Удалить", this);
    BtnSave = new QPushButton("Записать", this);
    BtnClose = new QPushButton("Закрыть", this);
    // No button is auto-default, so a focused push button does not take Enter; the grid's filter
    // gets Enter instead.
    for (QPushButton* b : {BtnIsSelf, BtnEdit, BtnAdd, BtnDel, BtnSave}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    buttons->addStretch();
    buttons->addWidget(BtnClose);
    BtnClose->setAutoDefault(false);
    v->addLayout(buttons);
    resize(900, 520);

    connect(BtnIsSelf, &QPushButton::clicked, this, &TFm44trCfg::ActIsSelfExecute);
    connect(BtnEdit, &QPushButton::clicked, this, &TFm44trCfg::ActEditExecute);
    connect(BtnAdd, &QPushButton::clicked, this, &TFm44trCfg::ActAddExecute);
    connect(BtnDel, &QPushButton::clicked, this, &TFm44trCfg::ActDelMainExecute);
    connect(BtnSave, &QPushButton::clicked, this, &TFm44trCfg::ActsaveExecute);
    // Close goes through the overridden reject, so canClose can keep the dialog open.
    connect(BtnClose, &QPushButton::clicked, this, &TFm44trCfg::reject);
    connect(BtnNext, &QPushButton::clicked, this, &TFm44trCfg::BtnNextClick);
    // Typing searches from the current row itself (fromNext false), so a row that still matches
    // stays selected.
    connect(EdSearch, &QLineEdit::textChanged, this, [this] { search(false); });
    // Choosing a search field copies that field of the selected object into the edit. This fires
    // textChanged, and the search that follows finds the current row.
    connect(rgSearchField, &QButtonGroup::idClicked, this, [this](int field) {
        if (const o_TrobLocal* o = selected())
            EdSearch->setText(qs(ObjectTable::fieldOf(*o, static_cast<SearchField>(field))));
    });
    connect(sgAbo, &QTableWidget::itemSelectionChanged, this, [this] {
        showMemo();
        updateActions();
    });
    // A double click in the last column (the schedule) edits the schedule; any other column opens
    // the object editor.
    connect(sgAbo, &QTableWidget::cellDoubleClicked, this, [this](int, int column) {
        if (column == kObjectColumns - 1) editScheduleOfSelected();
        else ActEditExecute();
    });

    table.reloadProgramList = [this] {
        if (auto* main = qobject_cast<TFmOpDesk*>(parentWidget())) main->Fm_q17MsgLists->objectsEdited();
        signalReconfigure();
    };
    // Reconfiguration notices from the main window are acted on only while this dialog is shown.
    if (auto* main = qobject_cast<TFmOpDesk*>(parent))
        connect(main, &TFmOpDesk::objectsReconfigured, this, [this] {
            if (isVisible()) objectsReconfigured();
        });
}

// Null when nothing is selected, and also whenever table.at gives null for the current row.
o_TrobLocal* TFm44trCfg::selected() const {
    if (!sgAbo->selectionModel()->hasSelection()) return nullptr;
    return table.at(sgAbo->currentRow());
}

void TFm44trCfg::selectRow(int row) {
    if (row >= 0 && row < sgAbo->rowCount()) sgAbo->selectRow(row);
}

void TFm44trCfg::showEvent(QShowEvent* event) {
    FormShow();
    QDialog::showEvent(event);
}

// Each time the dialog is shown, the table is reopened and the first row is selected.
void TFm44trCfg::FormShow() {
    table.open();
    fillGrid(0);
    selectRow(0);
}

// Signals are blocked while the rows are rebuilt so the selection handler does not run for each
// item; showMemo and updateActions are called once at the end instead. When selectID is not in the
// table, rowOfID gives a negative row and row 0 is selected.
void TFm44trCfg::fillGrid(int32_t selectID) {
    table.fill();
    sgAbo->blockSignals(true);
    sgAbo->clearContents();
    sgAbo->setRowCount(table.rows());
    for (int r = 0; r < table.rows(); ++r) {
        const std::vector<std::string> texts = table.rowTexts(r);
        for (int c = 0; c < kObjectColumns; ++c) sgAbo->setItem(r, c, new QTableWidgetItem(qs(texts[c])));
    }
    sgAbo->blockSignals(false);
    // The marks (and the IDs) after the row number stay readable.
    const int given = sgAbo->columnWidth(0);
    sgAbo->resizeColumnToContents(0);
    if (sgAbo->columnWidth(0) < given) sgAbo->setColumnWidth(0, given);
    const int row = table.rowOfID(selectID);
    sgAbo->clearSelection();
    selectRow(row >= 0 ? row : 0);
    showMemo();
    updateActions();
}

// The own object cannot be made own again or deleted, although it can still be edited. Save is
// enabled by either change mark.
void TFm44trCfg::updateActions() {
    const o_TrobLocal* o = selected();
    const bool own = o != nullptr && o->ID == table.selfID();
    BtnIsSelf->setEnabled(o != nullptr && !own);
    BtnDel->setEnabled(o != nullptr && !own);
    BtnEdit->setEnabled(o != nullptr);
    BtnSave->setEnabled(table.listChanged || table.ownChanged);
}

void TFm44trCfg::showMemo() {
    std::string text = sgAbo->selectionModel()->hasSelection() ? table.memo(sgAbo->currentRow()) : std::string();
    MemoInfo->setPlainText(boxText(qs(text)));
}

// The ID is taken before makeOwn so that fillGrid can select the same object again afterwards.
void TFm44trCfg::ActIsSelfExecute() {
    const o_TrobLocal* o = selected();
    if (!o || o->ID == table.selfID()) return;
    const int32_t id = o->ID;
    table.makeOwn(sgAbo->currentRow());
    fillGrid(id);
}

void TFm44trCfg::ActEditExecute() {
    o_TrobLocal* o = selected();
    if (!o) return;
    Busy busy(busy_);
    // The editor is told whether the object is the own one and gets the whole object list and the
    // channel list, taken from deskChannelTable.
    if (!EditObject(this, *o, o->ID == table.selfID(), table.list, deskChannelTable().list)) return;
    // The flag is recomputed after any accepted edit, so it is not left stale.
    o->computeHasDedicated();
    table.listChanged = true;
    fillGrid(o->ID);
}

void TFm44trCfg::editScheduleOfSelected() {
    o_TrobLocal* o = selected();
    if (!o) return;
    Busy busy(busy_);
    if (!EditSchedule(this, o->name, o->tmList)) return;
    o->computeHasDedicated();
    table.listChanged = true;
    fillGrid(o->ID);
}

// When newObject gives null, nothing happens. The ID is read before the object is moved into add.
// A failed add shows the error and leaves the grid as it was.
void TFm44trCfg::ActAddExecute() {
    std::unique_ptr<o_TrobLocal> o = table.newObject();
    if (!o) return;
    Busy busy(busy_);
    if (!EditObject(this, *o, false, table.list, deskChannelTable().list)) return;
    const int32_t id = o->ID;
    std::string err;
    if (!table.add(std::move(o), err)) {
        deskDialogs().inform(this, "Ошибка", qs(err));
        return;
    }
    fillGrid(id);
}

// The row is kept so the selection can stay near the deleted object. For example, deleting row 4
// of five selects row 3 afterwards. When the table becomes empty, selectRow ignores the resulting
// -1.
void TFm44trCfg::ActDelMainExecute() {
    const o_TrobLocal* o = selected();
    if (!o) return;
    if (o->ID == table.selfID()) {
        deskDialogs().inform(this, windowTitle(), kNoDeleteOwnMessage);
        return;
    }
    if (!deskDialogs().ask(this, kQuestion, qs("Вы действительно хотите удалить объект " + o->name + " ?"))) return;
    std::string shown;
    const int row = sgAbo->currentRow();
    table.remove(row, shown);
    deskDialogs().inform(this, windowTitle(), qs(shown));
    fillGrid(0);
    selectRow(std::min(row, table.rows() - 1));
}

// The grid is refilled even when the write fails, reselecting the same object by its ID.
void TFm44trCfg::saveTable() {
    std::string err;
    if (!table.save(err)) deskDialogs().inform(this, "Ошибка записи списка объектов", qs(err));
    const o_TrobLocal* o = selected();
    fillGrid(o ? o->ID : 0);
}

// Declining either question ends without writing but still clears ownChanged; listChanged stays
// set. Writing clears ownChanged as well.
void TFm44trCfg::ActsaveExecute() {
    const std::string dup = duplicateNamesText(table.list);
    if (!dup.empty() && !deskDialogs().ask(this, kQuestion, qs(dup + ". Записать ?"))) {
        table.ownChanged = false;
        updateActions();
        return;
    }
    if (table.list.own() == nullptr && !deskDialogs().ask(this, kQuestion, "Не определен собственный объект. Записать ?")) {
        table.ownChanged = false;
        updateActions();
        return;
    }
    saveTable();
    table.ownChanged = false;
    updateActions();
}

// With no selection the search starts at row 0. For "Следующий" it starts one row past the current
// one in the chosen direction: from row 5 going up it starts at 4. While typing it starts at the
// current row.
bool TFm44trCfg::search(bool fromNext) {
    const int current = sgAbo->selectionModel()->hasSelection() ? sgAbo->currentRow() : 0;
    const bool down = rgDirection->checkedId() == 0;
    const int from = fromNext ? current + (down ? 1 : -1) : current;
    const int found = table.search(static_cast<SearchField>(rgSearchField->checkedId()), ss(EdSearch->text()), from, down);
    if (found >= 0) selectRow(found);
    return found >= 0;
}

void TFm44trCfg::BtnNextClick() {
    if (!search(true)) deskDialogs().inform(this, QApplication::applicationDisplayName(), "Искомая строка не найдена");
}

// When the program is quitting, every question is skipped. The loop asks about the list first
// (step 0) and then about the own object (step 1). Cancel keeps the dialog open, No moves on
// without writing, and Yes writes the whole table through saveTable.
bool TFm44trCfg::canClose() {
    if (TFmOpDesk::quitRequested) return true;
    const std::string dup = duplicateNamesText(table.list);
    if (!dup.empty() && !deskDialogs().ask(this, kQuestion, qs(dup + ". Выйти ?"))) return false;
    for (int step = 0; step < 2; ++step) {
        const bool marked = step == 0 ? table.listChanged : table.ownChanged;
        if (!marked) continue;
        const int answer = deskDialogs().askYesNoCancel(
            this, kQuestion, step == 0 ? "Список абонентов изменен. Записать ?" : "Собственный объект изменен. Записать ?");
        if (answer == QMessageBox::Cancel) return false;
        if (answer == QMessageBox::Yes) saveTable();
    }
    return true;
}

// Edits still unsaved are dropped so the working table matches what was last written. When the
// program is not quitting, the result of table.routeCheck is shown if it is not empty.
void TFm44trCfg::afterClose() {
    if (table.listChanged || table.ownChanged) {
        table.dropEdits();
        table.listChanged = table.ownChanged = false;
    }
    if (TFmOpDesk::quitRequested) return;
    const auto [caption, text] = table.routeCheck();
    if (!text.empty()) deskDialogs().inform(this, qs(caption), qs(text));
}

// The form's state goes to the settings file only after canClose has allowed the close.
void TFm44trCfg::reject() {
    if (!canClose()) return;
    afterClose();
    saveForm(deskIniFile(), this);
    QDialog::reject();
}

// With no dialog open and no unsaved edits, the table is simply reopened. Otherwise the objects on
// disk are taken one by one, and only those whose ID is not already in the working list are added;
// the rest are discarded when item goes out of scope.
void TFm44trCfg::objectsReconfigured() {
    const o_TrobLocal* o = selected();
    const int32_t id = o ? o->ID : 0;
    if (!busy_ && !table.listChanged && !table.ownChanged) {
        table.open();
    } else {
        // Edits are under way (and a dialog may hold one of the objects): only the objects
        // that are new on disk join the working list.
        o_trobList disk;
        disk.loadAll(false);
        while (disk.count() > 0) {
            std::unique_ptr<o_io> item = disk.takeAt(0);
            if (table.list.indexOfID(item->ID) < 0) table.list.add(std::move(item));
        }
        if (busy_) return;  // the dialog's caller refills the grid
    }
    fillGrid(id);
}

// Enter, Insert and Delete run edit, add and delete, and are consumed so the grid does not also
// act on them. A double click in the memo toggles showIDs and refills the grid, keeping the
// selected object.
bool TFm44trCfg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == sgAbo && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent*>(event)->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter: ActEditExecute(); return true;
            case Qt::Key_Insert: ActAddExecute(); return true;
            case Qt::Key_Delete: ActDelMainExecute(); return true;
            default: break;
        }
    }
    if (watched == MemoInfo->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        table.showIDs = !table.showIDs;
        const o_TrobLocal* o = selected();
        fillGrid(o ? o->ID : 0);
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
