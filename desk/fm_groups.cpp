// The addressee groups editor.
#include "fm_groups.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QSplitter>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "date_time.h"
#include "desk_seams.h"
#include "event_journal.h"
#include "text.h"

// When true, canClose skips both the save question and the empty-groups warning.
bool TFm_Groups::programEnding = false;

namespace {
// Each tree node stores its group index under kGroupRole. Under kMemberRole it stores the member
// index, or -1 for a group node, which is how ActdelExecute tells the two apart.
constexpr int kGroupRole = Qt::UserRole, kMemberRole = Qt::UserRole + 1;
}

TFm_Groups::TFm_Groups(QWidget* parent) : QDialog(parent) {
    setObjectName("Fm_Groups");
    setWindowTitle("Список групп адресатов");
    auto* lay = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    BtnCreateGroup = new QPushButton("Создать новую группу", this);
    BtnAddObj = new QPushButton("Добавить выделенного адресата в группу", this);
    BtnDel = new QPushButton("Удалить", this);
    BtnSave = new QPushButton("Записать", this);
    for (QPushButton* b : {BtnCreateGroup, BtnAddObj, BtnDel, BtnSave}) bar->addWidget(b);
    bar->addStretch();
    LModified = new QLabel("  Изменено  ", this);
    LModified->setObjectName("LModified");
    LModified->setStyleSheet("color: red");
    LModified->hide();
    bar->addWidget(LModified);
    lay->addLayout(bar);
    auto* split = new QSplitter(this);
    TreeGroups = new QTreeWidget(split);
    TreeGroups->setObjectName("TreeGroups");
    TreeGroups->setHeaderLabel("Список групп");
    GridObjects = new QTableWidget(0, 4, split);
    GridObjects->setObjectName("GridObjects");
    GridObjects->setHorizontalHeaderLabels({"Название", "Адрес", "Время последнего доступа", "ИД"});
    GridObjects->setColumnWidth(0, 140);
    GridObjects->setColumnWidth(1, 230);
    GridObjects->setColumnWidth(2, 200);
    // The hidden column holds the object ID. ActAddObjExecute reads it to find the object, so the
    // row's position in the sorted grid does not matter.
    GridObjects->setColumnHidden(3, true);  // width 0
    GridObjects->verticalHeader()->hide();
    GridObjects->setSelectionBehavior(QAbstractItemView::SelectRows);
    GridObjects->setSelectionMode(QAbstractItemView::SingleSelection);
    GridObjects->setEditTriggers(QAbstractItemView::NoEditTriggers);
    split->addWidget(TreeGroups);
    split->addWidget(GridObjects);
    split->setStretchFactor(1, 2);
    lay->addWidget(split, 1);
    auto* bottom = new QHBoxLayout;
    BtnClose = new QPushButton("Закрыть", this);
    bottom->addStretch();
    bottom->addWidget(BtnClose);
    lay->addLayout(bottom);
    connect(BtnCreateGroup, &QPushButton::clicked, this, &TFm_Groups::ActCreateGroupExecute);
    connect(BtnAddObj, &QPushButton::clicked, this, &TFm_Groups::ActAddObjExecute);
    connect(BtnDel, &QPushButton::clicked, this, &TFm_Groups::ActdelExecute);
    connect(BtnSave, &QPushButton::clicked, this, &TFm_Groups::ActSaveExecute);
    connect(BtnClose, &QPushButton::clicked, this, &TFm_Groups::reject);
    resize(860, 460);
    // Filling with force clears the modified marker and loads both lists before the first show.
    FormActivate(true);
}

void TFm_Groups::FormActivate(bool force) {
    // The objects are reloaded on every activation. The modified marker is cleared when the groups
    // were reloaded or when force is set, so any edits not yet written lose their marker.
    objects_.loadAll(true);
    if (addressGroups().reloadIfChanged(force, objects_) || force) setModified(false);
    fillTree();
    fillGrid();
}

void TFm_Groups::setModified(bool on) {
    modified_ = on;
    LModified->setVisible(on);
}

void TFm_Groups::fillTree() {
    TreeGroups->clear();
    AddressGroups& g = addressGroups();
    QStyle* style = QApplication::style();
    // Groups for which group(i) returns null get no node. The nodes store the raw index i, so
    // later calls with that index reach the same group.
    for (int i = 0; i < g.groups.count(); ++i) {
        const o_ioOfList* group = g.group(i);
        if (group == nullptr) continue;
        auto* item = new QTreeWidgetItem(TreeGroups, {qs(group->name)});
        item->setIcon(0, style->standardIcon(QStyle::SP_DirIcon));
        item->setData(0, kGroupRole, i);
        item->setData(0, kMemberRole, -1);
        for (int m = 0; m < group->list.count(); ++m) {
            auto* child = new QTreeWidgetItem(item, {qs(group->list.nameAt(m))});
            child->setIcon(0, style->standardIcon(QStyle::SP_ComputerIcon));
            child->setData(0, kGroupRole, i);
            child->setData(0, kMemberRole, m);
        }
        item->setExpanded(true);
    }
}

void TFm_Groups::fillGrid() {
    std::vector<o_TrobLocal*> shown;
    for (int i = 0; i < objects_.count(); ++i) {
        o_TrobLocal* o = objects_.at(i);
        // The grid lists only objects other than this workstation's own ID and with a nonzero
        // addrKind.
        if (o != nullptr && o->ID != objects_.ownID() && o->addrKind != 0) shown.push_back(o);
    }
    // Names are compared case-insensitively by lowercasing them and comparing their Cp1251 bytes.
    // The stable sort keeps load order among equal names.
    std::stable_sort(shown.begin(), shown.end(), [](o_TrobLocal* a, o_TrobLocal* b) {
        return toCp1251(lowerCase1251(a->name)) < toCp1251(lowerCase1251(b->name));
    });
    GridObjects->setRowCount(static_cast<int>(shown.size()));
    for (int r = 0; r < static_cast<int>(shown.size()); ++r) {
        o_TrobLocal* o = shown[r];
        const QString cells[4] = {qs(o->name), qs(o->addrText),
                                  o->lastConnect > 1 ? qs(timeText("4", o->lastConnect))
                                                     : QString(),
                                  QString::number(o->ID)};
        for (int c = 0; c < 4; ++c) GridObjects->setItem(r, c, new QTableWidgetItem(cells[c]));
    }
}

void TFm_Groups::selectNode(int group, int member) {
    for (int i = 0; i < TreeGroups->topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = TreeGroups->topLevelItem(i);
        if (top->data(0, kGroupRole).toInt() != group) continue;
        // A member index that is out of range falls back to the group node itself.
        QTreeWidgetItem* target = member >= 0 && member < top->childCount() ? top->child(member) : top;
        TreeGroups->setCurrentItem(target);
    }
}

bool TFm_Groups::selectObject(const QString& name) {
    for (int r = 0; r < GridObjects->rowCount(); ++r) {
        // Only an exact match on the name column counts, and the first matching row is selected.
        if (GridObjects->item(r, 0)->text() == name) {
            GridObjects->selectRow(r);
            GridObjects->setCurrentCell(r, 0);
            return true;
        }
    }
    return false;
}

void TFm_Groups::ActCreateGroupExecute() {
    QString name;
    // The dialog keeps asking until a name is accepted or the user cancels. A non-empty refusal
    // text means the name was rejected, and that text is shown before asking again.
    for (;;) {
        if (!deskDialogs().askText(this, "Добавление группы", "Название группы", name)) return;
        int index = -1;
        const std::string refusal = addressGroups().createGroup(ss(name), objects_, index);
        if (!refusal.empty()) {
            deskDialogs().inform(this, "Предупреждение", qs(refusal));
            continue;
        }
        setModified(true);
        fillTree();
        selectNode(index);
        return;
    }
}

void TFm_Groups::ActAddObjExecute() {
    QTreeWidgetItem* node = TreeGroups->currentItem();
    const int row = GridObjects->currentRow();
    if (node == nullptr || row < 0) return;
    // Group and member nodes both carry the group index, so a member can be added with either one
    // selected.
    const int group = node->data(0, kGroupRole).toInt();
    const int index = objects_.indexOfID(GridObjects->item(row, 3)->text().toInt());
    // The ID may no longer match any loaded object after a reload; nothing is added then.
    if (index < 0) return;
    const std::string refusal = addressGroups().addMember(group, *objects_.at(index));
    if (!refusal.empty()) {
        deskDialogs().inform(this, "Предупреждение", qs(refusal));
        return;
    }
    setModified(true);
    fillTree();
    // The tree is rebuilt, so selection is restored to the group node rather than to the new
    // member.
    selectNode(group);
}

void TFm_Groups::ActdelExecute() {
    QTreeWidgetItem* node = TreeGroups->currentItem();
    if (node == nullptr) return;
    const int group = node->data(0, kGroupRole).toInt();
    const int member = node->data(0, kMemberRole).toInt();
    const o_ioOfList* g = addressGroups().group(group);
    if (g == nullptr) return;
    const QString groupName = "\"" + qs(g->name) + "\"";
    if (member >= 0) {
        const QString q = "Вы действительно хотите удалить адресата \"" + qs(g->list.nameAt(member)) +
                          "\" из группы " + groupName + " ?";
        if (!deskDialogs().ask(this, windowTitle(), q)) return;
        addressGroups().removeMember(group, member);
    } else {
        if (!deskDialogs().ask(this, windowTitle(),
                               "Вы действительно хотите удалить группу " + groupName + " ?"))
            return;
        addressGroups().removeGroup(group);
    }
    setModified(true);
    fillTree();
}

void TFm_Groups::ActSaveExecute() {
    std::string err;
    // On a failed write the modified marker stays on, so the close question still appears.
    if (!addressGroups().save(err)) {
        deskDialogs().inform(this, "Ошибка", "Ошибка записи списка групп: " + qs(err));
        return;
    }
    setModified(false);
}

bool TFm_Groups::canClose() {
    if (modified_ && !programEnding) {
        const int answer = deskDialogs().askYesNoCancel(this, windowTitle(), "Список изменен. Сохранить ?");
        // Cancel, or a failed save, returns false and keeps the dialog open.
        if (answer == QMessageBox::Cancel) return false;
        if (answer == QMessageBox::Yes) {
            std::string err;
            if (!addressGroups().save(err)) {
                deskDialogs().inform(this, "Ошибка", "Ошибка записи списка групп: " + qs(err));
                return false;
            }
            logWithJournal("", 1, "Изменения в списке групп адресатов записаны", true);
        } else {
            logWithJournal("", 1, "Изменения в списке групп адресатов отброшены", true);
            // Discarding reloads the groups from the file by force, so the in-memory list matches
            // what was written.
            FormActivate(true);
        }
        setModified(false);
    }
    // Empty groups only cause a warning while the dialog is visible. They never block closing.
    if (!programEnding && isVisible()) {
        const std::string empty = emptyGroupsText(addressGroups().emptyGroups());
        if (!empty.empty()) deskDialogs().inform(this, "Предупреждение", qs(empty));
    }
    return true;
}

// Both the close box and the close button land here, so unsaved changes always go through canClose
// first.
void TFm_Groups::reject() {
    if (canClose()) QDialog::reject();
}
