// Table models of the message lists: one over the scanned entries of a message page, one over
// the transport objects. Sorting, colours and cells live here, so they are testable without a
// screen; each row remembers the file path of its entry.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <vector>

#include "msg_entries.h"
#include "transport_objects.h"

inline constexpr int kPathRole = Qt::UserRole + 1;

class MsgListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit MsgListModel(MsgPage page, QObject* parent = nullptr);

    MsgPage page() const { return page_; }
    // Replaces the entries (sorted by the chosen column); now decides what is overdue.
    void setEntries(std::vector<MsgEntry> entries, TDateTime now);
    const std::vector<MsgEntry>& entries() const { return entries_; }
    const MsgEntry* entryAt(int row) const;
    int rowOfPath(const std::string& path) const;

    int sortColumn() const { return sortColumn_; }
    Qt::SortOrder sortOrder() const { return sortOrder_; }
    // Picks the sort column (ignored for a column that does not sort) and sorts; the column
    // already chosen turns the order round.
    bool setSortColumn(int column);

    static QStringList headers(MsgPage page);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation o, int role = Qt::DisplayRole) const override;

    // The cell text, as the grid shows it.
    QString cellText(int row, int column) const;

private:
    MsgPage page_;
    std::vector<MsgEntry> entries_;
    TDateTime now_ = 0;
    int sortColumn_ = 0;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
};

class ObjListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ObjListModel(QObject* parent = nullptr);
    // The objects of the list except the own one, sorted by the chosen column.
    void setObjects(o_trobList* list);
    o_TrobLocal* objectAt(int row) const;
    // Header column 0..4 sorts by "t", "n", "l", "L", "a" and marks the header with "* ";
    // -1 sorts by orderNo and removes the mark.
    void setSortColumn(int column);
    int sortColumn() const { return sortColumn_; }
    QString cellText(int row, int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation o, int role = Qt::DisplayRole) const override;

private:
    void sortRows();
    o_trobList* list_ = nullptr;
    std::vector<o_TrobLocal*> rows_;
    int sortColumn_ = -1;
};
