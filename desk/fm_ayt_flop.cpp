// The removable media register window and its registration dialog.
#include "fm_ayt_flop.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include "desk_seams.h"
#include "error_texts.h"
#include "event_journal.h"

namespace {
// A field can grow to 257 characters, because keys are dropped only once the text is already
// longer than this.
constexpr int kMaxFieldChars = 256;
}

// ---------------------------------------------------------------- registration dialog

Tfr_addListFlop::Tfr_addListFlop(QWidget* parent) : QDialog(parent) {
    setObjectName("fr_addListFlop");
    setWindowTitle("Регистрация съемного носителя");
    auto* lay = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    edOwner = new QLineEdit(this);
    edOwner->setObjectName("edOwner");
    cbRank = new QComboBox(this);
    cbRank->setObjectName("cbRank");
    // The combo index is the rank stored in the record.
    for (int i = 0; i < kRankCount; ++i) cbRank->addItem(qs(rankName(i)));
    edPosition = new QLineEdit(this);
    edPosition->setObjectName("edPosition");
    edDepartment = new QLineEdit(this);
    edDepartment->setObjectName("edDepartment");
    edNote = new QLineEdit(this);
    edNote->setObjectName("edNote");
    form->addRow("ФИО владельца", edOwner);
    form->addRow("Звание", cbRank);
    form->addRow("Должность", edPosition);
    form->addRow("Отдел", edDepartment);
    form->addRow("Примечание", edNote);
    lay->addLayout(form);
    // The dialog filters the key presses of the four text fields; the rank combo is not filtered.
    for (QLineEdit* e : {edOwner, edPosition, edDepartment, edNote}) e->installEventFilter(this);
    auto* buttons = new QHBoxLayout;
    bt_ok = new QPushButton("Принять", this);
    bt_cancel = new QPushButton("Отмена", this);
    buttons->addStretch();
    buttons->addWidget(bt_ok);
    buttons->addWidget(bt_cancel);
    lay->addLayout(buttons);
    connect(bt_ok, &QPushButton::clicked, this, &Tfr_addListFlop::bt_okClick);
    connect(bt_cancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(420, 220);
}

void Tfr_addListFlop::clearFields() {
    for (QLineEdit* e : {edOwner, edPosition, edDepartment, edNote}) e->clear();
    cbRank->setCurrentIndex(0);
    // -1 means no record was written in this dialog.
    written_ = -1;
}

bool Tfr_addListFlop::eventFilter(QObject* watched, QEvent* event) {
    // A key typed into a field already longer than 256 characters is dropped.
    if (event->type() == QEvent::KeyPress) {
        auto* edit = qobject_cast<QLineEdit*>(watched);
        auto* key = static_cast<QKeyEvent*>(event);
        // Keys without printable text, such as Backspace, Delete or the arrows, still pass, so a
        // long field can be shortened.
        if (edit != nullptr && edit->text().size() > kMaxFieldChars && !key->text().isEmpty() &&
            key->text().at(0).isPrint())
            return true;
    }
    return QDialog::eventFilter(watched, event);
}

void Tfr_addListFlop::bt_okClick() {
    const std::string owner = ss(edOwner->text().trimmed());
    // The owner is trimmed, so a name of spaces alone is refused.
    if (owner.empty()) {
        deskDialogs().inform(this, "Регистрация съемного носителя", "Ошибка! Не указан владелец.");
        return;
    }
    // The medium is asked again: it may have been changed while the dialog was open.
    std::vector<RemovableDrive> drives;
    std::string err;
    // Errors are kept in err for the message below; the drive list is searched in any case.
    driveSource().removableDrives(drives, err);
    const RemovableDrive* found = nullptr;
    for (const RemovableDrive& d : drives)
        if (d.mountPoint == drive_ && d.hasSerial) found = &d;
    if (found == nullptr) {
        // The message shows the source's error, or kNoRemovableMedia when it reported none.
        deskDialogs().inform(this, "Регистрация съемного носителя",
                             "no flop or flop not read\r" + qs(err.empty() ? kNoRemovableMedia : err));
        return;
    }
    FlopRecord r;
    r.serial = found->serial;
    r.owner = owner;
    // currentIndex is -1 for an empty combo, which is stored as rank 0.
    r.rank = static_cast<uint8_t>(std::max(0, cbRank->currentIndex()));
    r.position = ss(edPosition->text());
    r.department = ss(edDepartment->text());
    r.note = ss(edNote->text());
    const std::string path = mediaRegisterFile();
    // When the append fails nothing is journalled and the dialog stays open.
    if (!appendMediaRecord(path, r, err)) {
        deskDialogs().inform(this, "Ошибка", qs(err));
        return;
    }
    std::vector<FlopRecord> records;
    readMediaRegister(path, records, err);
    // The register is read back so that the index of its last record can reach the window through
    // written(); the window then selects that row.
    written_ = static_cast<int>(records.size()) - 1;
    logWithJournal("", 1, "Зарегистрирован съемный носитель. Владелец " + owner, true);
    accept();
}

// ---------------------------------------------------------------- register window

TFm_aytFlop::TFm_aytFlop(QWidget* parent) : QWidget(parent) {
    setObjectName("Fm_aytFlop");
    setWindowTitle("Учет съемных носителей");
    auto* lay = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel("Съемный носитель: ", this));
    cb_gmd = new QComboBox(this);
    cb_gmd->setObjectName("cb_gmd");
    cb_gmd->setMinimumWidth(260);
    top->addWidget(cb_gmd);
    lState = new QLabel(this);
    lState->setObjectName("lState");
    lState->setAutoFillBackground(true);
    top->addWidget(lState);
    sbt_renew = new QPushButton("Обновить", this);
    sbt_renew->setObjectName("sbt_renew");
    top->addWidget(sbt_renew);
    top->addStretch();
    lay->addLayout(top);
    sg1 = new QTableWidget(0, 5, this);
    sg1->setObjectName("sg1");
    sg1->setHorizontalHeaderLabels({"Владелец", "Звание", "Должность", "Отдел", "Примечание"});
    sg1->verticalHeader()->hide();
    sg1->setSelectionBehavior(QAbstractItemView::SelectRows);
    sg1->setSelectionMode(QAbstractItemView::SingleSelection);
    sg1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lay->addWidget(sg1, 1);
    // Resize events of the grid refit its columns.
    sg1->installEventFilter(this);
    auto* buttons = new QHBoxLayout;
    bt_add = new QPushButton("Регистрировать", this);
    bt_add->setObjectName("bt_add");
    bt_del = new QPushButton("Удалить", this);
    bt_del->setObjectName("bt_del");
    buttons->addWidget(bt_add);
    buttons->addWidget(bt_del);
    buttons->addStretch();
    lay->addLayout(buttons);
    connect(sbt_renew, &QPushButton::clicked, this, &TFm_aytFlop::sbt_renewClick);
    // activated fires only on a user's choice, not on setCurrentIndex, so sbt_renewClick leaves
    // the state label empty rather than filled.
    connect(cb_gmd, QOverload<int>::of(&QComboBox::activated), this, &TFm_aytFlop::cb_gmdClick);
    connect(bt_add, &QPushButton::clicked, this, &TFm_aytFlop::bt_addClick);
    connect(bt_del, &QPushButton::clicked, this, &TFm_aytFlop::bt_delClick);
    // The drive list comes first, then the register, so the window opens filled.
    sbt_renewClick();
    showRegister();
}

bool TFm_aytFlop::eventFilter(QObject* watched, QEvent* event) {
    if (watched == sg1 && event->type() == QEvent::Resize) fitColumns();
    return QWidget::eventFilter(watched, event);
}

void TFm_aytFlop::fitColumns() {
    // The width inside the frame, minus the vertical scroll bar when it is visible.
    const int w = sg1->contentsRect().width() -
                  (sg1->verticalScrollBar()->isVisible() ? sg1->verticalScrollBar()->width() : 0);
    const int twelfths[5] = {3, 3, 2, 2, 2};
    // Shares of 3, 3, 2, 2 and 2 twelfths add up to the full width: 600 pixels gives 150, 150,
    // 100, 100 and 100. Integer division may leave a few pixels unused.
    for (int c = 0; c < 5; ++c) sg1->setColumnWidth(c, w * twelfths[c] / 12);
}

void TFm_aytFlop::sbt_renewClick() {
    std::string err;
    // The combo is refilled from the new list even when an error was reported.
    entries_ = ListRemovableDrives(err);
    if (!err.empty()) deskDialogs().inform(this, "Ошибка", qs(err));
    cb_gmd->clear();
    for (const DriveEntry& e : entries_) cb_gmd->addItem(qs(e.text));
    // The first drive becomes the current one, or none when the list is empty.
    drive_ = entries_.empty() ? std::string() : entries_.front().drive.mountPoint;
    if (!entries_.empty()) cb_gmd->setCurrentIndex(0);
    lState->clear();
    // Resets the label's colours to the window's, which undoes the red of an unregistered medium.
    lState->setPalette(palette());
}

void TFm_aytFlop::cb_gmdClick(int index) {
    if (index < 0 || index >= static_cast<int>(entries_.size())) return;
    const DriveEntry& e = entries_[index];
    drive_ = e.drive.mountPoint;
    QPalette p = palette();
    // A register index of 0 or more means the medium is registered; otherwise the label turns red
    // with yellow text.
    if (e.registerIndex >= 0) {
        lState->setText("зарегистрирован");
    } else {
        lState->setText("незарегистрирован");
        p.setColor(QPalette::Window, QColor("red"));
        p.setColor(QPalette::WindowText, QColor("yellow"));
    }
    lState->setPalette(p);
}

void TFm_aytFlop::showRegister(int selectIndex) {
    std::string err;
    // Read errors are not shown; records_ holds whatever the read left there.
    readMediaRegister(mediaRegisterFile(), records_, err);
    // One spare empty row after the records.
    sg1->setRowCount(static_cast<int>(records_.size()) + 1);
    // The loop runs to records_.size() inclusive, so the spare row also gets empty items.
    for (int r = 0; r <= static_cast<int>(records_.size()); ++r) {
        QString cells[5];
        if (r < static_cast<int>(records_.size())) {
            const FlopRecord& f = records_[r];
            cells[0] = qs(f.owner);
            cells[1] = qs(rankName(f.rank));
            cells[2] = qs(f.position);
            cells[3] = qs(f.department);
            cells[4] = qs(f.note);
        }
        for (int c = 0; c < 5; ++c) sg1->setItem(r, c, new QTableWidgetItem(cells[c]));
    }
    // An index outside the records selects nothing, so the spare row is never selected here.
    if (selectIndex >= 0 && selectIndex < static_cast<int>(records_.size())) sg1->selectRow(selectIndex);
    // bt_del is enabled only while records exist.
    bt_del->setEnabled(!records_.empty());
}

void TFm_aytFlop::bt_addClick() {
    Tfr_addListFlop dialog(this);
    dialog.clearFields();
    // Without a current drive nothing happens.
    if (drive_.empty()) return;
    MediumCheck c = CheckMedium(drive_);
    // Result 0 means the medium could not be checked. CheckMedium's text is shown under the
    // application's display name, or under a fixed caption when that name is empty.
    if (c.result == 0) {
        deskDialogs().inform(this, qApp->applicationDisplayName().isEmpty() ? "Ларет"
                                                                            : qApp->applicationDisplayName(),
                             qs(c.errorText));
        lState->clear();
        return;
    }
    // Result 1 means the medium is already registered, and its record is selected.
    if (c.result == 1) {
        logWithJournal("", 1, "Опознан съемный носитель (Владелец: " + c.owner + ").", true);
        deskDialogs().inform(this, "Учет съемных носителей",
                             "Этот носитель уже зарегистрирован!\rЕго владелец " + qs(c.owner));
        lState->setText("зарегистрирован");
        showRegister(c.index);
        // sbt_renewClick clears the state label, so its text is set again after the call.
        sbt_renewClick();
        lState->setText("зарегистрирован");
        return;
    }
    // For any other result, the dialog registers the medium in the current drive.
    dialog.setDrive(drive_);
    if (deskDialogs().execDialog(&dialog) == QDialog::Accepted) {
        // Selects the newly written record. entries_ is listed again so that a later cb_gmdClick
        // sees the registration.
        showRegister(dialog.written());
        std::string err;
        entries_ = ListRemovableDrives(err);
    }
    // The label is cleared whether the dialog was accepted or cancelled.
    lState->clear();
}

void TFm_aytFlop::bt_delClick() {
    const int row = sg1->currentRow();
    // The spare row, or no selection at all, falls outside records_ and deletes nothing.
    if (row < 0 || row >= static_cast<int>(records_.size())) return;
    const std::string owner = records_[row].owner;
    if (!deskDialogs().ask(this, "Учет съемных носителей",
                           "Удалить регистрацию этого носителя?\r(Владелец: " + qs(owner) + ")"))
        return;
    // The deletion is journalled before it is attempted.
    logWithJournal("", 1, "Удаление регистрации съемного носителя (Владелец: " + owner + ").", true);
    std::string err;
    // The rows of sg1 follow records_ in order, so the row number is the record index passed to
    // deleteMediaRecord.
    if (!deleteMediaRecord(mediaRegisterFile(), row, err))
        deskDialogs().inform(this, "Ошибка", qs(err));
    // The register and the drive list are both refreshed, even when the deletion failed.
    showRegister();
    sbt_renewClick();
}
