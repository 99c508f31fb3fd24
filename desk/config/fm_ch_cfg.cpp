// The channel table and its dialogs.
#include "fm_ch_cfg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <algorithm>

#include "desk_seams.h"
#include "desk_settings.h"
#include "form_state.h"
#include "diag_log.h"
#include "fm_44tr_cfg.h"
#include "fm_op_desk.h"
#include "text.h"

namespace {

// TDateTime holds days, so its fraction of a day times this constant gives seconds since midnight.
constexpr double kSecondsPerDay = 86400.0;
const char* const kQuestion = "Запрос подтверждения";
// The single program-wide channel list. deskChannelTable creates it and forgetDeskChannelTable
// drops it.
std::unique_ptr<ChannelTable> programTable;

// Drops the whole days and rounds the rest to a second. For example, 2.75 leaves 0.75, which gives
// 64800 s, which is 18:00:00. The modulo turns a fraction that rounds up to 86400 s back into
// 00:00:00.
QTime toTime(TDateTime t) {
    const double frac = t - static_cast<int64_t>(t);
    return QTime(0, 0).addSecs(static_cast<int>(frac * kSecondsPerDay + 0.5) % 86400);
}
// Gives only a fraction of a day with no date part. For example, 06:00:00 is 21600 s, and 21600 /
// 86400 = 0.25.
TDateTime fromTime(QTime t) { return QTime(0, 0).secsTo(t) / kSecondsPerDay; }

// Auto-default is off, so a focused button does not become the default and catch Enter pressed
// elsewhere in the dialog.
QPushButton* button(QWidget* parent, const char* name, const char* text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setAutoDefault(false);
    return b;
}

}  // namespace

// The table is built and read only on the first call. A failed read is logged and the object is
// still kept and returned. The warning text is not used here.
ChannelTable& deskChannelTable() {
    if (!programTable) {
        programTable = std::make_unique<ChannelTable>();
        std::string err, warning;
        if (!programTable->load(err, warning)) logLine("", "список каналов не прочитан: " + err, 2);
    }
    return *programTable;
}

// The next deskChannelTable call builds a new table and reads it from disk again.
void forgetDeskChannelTable() { programTable.reset(); }

// ---------------------------------------------------------------- the table

TFmChCfg::TFmChCfg(QWidget* parent) : QDialog(parent), table(deskChannelTable()) {
    setObjectName("FmChCfg");
    setWindowTitle("Настройка каналов");
    setProperty("helpContext", 51);
    auto* v = new QVBoxLayout(this);
    // The four columns match the four texts from rowTexts that fill writes per row.
    sg = new QTableWidget(0, 4, this);
    sg->setObjectName("sg");
    sg->setHorizontalHeaderLabels({"Порт", "Тип", "Набор", "Расписание"});
    // These widths also act as the minimum widths that fill keeps for the first three columns.
    const int widths[] = {40, 90, 70, 150};
    for (int c = 0; c < 4; ++c) sg->setColumnWidth(c, widths[c]);
    sg->horizontalHeader()->setStretchLastSection(true);
    sg->setSelectionBehavior(QAbstractItemView::SelectRows);
    sg->setSelectionMode(QAbstractItemView::SingleSelection);
    sg->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sg->verticalHeader()->hide();
    sg->verticalHeader()->setDefaultSectionSize(20);
    // Lets eventFilter turn Enter, Insert and Delete on the grid into edit, create and delete.
    sg->installEventFilter(this);
    v->addWidget(sg, 1);
    auto* h = new QHBoxLayout;
    BtnNew = button(this, "BtnNew", "Создать");
    BtnEdit = button(this, "BtnEdit", "Изменить");
    BtnDel = button(this, "BtnDel", "Удалить");
    BtnReLoad = button(this, "BtnReLoad", "Восстановить");
    BtnSave = button(this, "BtnSave", "Сохранить");
    BtnClose = button(this, "BtnClose", "Закрыть");
    lChanged = new QLabel("Изменено", this);
    lChanged->setStyleSheet("color: red");
    // lChanged sits among the buttons, and updateActions shows it only while the list has unsaved
    // changes.
    for (QWidget* w : std::initializer_list<QWidget*>{BtnNew, BtnEdit, BtnDel, BtnReLoad, BtnSave, lChanged}) h->addWidget(w);
    h->addStretch();
    h->addWidget(BtnClose);
    v->addLayout(h);
    resize(520, 320);
    connect(BtnNew, &QPushButton::clicked, this, &TFmChCfg::ActNewExecute);
    connect(BtnEdit, &QPushButton::clicked, this, &TFmChCfg::ActEditExecute);
    connect(BtnDel, &QPushButton::clicked, this, &TFmChCfg::ActDelExecute);
    connect(BtnReLoad, &QPushButton::clicked, this, &TFmChCfg::ActReLoadExecute);
    connect(BtnSave, &QPushButton::clicked, this, &TFmChCfg::ActSaveExecute);
    connect(BtnClose, &QPushButton::clicked, this, &TFmChCfg::reject);
    connect(sg, &QTableWidget::cellDoubleClicked, this, &TFmChCfg::ActEditExecute);
    // The window shows the program-wide list as it is now, including edits left unsaved from an
    // earlier opening.
    fill();
}

void TFmChCfg::selectRow(int row) {
    // Out-of-range rows are ignored. This includes -1, which fill passes for an empty table.
    if (row >= 0 && row < sg->rowCount()) sg->selectRow(row);
}

void TFmChCfg::fill(int select) {
    // Sorting reorders the list itself, so a row number is only valid until the next fill. Callers
    // that must find a channel again compare pointers afterwards.
    table.sort();
    sg->clearContents();
    sg->setRowCount(table.rows());
    for (int r = 0; r < table.rows(); ++r) {
        const std::vector<std::string> texts = table.rowTexts(r);
        for (int c = 0; c < 4; ++c) sg->setItem(r, c, new QTableWidgetItem(qs(texts[c])));
    }
    // Port and kind names stay readable in the platform's font.
    for (int c = 0; c < 3; ++c) {
        // Fits a column to its content but never below its given width. With a given width of 40,
        // content needing 60 gives 60, and content needing 30 gives 40 again.
        const int given = sg->columnWidth(c);
        sg->resizeColumnToContents(c);
        if (sg->columnWidth(c) < given) sg->setColumnWidth(c, given);
    }
    sg->clearSelection();
    // The clamp keeps the requested row in range. With 5 rows, select 7 marks row 4. With no rows
    // it gives -1, which selects nothing.
    selectRow(std::min(select, table.rows() - 1));
    updateActions();
}

void TFmChCfg::updateActions() {
    // Save and Restore make sense only for unsaved edits, so both follow the same flag as the red
    // label.
    BtnDel->setEnabled(table.rows() > 0);
    BtnSave->setEnabled(table.changed);
    BtnReLoad->setEnabled(table.changed);
    lChanged->setVisible(table.changed);
}

void TFmChCfg::ActNewExecute() {
    // The new channel stays owned by the unique_ptr until it is accepted. On cancel it is freed,
    // and the list never sees it.
    std::unique_ptr<o_chDescription> c = ChannelTable::newChannel();
    if (!EditChannel(this, *c, -1, table.list)) return;
    o_chDescription* added = c.get();
    table.list.add(std::move(c));
    table.changed = true;
    fill();
    // fill has sorted the list, so the row of the new channel is found by its pointer.
    for (int r = 0; r < table.rows(); ++r) {
        if (table.at(r) == added) selectRow(r);
    }
}

void TFmChCfg::ActEditExecute() {
    // The current row counts only while something is selected. Otherwise -1 is passed, and a null
    // channel turns editing into creating one.
    const int row = sg->selectionModel()->hasSelection() ? sg->currentRow() : -1;
    o_chDescription* c = table.at(row);
    if (!c) {
        ActNewExecute();
        return;
    }
    if (!EditChannel(this, *c, row, table.list)) return;
    table.changed = true;
    // fill(row) first keeps the old row marked. The loop then moves the selection to where sorting
    // placed the edited channel.
    fill(row);
    for (int r = 0; r < table.rows(); ++r) {
        if (table.at(r) == c) selectRow(r);
    }
}

void TFmChCfg::ActDelExecute() {
    const int row = sg->selectionModel()->hasSelection() ? sg->currentRow() : -1;
    o_chDescription* c = table.at(row);
    if (!c) return;
    if (!deskDialogs().ask(this, kQuestion, qs("Вы действительно хотите удалить канал " + portName(*c) + " ?"))) return;
    // After deleting, fill(row) selects the row that moved up into its place. If the last row was
    // deleted, the clamp in fill selects the new last row.
    table.list.deleteAt(row);
    table.changed = true;
    fill(row);
}

void TFmChCfg::ActReLoadExecute() {
    std::string err, warning;
    // The grid is refilled even after a failed read, so it always shows what the table holds now.
    if (!table.load(err, warning)) deskDialogs().inform(this, "Ошибка", qs(err));
    else if (!warning.empty()) deskDialogs().inform(this, "Предупреждение", qs(warning));
    fill();
}

bool TFmChCfg::ActSaveExecute() {
    // Duplicate ports only raise a question. Confirming it saves anyway, and declining returns
    // false without writing.
    if (hasDuplicatePorts(table.list) && !deskDialogs().ask(this, "Предупреждение", kDupPortsQuestion)) return false;
    std::string err;
    const bool ok = table.save(err);
    if (!ok) deskDialogs().inform(this, "Ошибка", qs(err));
    // The buttons and label are refreshed from the changed flag as the save left it, whether or
    // not it succeeded.
    updateActions();
    return ok;
}

void TFmChCfg::reject() {
    // When the program is quitting, the question is skipped. Answering No closes the window, and
    // the edits stay in the program-wide list until they are saved or restored.
    if (table.changed && !TFmOpDesk::quitRequested) {
        const int answer = deskDialogs().askYesNoCancel(this, kQuestion, "Список каналов изменен. Записать ?");
        if (answer == QMessageBox::Cancel) return;
        // A failed save asked from here does not keep the window open.
        if (answer == QMessageBox::Yes) ActSaveExecute();
    }
    // The form state goes to the desk ini file on every close that is not cancelled.
    saveForm(deskIniFile(), this);
    QDialog::reject();
}

bool TFmChCfg::eventFilter(QObject* watched, QEvent* event) {
    // A handled key returns true, so the grid does not also act on it. Other keys and other
    // objects go to the base class.
    if (watched == sg && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent*>(event)->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter: ActEditExecute(); return true;
            case Qt::Key_Insert: ActNewExecute(); return true;
            case Qt::Key_Delete: ActDelExecute(); return true;
            default: break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// ---------------------------------------------------------------- the channel dialog

TFm_ch1Edit::TFm_ch1Edit(const o_chDescription& channel, int index, const o_ioList& list, QWidget* parent)
    : QDialog(parent), edit(ChannelEdit::from(channel, index, list)), index_(index), list_(list) {
    setObjectName("Fm_ch1Edit");
    setWindowTitle("Свойства канала");
    auto* v = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    lPort = new QLabel("COM-порт", this);
    EdCom = new QLineEdit(this);
    EdCom->setObjectName("EdCom");
    // The port field accepts digits only.
    EdCom->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), EdCom));
    lInitStr = new QLabel("Строка инициализации", this);
    EdInitStr = new QLineEdit(this);
    EdInitStr->setObjectName("EdInitStr");
    left->addWidget(lPort);
    left->addWidget(EdCom);
    left->addWidget(lInitStr);
    left->addWidget(EdInitStr);
    rgUseTone = new QGroupBox("Тип набора", this);
    rgUseTone->setObjectName("rgUseTone");
    auto* tl = new QHBoxLayout(rgUseTone);
    dialing = new QButtonGroup(this);
    // Dial buttons get ids 0 for pulse and 1 for tone. The toneDial handler below depends on these
    // ids.
    int id = 0;
    for (const char* t : {"Импульсный", "Тоновый"}) {
        auto* rb = new QRadioButton(t, rgUseTone);
        dialing->addButton(rb, id++);
        tl->addWidget(rb);
    }
    dialing->button(edit.toneDial ? 1 : 0)->setChecked(true);
    left->addWidget(rgUseTone);
    left->addStretch();
    top->addLayout(left);
    RGchType = new QGroupBox("Тип канала", this);
    RGchType->setObjectName("RGchType");
    auto* kl = new QVBoxLayout(RGchType);
    kinds = new QButtonGroup(this);
    id = 0;
    // Ids are given in order 0 to 3, and the code uses a chChoice value directly as a button id.
    // The order of these captions must therefore match chChoice.
    for (const char* t : {"Коммутируемый", "Выделенный (AT)", "Выделенный", "TCP-канал"}) {
        auto* rb = new QRadioButton(t, RGchType);
        kinds->addButton(rb, id++);
        kl->addWidget(rb);
    }
    // The TCP kind is hidden unless it is offered for this channel. A channel that already is TCP
    // still shows it.
    kinds->button(chChoice::tcp)->setVisible(tcpOffered(list, index) || edit.choice == chChoice::tcp);
    kinds->button(edit.choice)->setChecked(true);
    top->addWidget(RGchType);
    v->addLayout(top);
    PnSchedule = new QGroupBox("Расписание", this);
    PnSchedule->setObjectName("PnSchedule");
    auto* sl = new QHBoxLayout(PnSchedule);
    LBrec1 = new QListWidget(PnSchedule);
    LBrec1->setObjectName("LBrec1");
    auto* sb = new QVBoxLayout;
    BtnRecEdit = button(PnSchedule, "BtnRecEdit", "Изменить");
    BtnRecAdd = button(PnSchedule, "BtnRecAdd", "Добавить");
    BtnRecDel = button(PnSchedule, "BtnRecDel", "Удалить");
    for (QPushButton* b : {BtnRecEdit, BtnRecAdd, BtnRecDel}) sb->addWidget(b);
    sb->addStretch();
    sl->addWidget(LBrec1);
    sl->addLayout(sb);
    v->addWidget(PnSchedule);
    auto* bl = new QHBoxLayout;
    BtnOK = button(this, "BtnOK", "Принять");
    BtnCancel = button(this, "BtnCancel", "Отмена");
    bl->addStretch();
    bl->addWidget(BtnOK);
    bl->addWidget(BtnCancel);
    v->addLayout(bl);

    // applyKind runs before the schedule list is filled. The signal connections come after both,
    // once the widgets hold the channel's values.
    applyKind();
    fillSchedule(nullptr);
    connect(kinds, &QButtonGroup::idClicked, this, &TFm_ch1Edit::chooseKind);
    // Only the working copy changes. The channel itself is written only by EditChannel on
    // acceptance.
    connect(dialing, &QButtonGroup::idClicked, this, [this](int id) { edit.toneDial = id == 1; });
    connect(BtnRecEdit, &QPushButton::clicked, this, &TFm_ch1Edit::recEdit);
    connect(BtnRecAdd, &QPushButton::clicked, this, &TFm_ch1Edit::recAdd);
    connect(BtnRecDel, &QPushButton::clicked, this, &TFm_ch1Edit::recDel);
    connect(LBrec1, &QListWidget::itemDoubleClicked, this, &TFm_ch1Edit::recEdit);
    connect(BtnOK, &QPushButton::clicked, this, &TFm_ch1Edit::BtnOKClick);
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

int TFm_ch1Edit::offeredKinds() const {
    int n = 0;
    // isVisibleTo is checked against the dialog, so the count is right even before the dialog is
    // shown. With TCP hidden it gives 3.
    for (QAbstractButton* b : kinds->buttons()) n += b->isVisibleTo(const_cast<TFm_ch1Edit*>(this)) ? 1 : 0;
    return n;
}

// The second field means the block size for TCP and the init string for other kinds. The two are
// stored in separate fields, so switching kinds keeps both texts.
void TFm_ch1Edit::takeTexts() {
    edit.portText = ss(EdCom->text());
    if (edit.choice == chChoice::tcp) edit.blockText = ss(EdInitStr->text());
    else edit.initstr = ss(EdInitStr->text());
}

void TFm_ch1Edit::chooseKind(int choice) {
    // The typed texts are saved before the switch, so switchTo and the refill from applyKind work
    // on what the user entered.
    takeTexts();
    edit.switchTo(choice);
    // When chooseKind is called directly rather than by a click, the matching radio button is
    // checked here.
    if (kinds->checkedId() != choice) kinds->button(choice)->setChecked(true);
    applyKind();
    fillSchedule(nullptr);
}

void TFm_ch1Edit::applyKind() {
    const bool tcp = edit.choice == chChoice::tcp;
    const bool dialUp = edit.choice == chChoice::dialUp;
    // Dial type and schedule apply only to dial-up. The init string field is disabled only for the
    // dedicated kind.
    rgUseTone->setEnabled(dialUp);
    PnSchedule->setEnabled(dialUp);
    EdInitStr->setEnabled(edit.choice != chChoice::dedicated);
    lPort->setText(tcp ? "TCP-порт" : "COM-порт");
    // A TCP port allows up to 5 digits, and a COM port up to 3.
    EdCom->setMaxLength(tcp ? 5 : 3);
    EdCom->setText(qs(edit.portText));
    lInitStr->setText(tcp ? "Максимальный размер блока" : "Строка инициализации");
    if (tcp) {
        EdInitStr->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), EdInitStr));
        EdInitStr->setMaxLength(5);
        EdInitStr->setText(qs(edit.blockText));
    } else {
        // Without a validator and with the 32767 length limit, which is the QLineEdit default, the
        // init string takes any text.
        EdInitStr->setValidator(nullptr);
        EdInitStr->setMaxLength(32767);
        EdInitStr->setText(qs(edit.initstr));
    }
}

void TFm_ch1Edit::fillSchedule(const o_io* select) {
    // recs_ maps list rows to intervals in sorted order. It is rebuilt on every change to the
    // schedule so that row numbers in the list stay valid.
    recs_.clear();
    std::vector<std::pair<std::string, o_chRec1*>> keyed;
    for (int i = 0; i < edit.schedule.count(); ++i) {
        if (auto* r = dynamic_cast<o_chRec1*>(edit.schedule.item(i))) {
            r->getName();
            keyed.emplace_back(r->caption(), r);
        }
    }
    // A stable sort keeps the schedule order among intervals with equal captions.
    std::stable_sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
    LBrec1->clear();
    for (auto& [name, r] : keyed) {
        recs_.push_back(r);
        LBrec1->addItem(qs(name));
        // The caller passes the interval it edited or added, so it stays selected after
        // re-sorting. nullptr leaves no row selected.
        if (r == select) LBrec1->setCurrentRow(LBrec1->count() - 1);
    }
    // Only Delete depends on the list being empty, because Edit falls back to adding.
    BtnRecDel->setEnabled(!recs_.empty());
}

void TFm_ch1Edit::recEdit() {
    const int row = LBrec1->currentRow();
    if (row < 0 || row >= static_cast<int>(recs_.size())) {
        recAdd();
        return;
    }
    // The flag is "not dial-up", so the interval dialog hides its modes for other kinds. After
    // acceptance the list is re-sorted and the same interval is reselected.
    if (EditChannelInterval(this, *recs_[row], edit.choice != chChoice::dialUp)) fillSchedule(recs_[row]);
}

void TFm_ch1Edit::recAdd() {
    auto r = std::make_unique<o_chRec1>();
    // The new interval is reset before the dialog shows it. On cancel the unique_ptr frees it.
    r->clear();
    if (!EditChannelInterval(this, *r, edit.choice != chChoice::dialUp)) return;
    o_chRec1* added = r.get();
    edit.schedule.add(std::move(r));
    fillSchedule(added);
}

void TFm_ch1Edit::recDel() {
    const int row = LBrec1->currentRow();
    if (row < 0 || row >= static_cast<int>(recs_.size())) return;
    o_chRec1* r = recs_[row];
    if (!deskDialogs().ask(this, kQuestion, qs("Вы действительно хотите удалить время " + r->caption() + " ?"))) return;
    // The interval is found by pointer because list order is the caption order, not the schedule
    // order.
    for (int i = 0; i < edit.schedule.count(); ++i) {
        if (edit.schedule.item(i) == r) {
            edit.schedule.deleteAt(i);
            break;
        }
    }
    fillSchedule(nullptr);
}

void TFm_ch1Edit::BtnOKClick() {
    // The texts are read in first, because otherwise only a kind switch saves them into the
    // working copy.
    takeTexts();
    int32_t block = 0;
    std::string message, field;
    if (!edit.check(index_, list_, acceptedPort, block, message, field)) {
        deskDialogs().inform(this, "Ошибка", qs(message));
        (field == "block" ? EdInitStr : EdCom)->setFocus();
        return;
    }
    accept();
}

bool EditChannel(QWidget* parent, o_chDescription& channel, int index, const o_ioList& list) {
    TFm_ch1Edit dialog(channel, index, list, parent);
    if (deskDialogs().execDialog(&dialog) != QDialog::Accepted) return false;
    // On acceptance, store writes the working copy and the port accepted by the check into the
    // channel. On cancel the channel is left as it was.
    dialog.edit.store(channel, dialog.acceptedPort);
    return true;
}

// ---------------------------------------------------------------- the working interval

TFmEditChRec1::TFmEditChRec1(const o_chRec1& element, bool channelIsNotDialUp, QWidget* parent) : QDialog(parent) {
    setObjectName("FmEditChRec1");
    setWindowTitle("Свойства подключения");
    auto* v = new QVBoxLayout(this);
    auto* h = new QHBoxLayout;
    tmFrom = new QTimeEdit(toTime(element.tmFrom), this);
    tmTill = new QTimeEdit(toTime(element.tmTill), this);
    for (QTimeEdit* t : {tmFrom, tmTill}) t->setDisplayFormat("HH:mm:ss");
    h->addWidget(new QLabel("Начало", this));
    h->addWidget(tmFrom);
    h->addWidget(new QLabel("Завершение", this));
    h->addWidget(tmTill);
    v->addLayout(h);
    RGMode = new QGroupBox("Вид активности", this);
    auto* ml = new QVBoxLayout(RGMode);
    modes = new QButtonGroup(this);
    // Button ids are the chMode values from off to both. This lets checkedId be stored directly as
    // the mode.
    for (int m = chMode::off; m <= chMode::both; ++m) {
        auto* rb = new QRadioButton(qs(modeEditorName(m)), RGMode);
        modes->addButton(rb, m);
        ml->addWidget(rb);
    }
    // A stored mode with no matching button leaves the group unchecked.
    if (QAbstractButton* b = modes->button(element.mode)) b->setChecked(true);
    v->addWidget(RGMode);
    RGMode->setVisible(!channelIsNotDialUp);
    auto* bl = new QHBoxLayout;
    BtnOK = button(this, "BtnOK", "Принять");
    BtnCancel = button(this, "BtnCancel", "Отмена");
    bl->addStretch();
    bl->addWidget(BtnOK);
    bl->addWidget(BtnCancel);
    v->addLayout(bl);
    connect(BtnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    adjustSize();  // smaller without the modes
}

bool EditChannelInterval(QWidget* parent, o_chRec1& element, bool channelIsNotDialUp) {
    TFmEditChRec1 dialog(element, channelIsNotDialUp, parent);
    if (deskDialogs().execDialog(&dialog) != QDialog::Accepted) return false;
    element.tmFrom = fromTime(dialog.tmFrom->time());
    element.tmTill = fromTime(dialog.tmTill->time());
    // The mode is written back only for dial-up and only when a button is checked. checkedId is -1
    // otherwise, and in that case the old mode is kept.
    if (!channelIsNotDialUp && dialog.modes->checkedId() >= 0) element.mode = static_cast<uint8_t>(dialog.modes->checkedId());
    return true;
}

// ---------------------------------------------------------------- registration

void registerConfigWindows() {
    // Factories are keyed by object name, and each call creates a new window.
    deskSeams().forms["Fm44trCfg"] = [](QWidget* parent) -> QWidget* { return new TFm44trCfg(parent); };
    deskSeams().forms["FmChCfg"] = [](QWidget* parent) -> QWidget* { return new TFmChCfg(parent); };
}
