// The main window "АРМ Транспортной системы": tabs that host the other windows (torn off and
// put back), actions and menus, the wait panel, the one-second timer with the uninstall and
// new-message events, the alert, the tray icon, the statistics window, the settings dialog and
// the orderly ways of ending the program.
#pragma once

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <string_view>
#include <QMenu>
#include <QProgressBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <memory>

#include "desk_settings.h"
#include "desk_upkeep.h"
#include "data_tree.h"
#include "event_watch.h"
#include "fm_cfg.h"
#include "fm_info.h"
#include "fm_msg_lists.h"
#include "fm_new_msg.h"
#include "single_instance.h"

// "base — SITE", or base alone without an own object.
QString siteCaption(const QString& base, const std::string& site);

class TFmOpDesk : public QMainWindow, public WaitHost {
    Q_OBJECT
public:
    explicit TFmOpDesk(QWidget* parent = nullptr);
    ~TFmOpDesk() override;

    // Process-wide: set by every action that ends the program.
    static bool quitRequested;
    bool closeWithoutQuestion = false;

    TFm_q17MsgLists* Fm_q17MsgLists = nullptr;
    TFmNewMsg* FmNewMsg = nullptr;
    TFmInfo* FmInfo = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* PnWaitMsg = nullptr;
    QLabel* LWaitMsg = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QLabel* lTime = nullptr;
    QTimer* Timer1 = nullptr;
    QMenu* mnApp = nullptr;
    QAction *ActNewMsg, *ActMsgsOut, *ActIncom, *ActMsgsSent, *ActMsgsSaved, *ActMsgView,
        *ActLogView, *ActLogInp, *ActLogOut, *ActTSMoni, *ActTrMoni, *ActRegFlop, *ActCRC,
        *ActChanCFG, *ActTrobList, *ActGroups, *ActCFG, *ActTabApp, *ActTabAbo, *ActCfgSave,
        *ActCfgRestore, *ActHelp;

    DeskSettings settings;

    void ShowDocked(QWidget* form);
    bool isDocked(QWidget* form) const;
    // Takes a docked window out into a window of its own; closing that window puts it back.
    void tearOff(QWidget* form);
    void ShowOverMain(QDialog* dialog);
    void BeginWait(const QString& text, int maximum) override;
    void StepWait(int position) override;
    void EndWait() override;
    bool waiting() const { return waiting_; }

    // The answer to "Msg144_6601" with a parameter.
    int instanceMessage(int code);
    void FirstActivation();
    // The caption and the tray tip with the own object's name after them.
    void showSiteName(const std::string& site);
    void rebuildAppMenu();
    // Alerts (public for the timer tests).
    void alertSequence(bool urgent);
    void alertBlinkStep();
    int soundsPlayed() const { return sounds_; }
    void minimizeToTray();
    void restoreFromTray();

signals:
    // The service signalled a reconfiguration (it may have created objects): the object list
    // was reloaded; an open object table takes the change too.
    void objectsReconfigured();

public slots:
    void Timer1Timer();
    void FormActivate();
    void ActNewMsgExecute();
    void ActCFGExecute();
    void ActCfgSaveExecute();
    void ActCfgRestoreExecute();
    void ActHelpExecute();
    void N12Click();
    void N15Click();
    void pmnShowClick();
    void pmnCloseClick();
    void PageControl1Change(int index);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QAction* action(const char* name, const QString& caption, const QString& hint = {});
    void buildMenus();
    void formCreate();
    void showForm(const QString& name, bool docked);
    // The journal viewer docked and switched to today's day of the journal.
    void showJournal(std::string_view kind);
    void dockLists(MsgPage page);
    void sound(bool rateLimited);
    void runDailyCleanup();
    void launchApp(int index);
    void savePlacement();

    std::unique_ptr<InstanceServer> instance_;
    EventWatch reconfigWatch_{kEvReCfg};
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* pmn_ = nullptr;
    QList<QAction*> waitDisabled_;
    QList<QWidget*> floating_;
    DailyCleanup cleanup_;
    TDateTime lastSound_ = -1;
    int sounds_ = 0;
    bool firstActivationDone_ = false;
    bool waiting_ = false;
    bool destroyedLogged_ = false;
    qint64 pid_ = 0;
    std::vector<AppEntry> apps_;
};

// The program: single-instance check, then the main window and the message loop.
int runOpDesk(int argc, char** argv);
