// The message lists window "Сообщения ": seven pages (objects, outgoing, incoming, sent control,
// saved, erroneous, statistics), their scans, actions and background refresh.
#pragma once

#include <QAction>
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableView>
#include <QWidget>
#include <set>

#include "channel_status.h"
#include "msg_list_model.h"
#include "queue_scan.h"
#include "receipt_accounting.h"

class TFmInfo;

// The main window's wait panel, used by long scans.
class WaitHost {
public:
    virtual ~WaitHost() = default;
    virtual void BeginWait(const QString& text, int maximum) = 0;
    virtual void StepWait(int position) = 0;
    virtual void EndWait() = 0;
};

class TFm_q17MsgLists : public QWidget {
    Q_OBJECT
public:
    TFm_q17MsgLists(WaitHost* host, TFmInfo* info, QWidget* parent = nullptr);

    QTabWidget* PageControl1 = nullptr;
    QTableView* view(MsgPage page) const;
    MsgListModel* model(MsgPage page) const;
    ObjListModel* objModel() const { return objModel_; }
    QButtonGroup* RGmask = nullptr;
    QLineEdit* eSearch = nullptr;
    QButtonGroup* rgSearchType = nullptr;
    QButtonGroup* rgSearchDirection = nullptr;
    QLabel* statLabel(int column, int row) const;  // pnMsgStat<column><row>, 1..3 x 1..2

    QAction *ActAddMsg, *ActDelMsg, *ActMsgHold, *ActMsgWait, *ActSelectAll, *ActReply, *ActSave,
        *ActDelInp, *ActDelSent, *ActDelFlopped, *ActSaveSaved, *ActDelErr, *ActPrint,
        *ActConnect, *ActExtractAttach, *ActLog, *ActToFlop, *ActToFlopFlop, *ActReSend;

    o_trobList& objects() { return objects_; }
    ReceiptAccounting& accounting() { return accounting_; }
    MsgPage currentPage() const;
    void showPage(MsgPage page);
    bool busy() const { return busy_; }

    // Reloads the transport objects (own one held apart).
    void reloadObjects();
    // The page shown, rebuilt (objects) or rescanned with display.
    void refreshPage();
    // The periodic refresh of the main window's tick.
    void timerTick();
    // Scans; without display only the counts and the receipts change.
    void scanOutgoingPage(bool display);
    void scanIncomingPage(bool display);
    void scanSentPage(bool display);
    void scanSavedPage(bool display);
    void scanErrorsPage(bool display);
    void showStatistics();
    // After the transport object table was edited.
    void objectsEdited();

    // The entries of the selected rows of a page.
    std::vector<MsgEntry> selectedEntries(MsgPage page) const;
    void selectPaths(MsgPage page, const std::set<std::string>& paths);

    // The longest time the window went without handling its events during the last scan, and
    // the scan's whole time, in milliseconds.
    qint64 lastScanLongestGapMs() const { return longestGapMs_; }
    qint64 lastScanMs() const { return lastScanMs_; }

signals:
    void closeRequested();

public slots:
    void ActAddMsgExecute();
    void ActDelMsgExecute();
    void ActMsgHoldExecute();
    void ActMsgWaitExecute();
    void ActSelectAllExecute();
    void ActReplyExecute();
    void ActSaveExecute();
    void ActDelInpExecute();
    void ActDelSentExecute();
    void ActDelFloppedExecute();
    void ActSaveSavedExecute();
    void ActDelErrExecute();
    void ActPrintExecute();
    void ActConnectExecute();
    void BtnCloseClick();
    void PageControl1Change(int index);
    // "Выделить все" and "Печать" by the rows of the page shown.
    void enableSharedActions();
    void FormActivate();
    // Object search: from the selected row itself (typing) or from the next one ("Следующий").
    bool searchObject(bool fromNext);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildMessagePage(MsgPage page, const QList<QAction*>& actions);
    QWidget* buildObjectsPage();
    QWidget* buildStatisticsPage();
    QAction* action(const char* name, const QString& caption);
    ScanHooks scanHooks(bool display);
    void endScan(bool display);
    void setEntries(MsgPage page, std::vector<MsgEntry> entries);
    void toggleExt(const char* ext);
    void deleteSelected(MsgPage page);
    void saveSelected(MsgPage page, bool rescan);
    void openSelected(MsgPage page);
    void sortClicked(MsgPage page, int column);
    void setInfo(const char* label, int value);
    bool noOwnObject();

    WaitHost* host_;
    TFmInfo* info_;
    QTableView* views_[kMsgPageCount] = {};
    MsgListModel* models_[kMsgPageCount] = {};
    ObjListModel* objModel_ = nullptr;
    QLabel* stat_[3][2] = {};
    o_trobList objects_;
    ReceiptAccounting accounting_;
    o_trafficDay traffic_;
    bool busy_ = false;
    bool refreshing_ = false;
    bool scanning_ = false;
    uint32_t lastFullRefresh_ = 0;
    bool everRefreshed_ = false;
    uint32_t nextStep_ = 0;
    int stepCounter_ = 0;
    int lastSentListed_ = -1;
    double savedBoundary_ = -1;
    bool statisticsShown_ = false;
    // Scan progress.
    qint64 longestGapMs_ = 0, lastScanMs_ = 0;
    bool waiting_ = false;
};
