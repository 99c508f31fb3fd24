// The table of one journal day: one row per record in file order plus the empty last row, one
// column per field; cell texts are made once when the day is loaded, so a busy day of tens of
// thousands of records scrolls and sorts without a widget per cell.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <string>
#include <vector>

#include "event_journal.h"

class JournalModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit JournalModel(QObject* parent = nullptr);

    // The journal's columns: captions and type digits (one per field).
    void setColumns(const std::vector<std::string>& captions, const std::string& types);
    void setRecords(const std::vector<TrecLog>& records);
    // Adds records [first, last) after the rows there, before the empty last row.
    void appendRecords(std::vector<TrecLog>::const_iterator first,
                       std::vector<TrecLog>::const_iterator last);
    void clearRecords();
    int recordCount() const { return static_cast<int>(cells_.size()); }
    const std::string& types() const { return types_; }
    QString caption(int column) const;
    // Empty for the last (empty) row and for columns the record does not have.
    QString cellText(int row, int column) const;
    // Sorts the records by the column's keys; false (nothing changes) with fewer than two.
    bool sortBy(int column);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation o, int role = Qt::DisplayRole) const override;

private:
    std::vector<QString> rowOf(const TrecLog& record) const;
    QStringList captions_;
    std::string types_;
    std::vector<std::vector<QString>> cells_;
};
