// The journal viewer "Просмотр журналов": one day of one event journal as a table, the journal
// and day choice, sorting by the column of the selected cell, and the detail window of one
// record.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QTreeWidget>
#include <QWidget>
#include <string>
#include <vector>

#include "event_journal.h"
#include "journal_model.h"

class Tlog_varREAD;
class TlogConfiPrint;
struct TableSource;

// The day chooser: months and days of the journal's folder.
class TflogChoose : public QDialog {
    Q_OBJECT
public:
    explicit TflogChoose(Tlog_varREAD* viewer);
    // Fills the tree from the journal folder: a "yyyy-mm" node when the month changes, a
    // "yyyy-mm-dd" node under it per day file.
    void rebuild(const std::string& folder, const QString& caption);

    QTreeWidget* TV = nullptr;
    QPushButton* BtShow = nullptr;
    QLabel* LbDay = nullptr;

    // A click on a node (nullptr: beside the nodes).
    void TVClick(QTreeWidgetItem* item);
    void BtShowClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Tlog_varREAD* viewer_;
    std::string folder_;
};

// The detail window: one line per column, the record's number and the way to its neighbours.
class Tfrlogpodrob : public QDialog {
    Q_OBJECT
public:
    explicit Tfrlogpodrob(Tlog_varREAD* viewer);
    // Shows record `row` of the viewer's table.
    void showRecord(int row);
    int shownRow() const { return row_; }

    QLabel* LbNumber = nullptr;
    QPushButton* BtPrev = nullptr;
    QPushButton* BtNext = nullptr;
    std::vector<QLabel*> captions;
    std::vector<QLabel*> values;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void rebuildFields();
    Tlog_varREAD* viewer_;
    QWidget* fields_ = nullptr;
    int row_ = -1;
};

class Tlog_varREAD : public QWidget {
    Q_OBJECT
public:
    explicit Tlog_varREAD(QWidget* parent = nullptr);
    ~Tlog_varREAD() override;

    // Today's day of the journal whose description file is kind + ".ini"; "не найдено
    // соответствие идентификатора журналу" when there is none.
    void SelectJournal(const std::string& kind);
    // The journal of the list at index (as the operator's choice).
    void chooseJournal(int index);
    // Reads the shown day's file into the table ("Обновить"); a missing file changes nothing.
    // A day of more than loadChunk records goes into the table loadChunk rows at a time, one
    // step per turn of the event loop, so the window keeps answering; dayLoaded() tells when
    // the last row is in.
    void loadDay();
    int loadChunk = 2000;
    bool loading() const { return !pending_.empty(); }
    // Puts the rest of the day in at once (sorting and printing need the whole day).
    void finishLoading();
    // The shown day, "yyyy-mm-dd".
    const std::string& shownDay() const { return day_; }
    void setShownDay(const std::string& day);
    // A cell was selected: its column sorts, the detail window follows.
    void cellSelected(int row, int column);
    void sortClick();
    // The detail box: opens the window for the selected record, or clears itself.
    void podrobToggled(bool on);
    int selectedRecord() const { return record_; }
    void selectRecord(int row);

    const std::vector<JournalDescr>& journals() const { return journals_; }
    const JournalDescr* journal() const;
    std::string journalFolder() const;
    JournalModel* model() const { return model_; }
    // Column widths into the journal's description file ([size] "0", "1", ...).
    void writeWidths();

    QComboBox* cb_logname = nullptr;
    QToolButton* bt_choose = nullptr;
    QLabel* st_data = nullptr;
    QPushButton* bt_refresh = nullptr;
    QPushButton* bt_sort = nullptr;
    QCheckBox* Cb_podrob = nullptr;
    QPushButton* bt_podrob = nullptr;
    QPushButton* bt_print = nullptr;
    QTableView* sg0 = nullptr;
    QProgressBar* pb_load = nullptr;  // the rows read so far of a day read in steps
    TflogChoose* flogChoose = nullptr;
    // The print settings, kept while the program runs.
    TlogConfiPrint* logConfiPrint = nullptr;
    // Opens the print settings for the table shown.
    void printClick();
    // The table shown as the printer takes it.
    TableSource tableSource() const;
    Tfrlogpodrob* frlogpodrob = nullptr;

signals:
    void dayLoaded();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void enableControls();
    void loadStep(unsigned generation);
    void stopLoading();
    std::vector<TrecLog> pending_;  // the day being read in steps
    size_t pendingAt_ = 0;
    unsigned loadGeneration_ = 0;
    void readWidths();
    std::vector<JournalDescr> journals_;
    int current_ = -1;
    int chooserBuiltFor_ = -1;
    std::string day_;
    int sortColumn_ = 0;
    int record_ = -1;
    JournalModel* model_ = nullptr;
};

// Puts the journal viewer into the workstation's windows ("log_varREAD").
void registerJournalViewer();
