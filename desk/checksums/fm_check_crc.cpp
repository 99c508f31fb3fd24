// The checksum register window.
#include "fm_check_crc.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>

#include "checksum_register.h"
#include "desk_seams.h"
#include "file_helpers.h"
#include "fm_msg_lists.h"
#include "message_saving.h"
#include "text.h"

namespace {

// The table is read-only and selects one whole row at a time. The starting widths of the first
// three columns are treated by showMonth as minimums, and the name column takes the rest of the
// width.
QTableWidget* registerGrid(QWidget* parent, const char* name) {
    auto* g = new QTableWidget(0, 4, parent);
    g->setObjectName(name);
    g->setHorizontalHeaderLabels({"Время", "Длина", "Контр.сумма", "Название"});
    const int widths[] = {100, 70, 70};
    for (int c = 0; c < 3; ++c) g->setColumnWidth(c, widths[c]);
    g->horizontalHeader()->setStretchLastSection(true);
    g->verticalHeader()->hide();
    g->setWordWrap(false);
    g->setEditTriggers(QAbstractItemView::NoEditTriggers);
    g->setSelectionBehavior(QAbstractItemView::SelectRows);
    g->setSelectionMode(QAbstractItemView::SingleSelection);
    return g;
}

// The month box keeps the month chosen before, by its file.
void fillMonths(QComboBox* box, const std::vector<RegisterMonth>& months) {
    // The chosen month is remembered by the file path stored as item data, not by its index,
    // because a refresh can add or delete months and shift the indices.
    const QString chosen = box->currentData().toString();
    // Blocking the signals stops each addItem from reloading a grid through cbOutChange or
    // cbHistChange. refresh shows both months itself once the boxes are filled.
    QSignalBlocker block(box);
    box->clear();
    for (const RegisterMonth& m : months) box->addItem(qs(m.text), qs(m.path));
    const int i = box->findData(chosen);
    // If the chosen file is gone, for example deleted by the scan as too old, the first and newest
    // month is chosen. An empty list leaves -1, and showMonth shows nothing for it.
    box->setCurrentIndex(i >= 0 ? i : (box->count() > 0 ? 0 : -1));
}

}  // namespace

TFm_CheckCRC::TFm_CheckCRC(QWidget* parent, WaitHost* host) : QWidget(parent), host_(host) {
    setObjectName("Fm_CheckCRC");
    setWindowTitle("Проверка контрольных сумм");
    setProperty("helpContext", 83);
    auto* v = new QVBoxLayout(this);
    auto* check = new QHBoxLayout;
    BtnCheck = new QPushButton("Проверяемый файл", this);
    BtnCheck->setObjectName("BtnCheck");
    lFile = new QLabel(this);
    lFile->setObjectName("lFile");
    lFile->setFrameShape(QFrame::Panel);
    lFile->setFrameShadow(QFrame::Sunken);
    lCRC = new QLabel(this);
    lCRC->setObjectName("lCRC");
    lCRC->setFrameShape(QFrame::Panel);
    lCRC->setFrameShadow(QFrame::Sunken);
    // The label is made wide enough for eight hex digits with a space on each side.
    lCRC->setMinimumWidth(lCRC->fontMetrics().horizontalAdvance(" DDDDDDDD ") + 8);
    check->addWidget(BtnCheck);
    check->addWidget(lFile, 1);
    check->addWidget(new QLabel("Контрольная сумма", this));
    check->addWidget(lCRC);
    v->addLayout(check);

    auto* grids = new QGridLayout;
    grids->addWidget(new QLabel("Выданные файлы за  ", this), 0, 0);
    cbOut = new QComboBox(this);
    cbOut->setObjectName("cbOut");
    grids->addWidget(cbOut, 0, 1);
    grids->addWidget(new QLabel("История проверок за  ", this), 0, 2);
    cbHist = new QComboBox(this);
    cbHist->setObjectName("cbHist");
    grids->addWidget(cbHist, 0, 3);
    sgOut = registerGrid(this, "sgOut");
    sgHist = registerGrid(this, "sgHist");
    grids->addWidget(sgOut, 1, 0, 1, 2);
    grids->addWidget(sgHist, 1, 2, 1, 2);
    grids->setColumnStretch(1, 1);
    grids->setColumnStretch(3, 1);
    v->addLayout(grids, 1);

    connect(BtnCheck, &QPushButton::clicked, this, &TFm_CheckCRC::BtnCheckClick);
    connect(cbOut, &QComboBox::currentIndexChanged, this, &TFm_CheckCRC::cbOutChange);
    connect(cbHist, &QComboBox::currentIndexChanged, this, &TFm_CheckCRC::cbHistChange);
    // Any record added anywhere in the process, including by checkFile, refreshes this window
    // through the listener. The destructor clears it, so the listener never calls a destroyed
    // window.
    setChecksumRegisterListener([this] { refresh(); });
    refresh();
}

TFm_CheckCRC::~TFm_CheckCRC() { setChecksumRegisterListener({}); }

void TFm_CheckCRC::refresh() {
    // The scan also deletes files that do not belong, so every refresh prunes the folder.
    const RegisterMonths months = scanChecksumRegister(nowDateTime());
    fillMonths(cbOut, months.issued);
    fillMonths(cbHist, months.checked);
    showMonth(cbOut, sgOut);
    showMonth(cbHist, sgHist);
}

void TFm_CheckCRC::showMonth(QComboBox* box, QTableWidget* grid) {
    // The rows are cleared before the early return, so a box with no month leaves an empty grid.
    grid->setRowCount(0);
    if (box->currentIndex() < 0) return;
    std::vector<ChecksumRow> rows;
    std::string err;
    if (!readChecksumFile(ss(box->currentData().toString()), rows, err)) {
        deskDialogs().inform(this, "Ошибка", qs(err));
        return;
    }
    grid->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < grid->rowCount(); ++r) {
        const ChecksumRow& row = rows[r];
        // A damaged row shows only kDamagedRecord, in the name column.
        QStringList cells = {"", "", "", kDamagedRecord};
        if (!row.damaged)
            cells = {qs(timeText("0", row.record.moment)), qs(decText(row.record.size)),
                     qs(hexText(row.record.crc, 8)), qs(row.record.name)};
        for (int c = 0; c < 4; ++c) grid->setItem(r, c, new QTableWidgetItem(cells[c]));
    }
    // The listed widths are the least; a wider font gets what its texts need.
    const int widths[] = {100, 70, 70};
    for (int c = 0; c < 3; ++c) {
        grid->resizeColumnToContents(c);
        // Each column is first sized to its contents, then kept at its listed minimum at least.
        grid->setColumnWidth(c, std::max(widths[c], grid->columnWidth(c)));
    }
    if (grid->rowCount() > 0) {
        // Records are appended, so the last row is the latest entry. It is selected and scrolled
        // into view.
        grid->selectRow(grid->rowCount() - 1);
        grid->scrollToBottom();
    }
}

void TFm_CheckCRC::cbOutChange(int) { showMonth(cbOut, sgOut); }
void TFm_CheckCRC::cbHistChange(int) { showMonth(cbHist, sgHist); }

void TFm_CheckCRC::BtnCheckClick() {
    const QString file = deskDialogs().chooseFile(this, "Проверяемый файл", {});
    if (!file.isEmpty()) checkFile(ss(file));
}

bool TFm_CheckCRC::checkFile(const std::string& path) {
    int64_t size = 0;
    std::string err;
    // The size rules come first, so empty, missing or oversized files never reach the CRC or the
    // register.
    if (!checkableFileSize(path, size, err)) {
        deskDialogs().inform(this, QApplication::applicationDisplayName(), qs(err));
        return false;
    }
    const std::string name = fileNameOf(path);
    lFile->setText(qs(" " + name + " "));
    lCRC->clear();
    // host_ is null when the parent is not a WaitHost, and then no progress is shown.
    if (host_ != nullptr)
        host_->BeginWait(qs("Подсчет контрольной суммы, " + sizeText(size)),
                         static_cast<int>(std::min<int64_t>(size, INT_MAX)));
    uint32_t crc = 0;
    const bool ok = fileCrc32(path, crc, [this](int64_t done, int64_t) {
        if (host_ != nullptr) host_->StepWait(static_cast<int>(std::min<int64_t>(done, INT_MAX)));
    });
    if (host_ != nullptr) host_->EndWait();
    if (!ok) {
        deskDialogs().inform(this, QApplication::applicationDisplayName(),
                             qs("Ошибка чтения файла \"" + path + "\""));
        return false;
    }
    lCRC->setText(qs(" " + hexText(crc, 8) + " "));
    // A failed entry is reported, but the result is still true, because the CRC was computed and
    // shown.
    if (!AddChecksumRecord(kChecksumChecked, size, crc, name, err))
        deskDialogs().inform(this, "Ошибка", qs(err));
    // This refresh also covers a failed entry. On success the listener has already refreshed the
    // window once.
    refresh();
    return true;
}

void registerChecksumWindow() {
    deskSeams().forms["Fm_CheckCRC"] = [](QWidget* parent) -> QWidget* {
        // dynamic_cast gives null when the parent is not a WaitHost, and the window then works
        // without progress.
        return new TFm_CheckCRC(parent, dynamic_cast<WaitHost*>(parent));
    };
}
