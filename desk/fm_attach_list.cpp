// The attachment list window.
#include "fm_attach_list.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "desk_seams.h"
#include "file_helpers.h"
#include "text.h"

TFm_AttachList::TFm_AttachList(QWidget* parent) : QDialog(parent) {
    setObjectName("Fm_AttachList");
    setWindowTitle("Список файлов - вложений");
    auto* lay = new QVBoxLayout(this);
    // Three columns: row number, path and size.
    Grid = new QTableWidget(0, 3, this);
    Grid->setObjectName("Grid");
    Grid->setHorizontalHeaderLabels({"№ п/п", "Файл", "Длина"});
    Grid->setColumnWidth(0, 50);
    Grid->setColumnWidth(1, 260);
    Grid->setColumnWidth(2, 100);
    Grid->horizontalHeader()->setStretchLastSection(true);
    Grid->verticalHeader()->hide();
    Grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    Grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lay->addWidget(Grid);
    PnTotal = new QLabel(this);
    PnTotal->setObjectName("PnTotal");
    lay->addWidget(PnTotal);
    auto* buttons = new QHBoxLayout;
    BtnAdd = new QPushButton("Добавить", this);
    BtnDel = new QPushButton("Убрать", this);
    BtnApply = new QPushButton("Применить", this);
    BtnCancel = new QPushButton("Отмена", this);
    for (QPushButton* b : {BtnAdd, BtnDel}) buttons->addWidget(b);
    buttons->addStretch();
    for (QPushButton* b : {BtnApply, BtnCancel}) buttons->addWidget(b);
    lay->addLayout(buttons);
    connect(BtnAdd, &QPushButton::clicked, this, &TFm_AttachList::ActAddExecute);
    connect(BtnDel, &QPushButton::clicked, this, &TFm_AttachList::ActDelExecute);
    connect(BtnApply, &QPushButton::clicked, this, &TFm_AttachList::BtnApplyClick);
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(500, 300);
}

// Replaces the whole list; each file goes through attachItem without the checks that addFile
// applies.
void TFm_AttachList::setFiles(const std::vector<std::string>& files) {
    items_.clear();
    for (const std::string& f : files) items_.push_back(attachItem(f));
    refill();
}

void TFm_AttachList::refill() {
    // Every row is rebuilt from items_, so the numbering stays 1..n after a removal.
    Grid->setRowCount(static_cast<int>(items_.size()));
    for (int r = 0; r < static_cast<int>(items_.size()); ++r) {
        const AttachItem& it = items_[r];
        // A size of -2 is shown as over 2147483647 and -1 as not found; any other value is printed
        // as it is.
        QString size = it.size == -2   ? QString(">2147483647")
                       : it.size == -1 ? QString("? не найден")
                                       : QString::number(it.size);
        const QString cells[3] = {QString::number(r + 1), qs(it.path), size};
        for (int c = 0; c < 3; ++c) Grid->setItem(r, c, new QTableWidgetItem(cells[c]));
    }
    PnTotal->setText("  Всего: " + qs(sizeText(attachTotal(items_))));
    // Removal is offered only while the list has rows.
    BtnDel->setEnabled(!items_.empty());
}

bool TFm_AttachList::addFile(const std::string& path) {
    // A non-empty refusal from checkNewAttachment stops the file. The "\r" puts the path on its
    // own line in the box.
    std::string refusal = checkNewAttachment(items_, path);
    if (!refusal.empty()) {
        deskDialogs().inform(this, "Предупреждение", qs(refusal + "\r" + path));
        return false;
    }
    items_.push_back(attachItem(path));
    refill();
    return true;
}

void TFm_AttachList::ActAddExecute() {
    // No start folder is given, so the chooser opens in the folder of the last chosen file, or in
    // home.
    const QStringList files = deskDialogs().chooseFiles(this, "Добавить", {});
    // Each file is checked on its own: a refused file shows its box, and the rest are still added.
    for (const QString& f : files) addFile(ss(f));
}

void TFm_AttachList::ActDelExecute() {
    int row = Grid->currentRow();
    // With nothing selected currentRow is -1, and nothing is removed.
    if (row < 0 || row >= static_cast<int>(items_.size())) return;
    items_.erase(items_.begin() + row);
    refill();
}

void TFm_AttachList::BtnApplyClick() {
    std::vector<std::string> paths;
    for (const AttachItem& it : items_) paths.push_back(it.path);
    std::string warning;
    // result_ is set only here, so a cancelled dialog leaves it unchanged.
    result_ = keepExisting(paths, warning);
    if (!warning.empty()) deskDialogs().inform(this, "Предупреждение", qs(warning));
    // The dialog is accepted even when some files were dropped with a warning.
    accept();
}

void TFm_AttachList::keyPressEvent(QKeyEvent* event) {
    // Delete removes the current row. Other keys go to QDialog, where Escape cancels.
    if (event->key() == Qt::Key_Delete) {
        ActDelExecute();
        return;
    }
    QDialog::keyPressEvent(event);
}
