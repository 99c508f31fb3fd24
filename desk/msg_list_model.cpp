// Table models of the message pages and of the transport objects.
#include "msg_list_model.h"

#include <QColor>
#include <algorithm>

#include "desk_seams.h"
#include "file_helpers.h"
#include "text.h"

namespace {

// A null or empty name gives an invalid QVariant, so the view keeps its own colour. Otherwise the
// colour is parsed by name, for example "fuchsia".
QVariant colour(const char* name) {
    if (name == nullptr || *name == 0) return {};
    return QColor(QString::fromLatin1(name));
}

}  // namespace

// The other pages start at column 0. Every page starts in ascending order.
MsgListModel::MsgListModel(MsgPage page, QObject* parent)
    : QAbstractTableModel(parent), page_(page) {
    // Outgoing and sent control start sorted by the receiver object.
    sortColumn_ = page == MsgPage::outgoing || page == MsgPage::sent ? 2 : 0;
}

// The column count comes from these lists. cellText's column switches and the sortKeyColumn tables
// follow the same order, so all three must change together.
QStringList MsgListModel::headers(MsgPage page) {
    switch (page) {
    case MsgPage::outgoing:
        return {"№", "Откуда", "Куда", "Название", "Создано", "Размер", "Приложение"};
    case MsgPage::sent:
        return {"№", "Состояние", "Куда", "Название", "Создано", "Крайний срок", "Размер",
                "Приложение"};
    default:
        return {"Отправитель", "Получатель", "Название", "Создано", "Размер", "Приложение"};
    }
}

// Sorting happens between the reset calls, so a view never sees the rows unsorted. now is kept
// until the next call: overdue colours do not change as time passes in between.
void MsgListModel::setEntries(std::vector<MsgEntry> entries, TDateTime now) {
    beginResetModel();
    entries_ = std::move(entries);
    now_ = now;
    sortEntries(entries_, page_, sortColumn_, sortOrder_ == Qt::DescendingOrder);
    endResetModel();
}

// A refused column changes neither the column nor the order. Choosing the same column while
// ascending flips it to descending. Any other choice, including the same column while descending,
// goes back to ascending. So three clicks on one column give ascending, descending, ascending.
bool MsgListModel::setSortColumn(int column) {
    if (sortKeyColumn(page_, column) < 0) return false;
    beginResetModel();
    sortOrder_ = column == sortColumn_ && sortOrder_ == Qt::AscendingOrder ? Qt::DescendingOrder
                                                                          : Qt::AscendingOrder;
    sortColumn_ = column;
    sortEntries(entries_, page_, sortColumn_, sortOrder_ == Qt::DescendingOrder);
    endResetModel();
    return true;
}

// The pointer stays valid only until setEntries or setSortColumn, which replace or reorder the
// vector.
const MsgEntry* MsgListModel::entryAt(int row) const {
    return row >= 0 && row < static_cast<int>(entries_.size()) ? &entries_[row] : nullptr;
}

// Linear scan on the exact path string. It returns the first match, or -1 when no entry has that
// path.
int MsgListModel::rowOfPath(const std::string& path) const {
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].path == path) return static_cast<int>(i);
    return -1;
}

// A flat table: under any valid parent there are no rows.
int MsgListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

int MsgListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(headers(page_).size());
}

// row both selects the entry and gives the shown number (row + 1), so numbers follow the current
// sort order rather than the entries themselves.
QString MsgListModel::cellText(int row, int c) const {
    const MsgEntry* e = entryAt(row);
    if (e == nullptr) return {};
    const o_msh& m = e->msg;
    switch (page_) {
    case MsgPage::outgoing:
        switch (c) {
        case 0: return qs(outgoingNumberCell(row + 1, e->path));
        case 1: return qs(m.sourObj);
        case 2: return qs(m.destObj);
        // A plain file with no title shows its file name. The hold request already has a title
        // set, so it shows that title.
        case 3: return qs(e->plainFile && m.name.empty() ? fileNameOf(e->path) : m.name);
        case 4: return qs(listTimeText(m.tmSend));
        case 5: return qs(sizeCell(m));
        case 6: return qs(attachCell(m));
        }
        break;
    case MsgPage::sent:
        switch (c) {
        case 0: return QString::number(row + 1);
        case 1: return qs(stateText(m));
        case 2: return qs(m.destObj);
        case 3: return qs(m.name);
        case 4: return qs(listTimeText(m.tmSend));
        case 5: return qs(listTimeText(m.tmLast));
        case 6: return qs(sizeCell(m));
        case 7: return qs(attachCell(m));
        }
        break;
    default:
        // A file that is not a message (a damaged one, a stray file in the error folder) has no
        // fields to show: its kind, its name and its time let the operator tell what it is.
        if (e->plainFile) {
            switch (c) {
            // A plain entry fills only the kind, name, time and size columns. Its time comes from
            // the file, because makePlain cleared the record's times.
            case 0: return qs(m.descr);
            case 2: return qs(m.name.empty() ? fileNameOf(e->path) : m.name);
            case 3: return qs(listTimeText(fileTime(e->path)));
            case 4: return qs(sizeCell(m));
            default: return {};
            }
        }
        switch (c) {
        case 0: return qs(senderCell(m));
        case 1: return qs(receiverCell(m));
        case 2: return qs(m.name);
        case 3: return qs(listTimeText(m.tmSend));
        case 4: return qs(sizeCell(m));
        case 5: return qs(attachCell(m));
        }
    }
    return {};
}

// Every role returns an invalid QVariant for a row outside the entries.
QVariant MsgListModel::data(const QModelIndex& index, int role) const {
    const MsgEntry* e = entryAt(index.row());
    if (e == nullptr) return {};
    switch (role) {
    case Qt::DisplayRole: return cellText(index.row(), index.column());
    // A cell cut by its column shows its whole text when the pointer rests on it.
    case Qt::ToolTipRole: {
        const QString text = cellText(index.row(), index.column());
        // An empty cell gives no tooltip instead of an empty one.
        return text.isEmpty() ? QVariant() : QVariant(text);
    }
    // Gives the file behind a row whatever the current sort order is.
    case kPathRole: return qs(e->path);
    case Qt::BackgroundRole:
    case Qt::ForegroundRole: {
        const bool bg = role == Qt::BackgroundRole;
        // On the sent page the whole row is coloured by its delivery state.
        if (page_ == MsgPage::sent) {
            RowColours c = sentRowColours(e->msg, now_);
            return colour(bg ? c.background : c.text);
        }
        // An unreachable destination: purple on yellow.
        if (page_ == MsgPage::outgoing && index.column() == 2 && e->addrKind == 0 && !e->plainFile)
            return colour(bg ? "yellow" : "purple");
        return {};
    }
    default: return {};
    }
}

QVariant MsgListModel::headerData(int section, Qt::Orientation o, int role) const {
    // Only horizontal display text is served. Unlike the objects model, no sort mark is added.
    if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
    QStringList h = headers(page_);
    return section >= 0 && section < h.size() ? h[section] : QVariant();
}

// ---------------------------------------------------------------- objects

ObjListModel::ObjListModel(QObject* parent) : QAbstractTableModel(parent) {}

// Keeps raw pointers into list, skipping null objects and the one whose ID equals ownID. The rows
// stay valid only while the list's objects do, so the list must be set again when they change.
void ObjListModel::setObjects(o_trobList* list) {
    beginResetModel();
    list_ = list;
    rows_.clear();
    if (list_ != nullptr) {
        for (int i = 0; i < list_->count(); ++i) {
            o_TrobLocal* o = list_->at(i);
            if (o != nullptr && o->ID != list_->ownID()) rows_.push_back(o);
        }
    }
    sortRows();
    endResetModel();
}

// Column -1 orders by orderNo. Otherwise each object's key for the column's letter is lowered,
// converted and compared as bytes, always ascending and stable. keys is indexed by sortColumn_,
// which setSortColumn keeps within 0..4 or -1.
void ObjListModel::sortRows() {
    static const char keys[] = {'t', 'n', 'l', 'L', 'a'};
    if (sortColumn_ < 0) {
        std::stable_sort(rows_.begin(), rows_.end(),
                         [](auto* a, auto* b) { return a->orderNo < b->orderNo; });
        return;
    }
    const char key = keys[sortColumn_];
    std::vector<std::pair<std::string, o_TrobLocal*>> keyed;
    for (auto* o : rows_) keyed.emplace_back(toCp1251(lowerCase1251(o->sortKey(key))), o);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // keyed holds exactly the objects of rows_, so they are written back in place.
    for (size_t i = 0; i < keyed.size(); ++i) rows_[i] = keyed[i].second;
}

void ObjListModel::setSortColumn(int column) {
    beginResetModel();
    // Any value outside 0..4 becomes -1: column 7 gives the orderNo order.
    sortColumn_ = column >= 0 && column < 5 ? column : -1;
    sortRows();
    endResetModel();
    // Repaints all five headers so that the "* " mark moves to the new column.
    emit headerDataChanged(Qt::Horizontal, 0, 4);
}

o_TrobLocal* ObjListModel::objectAt(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row] : nullptr;
}

int ObjListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ObjListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

QString ObjListModel::cellText(int row, int c) const {
    o_TrobLocal* o = objectAt(row);
    if (o == nullptr) return {};
    switch (c) {
    // The number is the row's position in the current order.
    case 0: return QString::number(row + 1);
    case 1: return qs(o->name);
    case 2: return qs(listTimeText(o->lastConnect));
    case 3: return qs(listTimeText(o->lastCall));
    case 4: return qs(o->describe());
    }
    return {};
}

QVariant ObjListModel::data(const QModelIndex& index, int role) const {
    if (objectAt(index.row()) == nullptr) return {};
    if (role == Qt::DisplayRole) return cellText(index.row(), index.column());
    if (role == Qt::BackgroundRole || role == Qt::ForegroundRole) {
        // Only the cell whose own text reads "НЕДОСТУПЕН" is coloured, not its whole row.
        if (cellText(index.row(), index.column()) == "НЕДОСТУПЕН")
            return colour(role == Qt::BackgroundRole ? "yellow" : "purple");
    }
    return {};
}

QVariant ObjListModel::headerData(int section, Qt::Orientation o, int role) const {
    static const char* names[] = {"№", "Название", "Посл.связь", "Посл.вызов", "Доступ"};
    if (o != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 4) return {};
    QString text = QString::fromUtf8(names[section]);
    return section == sortColumn_ ? "* " + text : text;
}
