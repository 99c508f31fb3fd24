// The addressee chooser.
#include "fm_select_dest.h"

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "address_groups.h"
#include "desk_seams.h"
#include "text.h"

namespace {

// Each node of both trees stores the position of its entry in the vector it was filled from (all_
// for the left tree, chosen_ for the right), so a click maps back to its entry without searching
// by text.
constexpr int kIndexRole = Qt::UserRole;       // index into the entries
// A top-level node holds -1. A child holds its place among the entry's members, so the third
// member of entry 0 is stored as index 0, member 2.
constexpr int kMemberRole = Qt::UserRole + 1;  // member index of a group's child, -1 otherwise

QIcon iconOf(Addressee::Kind kind) {
    return QApplication::style()->standardIcon(kind == Addressee::Kind::group ? QStyle::SP_DirIcon
                                                                              : QStyle::SP_ComputerIcon);
}

// Rebuilds the tree from scratch. Each entry becomes one top-level node with one child per member.
// Clearing the tree first deletes its old items, so any item pointer held from before is invalid
// afterwards.
void fillTree(QTreeWidget* tree, const std::vector<Addressee>& entries) {
    tree->clear();
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
        const Addressee& a = entries[i];
        auto* item = new QTreeWidgetItem(tree, {qs(a.name)});
        item->setIcon(0, iconOf(a.kind));
        item->setData(0, kIndexRole, i);
        item->setData(0, kMemberRole, -1);
        for (int m = 0; m < static_cast<int>(a.members.size()); ++m) {
            auto* child = new QTreeWidgetItem(item, {qs(a.members[m].name)});
            child->setIcon(0, iconOf(Addressee::Kind::member));
            child->setData(0, kIndexRole, i);
            child->setData(0, kMemberRole, m);
        }
    }
}

}  // namespace

TFmSelectDest::TFmSelectDest(QWidget* parent) : QDialog(parent) {
    setObjectName("FmSelectDest");
    setWindowTitle("Выбор адресатов");
    auto* lay = new QVBoxLayout(this);
    auto* find = new QGroupBox(" Поиск ", this);
    auto* findLay = new QHBoxLayout(find);
    EdFind = new QLineEdit(find);
    EdFind->setObjectName("EdFind");
    findLay->addWidget(EdFind);
    lay->addWidget(find);
    auto* trees = new QHBoxLayout;
    TreeAll = new QTreeWidget(this);
    TreeAll->setObjectName("TreeAll");
    TreeAll->setHeaderLabel("Все адресаты");
    TreeSel = new QTreeWidget(this);
    TreeSel->setObjectName("TreeSel");
    TreeSel->setHeaderLabel("Выбранные адресаты");
    auto* arrows = new QVBoxLayout;
    BtnAdd = new QPushButton("→", this);
    BtnAdd->setObjectName("BtnAdd");
    BtnAdd->setToolTip("Добавить");
    BtnDel = new QPushButton("←", this);
    BtnDel->setObjectName("BtnDel");
    BtnDel->setToolTip("Убрать");
    arrows->addStretch();
    arrows->addWidget(BtnAdd);
    arrows->addWidget(BtnDel);
    arrows->addStretch();
    trees->addWidget(TreeAll, 1);
    trees->addLayout(arrows);
    trees->addWidget(TreeSel, 1);
    lay->addLayout(trees, 1);
    auto* buttons = new QHBoxLayout;
    BtnApply = new QPushButton("Применить", this);
    BtnCancel = new QPushButton("Отмена", this);
    buttons->addStretch();
    buttons->addWidget(BtnApply);
    buttons->addWidget(BtnCancel);
    lay->addLayout(buttons);
    connect(BtnAdd, &QPushButton::clicked, this, &TFmSelectDest::ActAddExecute);
    connect(BtnDel, &QPushButton::clicked, this, &TFmSelectDest::ActDelExecute);
    // A double click on the left tree adds in the same way as the arrow button. ActAddExecute
    // works from the current item, not from the clicked item passed by the signal.
    connect(TreeAll, &QTreeWidget::itemDoubleClicked, this, &TFmSelectDest::ActAddExecute);
    // Every change of the search text rebuilds the whole left tree.
    connect(EdFind, &QLineEdit::textChanged, this, &TFmSelectDest::EdFindChange);
    connect(TreeAll, &QTreeWidget::itemSelectionChanged, this, &TFmSelectDest::enableButtons);
    connect(TreeSel, &QTreeWidget::itemSelectionChanged, this, &TFmSelectDest::enableButtons);
    connect(BtnApply, &QPushButton::clicked, this, &QDialog::accept);
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(560, 420);
}

// Keeps a pointer to objects, so that list must stay alive while the dialog can rebuild. The
// chosen list is copied, and the caller reads the edited result back through chosen().
void TFmSelectDest::setup(const o_trobList& objects, int32_t ownID,
                          const std::vector<Addressee>& chosen) {
    objects_ = &objects;
    ownID_ = ownID;
    chosen_ = chosen;
    // Refreshes the groups before buildAll reads them, so the left tree shows their current state.
    addressGroups().reloadIfChanged(false, objects);
    buildAll();
    buildSel();
}

// The left list holds every group in the groups' own order, each with its members, followed by the
// objects that match the search text. The search filters only the objects; groups are always
// listed.
void TFmSelectDest::buildAll() {
    all_.clear();
    AddressGroups& groups = addressGroups();
    for (int i = 0; i < groups.groups.count(); ++i) {
        const o_ioOfList* g = groups.group(i);
        if (g == nullptr) continue;
        Addressee a;
        a.kind = Addressee::Kind::group;
        a.name = g->name;
        a.id = g->ID;
        for (int m = 0; m < g->list.count(); ++m) {
            const o_io* it = g->list.item(m);
            Addressee member;
            member.kind = Addressee::Kind::member;
            member.name = it->name;
            member.id = it->ID;
            member.strID = it->strID;
            a.members.push_back(member);
        }
        all_.push_back(a);
    }
    // The match is a substring match on the lowercased name. An empty search box lets every object
    // through.
    const std::string wanted = lowerCase1251(ss(EdFind->text()));
    std::vector<Addressee> objs;
    for (int i = 0; objects_ != nullptr && i < objects_->count(); ++i) {
        const o_TrobLocal* o = objects_->at(i);
        // Leaves out empty slots, the own object, objects not marked for the list, and objects
        // whose addrKind is 0.
        if (o == nullptr || o->ID == ownID_ || !o->showInList || o->addrKind == 0) continue;
        if (!wanted.empty() && lowerCase1251(o->name).find(wanted) == std::string::npos) continue;
        objs.push_back(objectAddressee(*o));
    }
    // The stable sort keeps objects whose lowercased names are equal in the order of the object
    // list.
    std::stable_sort(objs.begin(), objs.end(), [](const Addressee& a, const Addressee& b) {
        return toCp1251(lowerCase1251(a.name)) < toCp1251(lowerCase1251(b.name));
    });
    // Objects come after the groups, so the index stored in a node counts the groups first. With 3
    // groups, the first object has index 3.
    all_.insert(all_.end(), objs.begin(), objs.end());
    fillTree(TreeAll, all_);
    enableButtons();
}

void TFmSelectDest::buildSel() {
    fillTree(TreeSel, chosen_);
    enableButtons();
}

// A button is enabled only while its tree has a current item and at least one selected item.
void TFmSelectDest::enableButtons() {
    BtnAdd->setEnabled(TreeAll->currentItem() != nullptr && !TreeAll->selectedItems().isEmpty());
    BtnDel->setEnabled(TreeSel->currentItem() != nullptr && !TreeSel->selectedItems().isEmpty());
}

// Matches by displayed text: parts[0] against the top-level nodes and parts[1] against that node's
// children. Only the first top-level node with that text is tried. Among children with the same
// text, the last one is chosen. Anything after a second slash is ignored.
bool TFmSelectDest::selectInAll(const QString& path) {
    const QStringList parts = path.split('/');
    for (int i = 0; i < TreeAll->topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = TreeAll->topLevelItem(i);
        if (top->text(0) != parts[0]) continue;
        QTreeWidgetItem* target = top;
        if (parts.size() > 1) {
            target = nullptr;
            for (int c = 0; c < top->childCount(); ++c)
                if (top->child(c)->text(0) == parts[1]) target = top->child(c);
        }
        // A matching group that lacks the named member ends the search with false, and later
        // top-level nodes are not tried.
        if (target == nullptr) return false;
        TreeAll->setCurrentItem(target);
        target->setSelected(true);
        return true;
    }
    return false;
}

void TFmSelectDest::ActAddExecute() {
    QTreeWidgetItem* item = TreeAll->currentItem();
    if (item == nullptr) return;
    const int index = item->data(0, kIndexRole).toInt();
    const int member = item->data(0, kMemberRole).toInt();
    if (index < 0 || index >= static_cast<int>(all_.size())) return;
    // Adds a copy: either one member on its own, or a whole group together with its members.
    Addressee entry = member >= 0 ? all_[index].members[member] : all_[index];
    // Refuses, with a warning, an entry that holdsAddressee already finds among the chosen ones,
    // so nothing is listed twice.
    if (holdsAddressee(chosen_, entry)) {
        deskDialogs().inform(this, "Предупреждение",
                             "\"" + qs(entry.name) + "\" уже есть в списке выбранных адресатов");
        return;
    }
    // Refuses a group with no members, because it would add no recipient.
    if (entry.kind == Addressee::Kind::group && entry.members.empty()) {
        deskDialogs().inform(this, "Предупреждение",
                             "Группа \"" + qs(entry.name) + "\" не содержит адресатов");
        return;
    }
    chosen_.push_back(entry);
    // Refilling the right tree from chosen_ keeps every node's stored index in step with that
    // vector.
    buildSel();
}

// A member node in the right tree carries its group's index. Removing it therefore removes the
// whole group entry, not only that member.
void TFmSelectDest::ActDelExecute() {
    QTreeWidgetItem* item = TreeSel->currentItem();
    if (item == nullptr) return;
    const int index = item->data(0, kIndexRole).toInt();
    if (index < 0 || index >= static_cast<int>(chosen_.size())) return;
    // Erasing shifts the later entries down by one; buildSel renumbers the nodes to match.
    chosen_.erase(chosen_.begin() + index);
    buildSel();
}

void TFmSelectDest::EdFindChange() { buildAll(); }
