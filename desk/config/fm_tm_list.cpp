// The access schedule editor and the interval dialog.
#include "fm_tm_list.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

#include "date_time.h"
#include "desk_seams.h"

namespace {

// Times of day are kept as TDateTime fractions of a day; for example 18:00:00 is 64800 / 86400 =
// 0.75.
constexpr double kSecondsPerDay = 86400.0;
const TDateTime kEndOfDay = 86340.0 / kSecondsPerDay;  // 23:59
// These are shared by every schedule dialog. Each accepted "Добавить" stores its interval here, so
// the next add offers the same times until resetOfferedInterval restores 00:00 to 23:59.
TDateTime offeredFrom = 0, offeredTill = kEndOfDay;

// The whole days are dropped and the fraction is rounded to the nearest second. The % 86400 folds
// a fraction that rounds up to a full day back to 00:00. For example, 2.75 gives frac 0.75, which
// is 64800 s, or 18:00:00.
QTime toTime(TDateTime t) {
    const double frac = t - static_cast<int64_t>(t);
    return QTime(0, 0).addSecs(static_cast<int>(frac * kSecondsPerDay + 0.5) % 86400);
}
// Seconds are kept, so 23:59:59 gives 86399/86400, and 18:00:00 gives 0.75.
TDateTime fromTime(QTime t) { return QTime(0, 0).secsTo(t) / kSecondsPerDay; }

}  // namespace

void resetOfferedInterval() {
    offeredFrom = 0;
    offeredTill = kEndOfDay;
}

TFm_edTmAbo1::TFm_edTmAbo1(TDateTime from, TDateTime till, bool dedicated, bool offerDedicated, QWidget* parent)
    : QDialog(parent) {
    setObjectName("Fm_edTmAbo1");
    setWindowTitle("Выбор интервала времени");
    auto* v = new QVBoxLayout(this);
    auto* h = new QHBoxLayout;
    tmFrom = new QTimeEdit(toTime(from), this);
    tmTill = new QTimeEdit(toTime(till), this);
    for (QTimeEdit* t : {tmFrom, tmTill}) t->setDisplayFormat("HH:mm:ss");
    h->addWidget(new QLabel("Начало", this));
    h->addWidget(tmFrom);
    h->addWidget(new QLabel("Завершение", this));
    h->addWidget(tmTill);
    v->addLayout(h);
    cbDedicated = new QCheckBox("Выделенная линия", this);
    cbDedicated->setVisible(offerDedicated);
    // The box can be checked only when it is offered, so a hidden box never brings a dedicated
    // flag back.
    cbDedicated->setChecked(offerDedicated && dedicated);
    v->addWidget(cbDedicated);
    // A checked box fixes the interval to the whole day, 00:00:00 to 23:59:59, and locks both
    // editors. Unchecking unlocks them but leaves those times in place.
    auto apply = [this](bool on) {
        tmFrom->setEnabled(!on);
        tmTill->setEnabled(!on);
        if (on) {
            tmFrom->setTime(QTime(0, 0, 0));
            tmTill->setTime(QTime(23, 59, 59));
        }
    };
    // This runs once so the editors match the initial box state before the toggled connection
    // takes over.
    apply(cbDedicated->isChecked());
    connect(cbDedicated, &QCheckBox::toggled, this, apply);
    auto* b = new QHBoxLayout;
    BtnOK = new QPushButton("Принять", this);
    BtnCancel = new QPushButton("Отмена", this);
    b->addStretch();
    b->addWidget(BtnOK);
    b->addWidget(BtnCancel);
    v->addLayout(b);
    connect(BtnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool EditInterval(QWidget* parent, TDateTime& from, TDateTime& till, bool& dedicated, bool offerDedicated) {
    // Created for each use and released after it.
    TFm_edTmAbo1 dialog(from, till, dedicated, offerDedicated, parent);
    // On rejection from, till and dedicated are left as they came in.
    if (deskDialogs().execDialog(&dialog) != QDialog::Accepted) return false;
    from = fromTime(dialog.tmFrom->time());
    till = fromTime(dialog.tmTill->time());
    // The returned dedicated is false whenever the box was not offered, even if it was true on
    // entry.
    dedicated = offerDedicated && dialog.cbDedicated->isChecked();
    return true;
}

TFmTmList::TFmTmList(const std::string& name, const o_tm2List& schedule, QWidget* parent) : QDialog(parent) {
    setObjectName("FmTmList");
    setWindowTitle(qs("Расписание доступа к абоненту " + name));
    // The dialog works on this copy. The caller's schedule changes only in EditSchedule, and only
    // after acceptance.
    copy.copyFrom(schedule);
    auto* v = new QVBoxLayout(this);
    Grid = new QTableWidget(0, 3, this);
    Grid->setObjectName("Grid");
    Grid->setHorizontalHeaderLabels({"Начало", "Завершение", "Примечание"});
    for (int c = 0; c < 3; ++c) Grid->setColumnWidth(c, 100);
    Grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    Grid->setSelectionMode(QAbstractItemView::SingleSelection);
    // Cells are never edited in place. Enter, a double-click or "Изменить" opens the interval
    // dialog instead.
    Grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Grid->verticalHeader()->hide();
    v->addWidget(Grid);
    auto* h = new QHBoxLayout;
    BtnEdit = new QPushButton("Изменить", this);
    BtnAdd = new QPushButton("Добавить", this);
    BtnDel = new QPushButton("Удалить", this);
    BtnOK = new QPushButton("Принять", this);
    BtnCancel = new QPushButton("Отмена", this);
    for (QPushButton* b : {BtnEdit, BtnAdd, BtnDel}) h->addWidget(b);
    h->addStretch();
    h->addWidget(BtnOK);
    h->addWidget(BtnCancel);
    v->addLayout(h);
    connect(BtnEdit, &QPushButton::clicked, this, &TFmTmList::ActEditExecute);
    connect(BtnAdd, &QPushButton::clicked, this, &TFmTmList::ActAddExecute);
    connect(BtnDel, &QPushButton::clicked, this, &TFmTmList::ActDelExecute);
    connect(Grid, &QTableWidget::cellDoubleClicked, this, &TFmTmList::ActEditExecute);
    connect(BtnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(360, 260);
    fill(nullptr);
}

o_tmCallEl* TFmTmList::elementAt(int row) const {
    // Rows out of range, including -1 when there is no current row, give nullptr.
    return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row] : nullptr;
}

// Rebuilds rows_ and the grid from copy. The elements are ordered by getName with a stable sort,
// so equal names keep their list order. rows_[r] is the element shown in grid row r, which
// elementAt relies on. If select is among them, its row is selected.
void TFmTmList::fill(const o_tmCallEl* select) {
    rows_.clear();
    std::vector<std::pair<std::string, o_tmCallEl*>> keyed;
    for (int i = 0; i < copy.count(); ++i) {
        // Items that are not o_tmCallEl are skipped and get no row.
        if (auto* el = dynamic_cast<o_tmCallEl*>(copy.item(i))) keyed.emplace_back(el->getName(), el);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
    Grid->setRowCount(static_cast<int>(keyed.size()));
    for (size_t r = 0; r < keyed.size(); ++r) {
        o_tmCallEl* el = keyed[r].second;
        rows_.push_back(el);
        const int row = static_cast<int>(r);
        Grid->setItem(row, 0, new QTableWidgetItem(qs(timeText("h", el->tmFrom))));
        Grid->setItem(row, 1, new QTableWidgetItem(qs(timeText("h", el->tmTill))));
        Grid->setItem(row, 2, new QTableWidgetItem(el->dedicated ? "выделенная линия" : ""));
        if (el == select) Grid->selectRow(row);
    }
}

void TFmTmList::ActEditExecute() {
    const int row = Grid->currentRow();
    // With no selection, "Изменить" behaves like "Добавить".
    o_tmCallEl* el = Grid->selectionModel()->hasSelection() ? elementAt(row) : nullptr;
    if (!el) {
        ActAddExecute();
        return;
    }
    // A dedicated element is edited only in the first row, where the box is offered.
    if (el->dedicated && row != 0) return;
    TDateTime from = el->tmFrom, till = el->tmTill;
    bool dedicated = el->dedicated;
    // The box is offered only for row 0; for any other row EditInterval returns dedicated as
    // false.
    if (!EditInterval(this, from, till, dedicated, row == 0)) return;
    el->tmFrom = from;
    el->tmTill = till;
    el->dedicated = dedicated;
    // fill re-sorts by name and selects the edited element again.
    fill(el);
}

void TFmTmList::ActAddExecute() {
    TDateTime from = offeredFrom, till = offeredTill;
    bool dedicated = false;
    // The box is offered unless the first grid row already holds a dedicated element; with an
    // empty copy it is always offered.
    const bool offer = copy.count() == 0 || rows_.empty() || !rows_.front()->dedicated;
    if (!EditInterval(this, from, till, dedicated, offer)) return;
    // These are remembered only on acceptance, so a cancelled add keeps the previous offer.
    offeredFrom = from;
    offeredTill = till;
    auto el = std::make_unique<o_tmCallEl>();
    el->ID = copy.maxIDPlus1();
    el->tmFrom = from;
    el->tmTill = till;
    el->dedicated = dedicated;
    // The pointer is taken before the move so that fill can select the new element afterwards.
    o_tmCallEl* added = el.get();
    if (dedicated) {
        // First in the list: the rest follow it again.
        std::vector<std::unique_ptr<o_io>> rest;
        while (copy.count() > 0) rest.push_back(copy.takeAt(0));
        copy.addAsIs(std::move(el));
        for (auto& r : rest) copy.addAsIs(std::move(r));
    } else {
        // A non-dedicated element is appended; the grid order still comes from fill's name sort.
        copy.addAsIs(std::move(el));
    }
    fill(added);
}

void TFmTmList::ActDelExecute() {
    o_tmCallEl* el = Grid->selectionModel()->hasSelection() ? elementAt(Grid->currentRow()) : nullptr;
    if (!el) return;
    if (!deskDialogs().ask(this, "Запрос подтверждения",
                           qs("Вы действительно хотите удалить интервал " + el->getName())))
        return;
    // The element is found by pointer identity, because rows_ holds pointers into copy. fill then
    // rebuilds rows_, which drops the pointer to the removed element.
    for (int i = 0; i < copy.count(); ++i) {
        if (copy.item(i) == el) {
            copy.deleteAt(i);
            break;
        }
    }
    fill(nullptr);
}

void TFmTmList::keyPressEvent(QKeyEvent* event) {
    // Return/Enter, Insert and Delete mirror the three buttons. These keys are handled here and
    // not passed on to QDialog.
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: ActEditExecute(); return;
        case Qt::Key_Insert: ActAddExecute(); return;
        case Qt::Key_Delete: ActDelExecute(); return;
        default: QDialog::keyPressEvent(event);
    }
}

bool EditSchedule(QWidget* parent, const std::string& name, o_tm2List& schedule) {
    TFmTmList dialog(name, schedule, parent);
    // On cancel the schedule is untouched; on acceptance it is emptied and then filled from the
    // dialog's copy.
    if (deskDialogs().execDialog(&dialog) != QDialog::Accepted) return false;
    schedule.clear();
    schedule.copyFrom(dialog.copy);
    return true;
}
