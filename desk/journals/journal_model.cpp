// Cell texts and sorting of a journal day.
#include "journal_model.h"

#include "desk_seams.h"
#include "journal_rules.h"

JournalModel::JournalModel(QObject* parent) : QAbstractTableModel(parent) {}

// Changing the columns drops every row, since the cells were formatted for the old types.
void JournalModel::setColumns(const std::vector<std::string>& captions, const std::string& types) {
    beginResetModel();
    captions_.clear();
    for (const std::string& c : captions) captions_ << qs(c);
    types_ = types;
    cells_.clear();
    endResetModel();
}

void JournalModel::setRecords(const std::vector<TrecLog>& records) {
    beginResetModel();
    cells_.clear();
    cells_.reserve(records.size());
    for (const TrecLog& r : records) cells_.push_back(rowOf(r));
    endResetModel();
}

// Inserts at the end with row-insertion signals instead of a model reset. An empty or reversed
// range changes nothing.
void JournalModel::appendRecords(std::vector<TrecLog>::const_iterator first,
                                 std::vector<TrecLog>::const_iterator last) {
    if (first >= last) return;
    const int at = recordCount();
    beginInsertRows({}, at, at + static_cast<int>(last - first) - 1);
    for (; first != last; ++first) cells_.push_back(rowOf(*first));
    endInsertRows();
}

std::vector<QString> JournalModel::rowOf(const TrecLog& record) const {
    std::vector<QString> row;
    row.reserve(record.fields.size());
    for (size_t c = 0; c < record.fields.size(); ++c)
        row.push_back(qs(journalCellText(record.fields[c], c < types_.size() ? types_[c] : '1')));
    return row;
}

void JournalModel::clearRecords() {
    beginResetModel();
    cells_.clear();
    endResetModel();
}

QString JournalModel::caption(int column) const {
    return column >= 0 && column < captions_.size() ? captions_[column] : QString();
}

QString JournalModel::cellText(int row, int column) const {
    // Rows outside the records, including the extra row that rowCount adds, give empty text.
    if (row < 0 || row >= recordCount() || column < 0) return {};
    const std::vector<QString>& r = cells_[static_cast<size_t>(row)];
    return column < static_cast<int>(r.size()) ? r[static_cast<size_t>(column)] : QString();
}

bool JournalModel::sortBy(int column) {
    // Sorting needs at least two records and a valid column; otherwise nothing changes and false
    // is returned.
    if (recordCount() < 2 || column < 0 || column >= columnCount()) return false;
    const char type = column < static_cast<int>(types_.size()) ? types_[column] : '1';
    std::vector<std::string> keys;
    keys.reserve(cells_.size());
    // Keys are made from the displayed text, the column's type and the row number.
    // journalSortOrder returns the old row indices in their new order.
    for (int r = 0; r < recordCount(); ++r) keys.push_back(journalSortKey(ss(cellText(r, column)), type, r));
    const std::vector<int> order = journalSortOrder(keys);
    beginResetModel();
    std::vector<std::vector<QString>> sorted;
    sorted.reserve(cells_.size());
    // Rows are moved, not copied. cells_ is replaced straight away, so the emptied old rows are
    // never read.
    for (int i : order) sorted.push_back(std::move(cells_[static_cast<size_t>(i)]));
    cells_ = std::move(sorted);
    endResetModel();
    return true;
}

int JournalModel::rowCount(const QModelIndex& parent) const {
    // Reports one row more than there are records, and that last row is always empty. Without
    // captions the model has no rows.
    return parent.isValid() || captions_.isEmpty() ? 0 : recordCount() + 1;
}

int JournalModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(captions_.size());
}

QVariant JournalModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    const QString text = cellText(index.row(), index.column());
    // Empty cells show no tooltip.
    if (role == Qt::ToolTipRole && text.isEmpty()) return {};
    return text;
}

QVariant JournalModel::headerData(int section, Qt::Orientation o, int role) const {
    if (role != Qt::DisplayRole) return {};
    // Rows have no header text, so no row numbers are shown.
    if (o == Qt::Vertical) return {};
    return caption(section);
}
