// The main window of the workstation.
#include "fm_op_desk.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QProcess>
#include <QScreen>
#include <QSessionManager>
#include <QStatusBar>
#include <QTabBar>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "channel_config.h"
#include "compose_and_send.h"
#include "config_rules.h"
#include "fm_check_crc.h"
#include "fm44tr_moni.h"
#include "fm_44tr_cfg.h"
#include "fm_tr_msg1.h"
#include "data_tree.h"
#include "desk_seams.h"
#include "diag_log.h"
#include "event_journal.h"
#include "file_helpers.h"
#include "form_state.h"
#include "ini_file.h"
#include "log_var_read.h"
#include "messages.h"
#include "qt_translations.h"
#include "switches.h"
#include "text.h"
#include "transport_objects.h"

namespace {

constexpr const char* kVersion = "12.306-16.222-19.420";
// Three seconds expressed as a fraction of a day (3 of 86400 seconds), compared with the
// difference of two nowDateTime values; a rate-limited beep closer than this to the last one is
// skipped.
constexpr double kSoundGap = 3.0 / 86400.0;

// Formats a time as zero-padded hours:minutes:seconds, for example 9 h 5 min 7 s gives "09:05:07";
// the status clock and the alert text both use it.
QString hms(TDateTime t) {
    DateTimeParts p;
    decodeDateTime(t, p);
    return QString("%1:%2:%3").arg(p.hour, 2, 10, QChar('0')).arg(p.minute, 2, 10, QChar('0'))
        .arg(p.second, 2, 10, QChar('0'));
}

// Writes one user-action line to the log and the journal at level 1 unless another level is given,
// such as 2 for the uninstall stop.
void journalUserAction(const std::string& text, int level = 1) {
    logWithJournal("", level, text, true);
}

}  // namespace

// Static, so runOpDesk can set it from the single-instance check before the window exists; once it
// is set, formCreate returns at once, FormActivate stops early while hidden, and closeEvent asks
// for confirmation.
bool TFmOpDesk::quitRequested = false;

// Builds the hidden wait panel above the tab control, the status clock, the three secondary
// windows, the menus, the one-second timer and the instance server, and then runs formCreate,
// which uses the lists, FmInfo and pmn_ built before it.
TFmOpDesk::TFmOpDesk(QWidget* parent) : QMainWindow(parent) {
    setObjectName("FmOpDesk");
    auto* central = new QWidget(this);
    auto* v = new QVBoxLayout(central);
    v->setContentsMargins(2, 2, 2, 2);
    PnWaitMsg = new QWidget(central);
    PnWaitMsg->setObjectName("PnWaitMsg");
    auto* wh = new QHBoxLayout(PnWaitMsg);
    LWaitMsg = new QLabel(PnWaitMsg);
    LWaitMsg->setObjectName("LWaitMsg");
    ProgressBar1 = new QProgressBar(PnWaitMsg);
    ProgressBar1->setObjectName("ProgressBar1");
    wh->addWidget(LWaitMsg);
    wh->addWidget(ProgressBar1, 1);
    PnWaitMsg->hide();
    v->addWidget(PnWaitMsg);
    PageControl1 = new QTabWidget(central);
    PageControl1->setObjectName("PageControl1");
    PageControl1->setDocumentMode(true);
    PageControl1->tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
    // The filter catches double clicks on the tab bar, which tear off the current page.
    PageControl1->tabBar()->installEventFilter(this);
    v->addWidget(PageControl1);
    setCentralWidget(central);
    lTime = new QLabel(this);
    lTime->setObjectName("lTime");
    statusBar()->addPermanentWidget(lTime);

    // Created without a parent, so each one is its own top-level window; the destructor deletes
    // them explicitly.
    FmInfo = new TFmInfo(nullptr);
    FmNewMsg = new TFmNewMsg(nullptr);
    Fm_q17MsgLists = new TFm_q17MsgLists(this, FmInfo, nullptr);
    Fm_q17MsgLists->hide();
    // A close request from the lists removes their tab and hides them without destroying them, so
    // ActMsgView can dock them again later.
    connect(Fm_q17MsgLists, &TFm_q17MsgLists::closeRequested, this, [this] {
        int i = PageControl1->indexOf(Fm_q17MsgLists);
        if (i >= 0) PageControl1->removeTab(i);
        Fm_q17MsgLists->hide();
    });
    connect(FmInfo, &TFmInfo::bringMain, this, &TFmOpDesk::pmnShowClick);
    // alertSequence takes stay-on-top away from FmInfo while the alert is up, so closing the alert
    // gives it back whenever FmInfo is shown.
    connect(FmNewMsg, &TFmNewMsg::closed, this, [this] {
        if (FmInfo->isVisible()) FmInfo->setStayOnTop(true);
    });
    connect(PageControl1, &QTabWidget::currentChanged, this, &TFmOpDesk::PageControl1Change);
    // A right click on a tab offers to tear that page off; a click outside every tab gives index
    // -1 and is ignored.
    connect(PageControl1->tabBar(), &QTabBar::customContextMenuRequested, this, [this](QPoint at) {
        int i = PageControl1->tabBar()->tabAt(at);
        if (i < 0) return;
        QWidget* form = PageControl1->widget(i);
        QMenu menu;
        menu.addAction("Открепить", this, [this, form] { tearOff(form); });
        menu.exec(PageControl1->tabBar()->mapToGlobal(at));
    });

    buildMenus();
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TFmOpDesk::Timer1Timer);

    // Requests from another instance arrive as codes, which instanceMessage answers.
    instance_ = std::make_unique<InstanceServer>(
        "TFmOpDesk", [this](int code) { return instanceMessage(code); });
    // The end of a session closes the window without the confirmation question.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
        quitRequested = closeWithoutQuestion = true;
        journalUserAction("Запрос завершения работы Windows");
    });
    formCreate();
}

// An accepted closeEvent has already journaled, saved the placement and set destroyedLogged_, so
// these steps run here only when the window is destroyed without an accepted close.
TFmOpDesk::~TFmOpDesk() {
    if (!destroyedLogged_) {
        journalUserAction("Завершение работы программы");
        savePlacement();
    }
    if (tray_ != nullptr) tray_->hide();
    for (QWidget* f : floating_) f->removeEventFilter(this);
    delete Fm_q17MsgLists;
    delete FmNewMsg;
    delete FmInfo;
}

// The text is the caption, or the hint when the caption is empty, and a given hint also becomes
// the tool tip; ActMsgsOut, for example, starts with its hint as text and gets a shorter toolbar
// text later.
QAction* TFmOpDesk::action(const char* name, const QString& caption, const QString& hint) {
    auto* a = new QAction(caption.isEmpty() ? hint : caption, this);
    a->setObjectName(name);
    if (!hint.isEmpty()) a->setToolTip(hint);
    return a;
}

// Creates and connects every main action and lays them out in the menu bar, the toolbar and the
// tray menu pmn_; formCreate attaches pmn_ to the tray icon, so this must run first.
void TFmOpDesk::buildMenus() {
    ActNewMsg = action("ActNewMsg", "Создать сообщение");
    ActMsgsOut = action("ActMsgsOut", "", "Исходящие сообщения");
    ActIncom = action("ActIncom", "Входящие");
    ActMsgsSent = action("ActMsgsSent", "", "Контроль отправки");
    ActMsgsSaved = action("ActMsgsSaved", "", "Записанные сообщения");
    ActMsgsSaved->setVisible(false);
    ActMsgView = action("ActMsgView", "Сообщения");
    ActLogView = action("ActLogView", "Просмотр журналов");
    ActLogInp = action("ActLogInp", "Журнал приема");
    ActLogOut = action("ActLogOut", "Журнал передачи");
    ActTSMoni = action("ActTSMoni", "Монитор ТС");
    ActTrMoni = action("ActTrMoni", "Монитор ТПС");
    ActRegFlop = action("ActRegFlop", "Учет съемных носителей");
    ActCRC = action("ActCRC", "Проверка контр.сумм");
    ActChanCFG = action("ActChanCFG", "Настройка каналов");
    ActTrobList = action("ActTrobList", "Таблица трансп.объектов");
    ActGroups = action("ActGroups", "Список групп адресатов");
    ActCFG = action("ActCFG", "Настройка АРМ");
    ActTabApp = action("ActTabApp", "Таблица приложений");
    ActTabAbo = action("ActTabAbo", "Таблица абонентов");
    ActCfgSave = action("ActCfgSave", "Сохранение настроек");
    ActCfgRestore = action("ActCfgRestore", "Восстановление настроек");
    ActHelp = action("ActHelp", "Помощь");

    connect(ActNewMsg, &QAction::triggered, this, &TFmOpDesk::ActNewMsgExecute);
    connect(ActMsgsOut, &QAction::triggered, this, [this] { dockLists(MsgPage::outgoing); });
    connect(ActIncom, &QAction::triggered, this, [this] { dockLists(MsgPage::incoming); });
    connect(ActMsgsSent, &QAction::triggered, this, [this] { dockLists(MsgPage::sent); });
    connect(ActMsgsSaved, &QAction::triggered, this, [this] { dockLists(MsgPage::saved); });
    connect(ActMsgView, &QAction::triggered, this, [this] { ShowDocked(Fm_q17MsgLists); });
    connect(ActLogView, &QAction::triggered, this, [this] { showForm("log_varREAD", true); });
    connect(ActLogInp, &QAction::triggered, this, [this] { showJournal(journalKind::received); });
    connect(ActLogOut, &QAction::triggered, this, [this] { showJournal(journalKind::sent); });
    connect(ActTSMoni, &QAction::triggered, this, [this] { showForm("Fm44trMoni", true); });
    connect(ActTrMoni, &QAction::triggered, this, [this] { showForm("Fm44trMoni", true); });
    connect(ActRegFlop, &QAction::triggered, this, [this] { showForm("Fm_aytFlop", true); });
    connect(ActCRC, &QAction::triggered, this, [this] { showForm("Fm_CheckCRC", true); });
    // Opens the channel setup and then rereads the channel file; a load that succeeds with zero
    // channels warns that no message exchange is possible.
    connect(ActChanCFG, &QAction::triggered, this, [this] {
        showForm("FmChCfg", false);
        o_ioList channels;
        std::string err;
        bool wasEmpty = false;
        if (loadChannels(channelCfgFile(), channels, err, wasEmpty) && channels.count() == 0)
            deskDialogs().inform(this, "Предупреждение",
                                 "Не определены каналы связи.\rОбмен сообщениями невозможен.");
    });
    // After the object table is edited, the lists reload the transport objects they show.
    connect(ActTrobList, &QAction::triggered, this, [this] {
        showForm("Fm44trCfg", false);
        Fm_q17MsgLists->objectsEdited();
    });
    connect(ActGroups, &QAction::triggered, this, [this] { showForm("Fm_Groups", false); });
    connect(ActCFG, &QAction::triggered, this, &TFmOpDesk::ActCFGExecute);
    // Edits to the application table appear in the Приложения menu at once.
    connect(ActTabApp, &QAction::triggered, this, [this] {
        showForm("fr_appl", false);
        rebuildAppMenu();
    });
    connect(ActCfgSave, &QAction::triggered, this, &TFmOpDesk::ActCfgSaveExecute);
    connect(ActCfgRestore, &QAction::triggered, this, &TFmOpDesk::ActCfgRestoreExecute);
    connect(ActHelp, &QAction::triggered, this, &TFmOpDesk::ActHelpExecute);
    // Windows that later parts of the workstation bring stay greyed until they exist.
    const std::pair<QAction*, const char*> later[] = {
        {ActLogView, "log_varREAD"}, {ActLogInp, "log_varREAD"}, {ActLogOut, "log_varREAD"},
        {ActTSMoni, "Fm44trMoni"},   {ActTrMoni, "Fm44trMoni"},  {ActRegFlop, "Fm_aytFlop"},
        {ActCRC, "Fm_CheckCRC"},     {ActChanCFG, "FmChCfg"},    {ActTrobList, "Fm44trCfg"},
        {ActGroups, "Fm_Groups"},    {ActTabApp, "fr_appl"}};
    // An action is enabled only when its form name is registered in deskSeams().forms; showForm
    // likewise does nothing for names that are not registered.
    for (auto& [a, form] : later) a->setEnabled(deskSeams().forms.count(form) != 0);

    QMenu* msgs = menuBar()->addMenu("Сообщения");
    msgs->addActions({ActNewMsg, ActMsgView, ActMsgsOut, ActIncom, ActMsgsSent, ActMsgsSaved});
    msgs->addSeparator();
    auto* n15 = msgs->addAction("Выход", this, &TFmOpDesk::N15Click);
    n15->setObjectName("N15");
    QMenu* logs = menuBar()->addMenu("Журналы");
    logs->addActions({ActLogView, ActLogInp, ActLogOut});
    QMenu* transport = menuBar()->addMenu("Транспорт");
    transport->addActions({ActTSMoni, ActTrMoni, ActChanCFG, ActTrobList, ActGroups});
    QMenu* service = menuBar()->addMenu("Сервис");
    service->addActions({ActRegFlop, ActCRC, ActCFG, ActTabApp, ActTabAbo});
    ActTabAbo->setVisible(false);  // mnTabAbo is hidden
    service->addSeparator();
    service->addActions({ActCfgSave, ActCfgRestore});
    mnApp = menuBar()->addMenu("Приложения");
    mnApp->setObjectName("mnApp");
    QMenu* help = menuBar()->addMenu("Помощь");
    help->addAction(ActHelp);
    auto* n12 = help->addAction("О программе", this, &TFmOpDesk::N12Click);
    n12->setObjectName("N12");

    QToolBar* bar = addToolBar("Панель");
    bar->setObjectName("ToolBar1");
    bar->setMovable(false);
    // Shortened after the menus were filled; because the menu items show the same QAction, they
    // carry the short text as well.
    ActMsgsOut->setText("Исходящие");
    ActMsgsSent->setText("Контроль");
    bar->addActions({ActNewMsg, ActMsgsOut, ActIncom, ActMsgsSent, ActTrMoni, ActLogView, ActCFG});

    pmn_ = new QMenu(this);
    pmn_->setObjectName("pmn");
    pmn_->addAction("Развернуть", this, &TFmOpDesk::pmnShowClick)->setObjectName("pmnShow");
    pmn_->addAction("Завершить", this, &TFmOpDesk::pmnCloseClick)->setObjectName("pmnClose");
}

// Sets up logging, restores window placement, reads the settings, writes the log header and the
// start entry, cleans the temp folder, and creates the tray icon with pmn_ as its menu where a
// system tray exists.
void TFmOpDesk::formCreate() {
    if (quitRequested) return;
    // Log level: "debug level" of opDesk.ini when present and not below -1, at least 4.
    const std::string ini = deskIniFile();
    // -2 means the key is absent. For example, 7 in the ini gives 7, and -1 becomes 4 after the
    // max; when the key is absent, the current level is kept but raised to at least 4.
    int level = iniReadInt(ini, "common", "debug level", true, -2);
    if (level >= -1) logSettings().level = level;
    logSettings().level = std::max(logSettings().level, 4);
    if (logSettings().mainLog.empty()) logSettings().mainLog = mainLogFile();
    setWindowTitle("Ларет");
    // Placement: the main window with its tabs, the message lists (docked later, so restored
    // on their own) and the statistics window. The program shows the main window itself and
    // the timer shows the statistics window, so neither is shown here.
    resize(1100, 640);
    restoreForm(ini, this, false);
    restoreForm(ini, Fm_q17MsgLists, false);
    restoreForm(ini, FmInfo, false);
    settings = readDeskSettings();
    const std::string now = timeText("D", nowDateTime()) + " " + timeText("T", nowDateTime());
    setLogHeader(std::string("версия ") + kVersion + ", работа с " + now + "\r\n");
    logLine("", "~", 0);
    journalUserAction(std::string("Начало работы программы, версия ") + kVersion);
    cleanTempDir(nowDateTime());
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(windowIcon(), this);
        // Tool tips are cut to 127 characters.
        tray_->setToolTip(QString("АРМ транспортной системы").left(127));
        tray_->setContextMenu(pmn_);
        // Only a plain click (Trigger) restores the window; the other choices go through the
        // context menu.
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::Trigger) restoreFromTray();
        });
    }
}

// For example, base "X" and site "North" give "X — North"; an empty site leaves the base
// unchanged.
QString siteCaption(const QString& base, const std::string& site) {
    return site.empty() ? base : base + " — " + qs(site);
}

void TFmOpDesk::showSiteName(const std::string& site) {
    // Two sites on one machine (a hub and a test site) must not look alike: the own object's
    // name follows the caption and the tray's tip.
    setWindowTitle(siteCaption("АРМ Транспортной системы", site));
    if (tray_ != nullptr) tray_->setToolTip(siteCaption("АРМ транспортной системы", site).left(127));
}

void TFmOpDesk::savePlacement() {
    const std::string ini = deskIniFile();
    saveForm(ini, this);
    // Docked, the message lists are saved with the main window; torn off or closed, apart.
    if (!isAncestorOf(Fm_q17MsgLists)) saveForm(ini, Fm_q17MsgLists);
    saveForm(ini, FmInfo);
}

// ---------------------------------------------------------------- docking

bool TFmOpDesk::isDocked(QWidget* form) const { return PageControl1->indexOf(form) >= 0; }

// Puts a form in a tab when it is not already there: a torn-off form first leaves floating_ and
// loses the filter, then becomes a plain widget again and takes its window title as the tab text.
// In every case the form is shown and made current.
void TFmOpDesk::ShowDocked(QWidget* form) {
    if (form == nullptr) return;
    if (!isDocked(form)) {
        if (floating_.contains(form)) {
            form->removeEventFilter(this);
            floating_.removeAll(form);
        }
        form->setWindowFlags(Qt::Widget);
        PageControl1->addTab(form, form->windowTitle());
    }
    form->show();
    PageControl1->setCurrentWidget(form);
}

// Acts only on docked forms: the form becomes a parentless top-level window of the tab area's
// size, and the filter turns its later close into redocking.
void TFmOpDesk::tearOff(QWidget* form) {
    int i = PageControl1->indexOf(form);
    if (i < 0) return;
    PageControl1->removeTab(i);
    form->setParent(nullptr, Qt::Window);
    form->resize(PageControl1->size());
    form->installEventFilter(this);
    floating_.append(form);
    form->show();
}

void TFmOpDesk::ShowOverMain(QDialog* dialog) {
    // frame is the height of the title bar plus the border, so the dialog sits over the main
    // window below its title, inset 4 pixels at each side; exec blocks until the dialog closes.
    const int frame = frameGeometry().height() - geometry().height();
    dialog->setGeometry(x() + 4, y() + frame - 4, width() - 8, height() - frame);
    dialog->exec();
}

// Finds the form's factory by name and reuses a child of this window that already has that name;
// otherwise the factory builds the form, which is named, marked with kFormFrameProperty and has
// its placement restored once.
void TFmOpDesk::showForm(const QString& name, bool docked) {
    auto it = deskSeams().forms.find(name);
    if (it == deskSeams().forms.end()) return;
    QWidget* form = findChild<QWidget*>(name);
    if (form == nullptr) {
        form = it->second(this);
        if (form == nullptr) return;
        form->setObjectName(name);
        form->setProperty(kFormFrameProperty, true);
        restoreForm(deskIniFile(), form, false);
    }
    if (docked) ShowDocked(form);
    else if (auto* d = qobject_cast<QDialog*>(form)) ShowOverMain(d);
}

// The journal viewer is docked first so that findChild can reach it; kind then picks which journal
// it shows.
void TFmOpDesk::showJournal(std::string_view kind) {
    showForm("log_varREAD", true);
    if (auto* viewer = findChild<Tlog_varREAD*>("log_varREAD")) viewer->SelectJournal(std::string(kind));
}

void TFmOpDesk::dockLists(MsgPage page) {
    ShowDocked(Fm_q17MsgLists);
    Fm_q17MsgLists->showPage(page);
}

bool TFmOpDesk::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close) {
        auto* w = qobject_cast<QWidget*>(watched);
        if (w != nullptr && floating_.contains(w)) {
            // A torn-off window goes back to its tab instead of closing.
            event->ignore();
            // Queued, so redocking runs after this close event is finished instead of inside it.
            QMetaObject::invokeMethod(this, [this, w] { ShowDocked(w); }, Qt::QueuedConnection);
            return true;
        }
    }
    // A double click anywhere on the tab bar tears off the page that is current.
    if (watched == PageControl1->tabBar() && event->type() == QEvent::MouseButtonDblClick) {
        tearOff(PageControl1->currentWidget());
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

// Showing the lists tab runs their FormActivate, and the main window's help context follows the
// page shown.
void TFmOpDesk::PageControl1Change(int) {
    if (QWidget* w = PageControl1->currentWidget()) {
        if (w == Fm_q17MsgLists) Fm_q17MsgLists->FormActivate();
        setProperty("helpContext", w->property("helpContext"));
    }
}

// ---------------------------------------------------------------- wait panel

void TFmOpDesk::BeginWait(const QString& text, int maximum) {
    LWaitMsg->setText(text);
    // Makes the panel wide enough for the text plus the label's left offset on both sides.
    PnWaitMsg->setMinimumWidth(LWaitMsg->sizeHint().width() + 2 * LWaitMsg->x());
    // A maximum of 0 or less shows only the text, with no progress bar.
    ProgressBar1->setVisible(maximum > 0);
    if (maximum > 0) ProgressBar1->setMaximum(maximum);
    PnWaitMsg->show();
    // Only the first BeginWait of a series records the actions that are enabled, so EndWait
    // re-enables exactly those and leaves the ones that were already disabled alone.
    if (!waiting_) {
        waiting_ = true;
        waitDisabled_.clear();
        for (QAction* a : menuBar()->actions())
            if (a->isEnabled()) waitDisabled_.append(a);
        for (QAction* a : findChild<QToolBar*>("ToolBar1")->actions())
            if (a->isEnabled()) waitDisabled_.append(a);
        for (QAction* a : waitDisabled_) a->setEnabled(false);
        PageControl1->setEnabled(false);
    }
}

void TFmOpDesk::StepWait(int position) {
    ProgressBar1->setValue(position);
    // Lets paint and timer events run during a long scan while holding back keyboard and mouse
    // input.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TFmOpDesk::EndWait() {
    ProgressBar1->hide();
    LWaitMsg->clear();
    PnWaitMsg->hide();
    for (QAction* a : waitDisabled_) a->setEnabled(true);
    waitDisabled_.clear();
    PageControl1->setEnabled(true);
    waiting_ = false;
}

// ---------------------------------------------------------------- start and activation

void TFmOpDesk::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Queued, so FormActivate runs after the show has finished.
    QMetaObject::invokeMethod(this, &TFmOpDesk::FormActivate, Qt::QueuedConnection);
}

// Runs after each show, and the first time also runs the one-time start checks; while a quit is
// pending and the window is hidden, it stops before rebuilding the menu and starting the timer.
void TFmOpDesk::FormActivate() {
    if (!firstActivationDone_) FirstActivation();
    if (quitRequested && !isVisible()) return;
    rebuildAppMenu();
    Timer1->start();
}

// Start checks, run once: it checks admin rights when the program lies under the system folder,
// docks the lists and the monitor, restores the last tab and cleans up. It then warns about a
// missing own object, an empty channel file and duplicate object names; the later steps are
// skipped once a quit is requested.
void TFmOpDesk::FirstActivation() {
    if (firstActivationDone_) return;
    firstActivationDone_ = true;
    if (underSystemFolder(programFile()) && !isAdministrator(adminGroup())) {
        deskDialogs().inform(this, "Ошибка", "Требуются права администратора.");
        quitRequested = closeWithoutQuestion = true;
        // A queued close that runs after activation returns; closeWithoutQuestion skips the
        // confirmation.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    pid_ = QCoreApplication::applicationPid();
    ShowDocked(Fm_q17MsgLists);
    // closeEvent writes trmoni with the monitor's visibility, so the monitor comes back when it
    // was open at the last exit.
    if (iniReadBool(deskIniFile(), "common", "trmoni", false)) showForm("Fm44trMoni", true);
    // The tabs exist only now: the page saved last comes forward again.
    restoreTabWidget(deskIniFile(), this, PageControl1);
    runDailyCleanup();
    o_trobList& objects = Fm_q17MsgLists->objects();
    // own() is null when no own object is set, and the caption then shows no site.
    showSiteName(objects.own() ? objects.own()->name : std::string());
    if (objects.own() == nullptr) {
        deskDialogs().inform(this, "Предупреждение",
                             "Не определен собственный объект\rНастройте таблицу транспортных объектов");
        if (!quitRequested) ActTrobList->trigger();
    }
    if (!quitRequested) {
        o_ioList channels;
        std::string err;
        bool wasEmpty = false;
        loadChannels(channelCfgFile(), channels, err, wasEmpty);
        if (wasEmpty) {
            deskDialogs().inform(this, "Предупреждение",
                                 "Не определены каналы связи\rНастройте таблицу каналов связи");
            ActChanCFG->trigger();
        }
    }
    const std::string dup = duplicateNamesText(objects);
    if (!quitRequested && !dup.empty())
        deskDialogs().inform(this, "Ошибка", qs(dup + ".\rИсправьте таблицу транспортных объектов"));
}

void TFmOpDesk::runDailyCleanup() { cleanup_.run(nowDateTime()); }

// Rereads the application table. Disabled entries get no menu item, and each item keeps its table
// index i, so launchApp reads the same entry in apps_.
void TFmOpDesk::rebuildAppMenu() {
    mnApp->clear();
    apps_ = readAppTable(appTableFile());
    for (size_t i = 0; i < apps_.size(); ++i) {
        if (!apps_[i].enabled) continue;
        QAction* a = mnApp->addAction(qs(apps_[i].name));
        a->setData(static_cast<int>(i));
        connect(a, &QAction::triggered, this, [this, i] { launchApp(static_cast<int>(i)); });
    }
}

// Checks in turn that the program exists (code 2), the working directory exists (3) and the
// program is executable (5), then starts it detached with its parameters split like a command
// line. A successful start is journaled, and every other case reports launchErrorText(code).
void TFmOpDesk::launchApp(int index) {
    // An index out of range does nothing, for example when the table was reread with fewer rows.
    if (index < 0 || index >= static_cast<int>(apps_.size())) return;
    const AppEntry& e = apps_[index];
    const QString dir = qs(appWorkDir(e));
    int code = 0;
    if (!QFileInfo(qs(e.program)).exists()) code = 2;
    else if (!QDir(dir).exists()) code = 3;
    else if (!QFileInfo(qs(e.program)).isExecutable()) code = 5;
    else if (!QProcess::startDetached(qs(e.program), QProcess::splitCommand(qs(e.parameters)), dir))
        code = 0;
    else {
        journalUserAction(launchJournalText(e));
        return;
    }
    deskDialogs().inform(this, "Запуск приложения",
                         "Ошибка при запуске приложения\r" + qs(launchErrorText(code)));
}

// ---------------------------------------------------------------- timer and alerts

void TFmOpDesk::Timer1Timer() {
    // Runs every second, in this order: clock, uninstall stop, new-message alerts, lists refresh,
    // reconfiguration, daily cleanup, statistics window and alert blink.
    const TDateTime now = nowDateTime();
    lTime->setText("  " + hms(now) + "  ");
    if (checkReInst()) {
        journalUserAction("Останов на деинсталляцию", 2);
        // A request from an uninstaller: the workstation closes without asking.
        quitRequested = closeWithoutQuestion = true;
        Timer1->stop();
        close();
        return;
    }
    // An urgent message is checked first, and an ordinary one raises an alert only when this tick
    // found no urgent one.
    if (checkNewMessage(true)) alertSequence(true);
    else if (checkNewMessage(false)) alertSequence(false);
    // The lists refresh only while they are visible.
    if (Fm_q17MsgLists->isVisible()) Fm_q17MsgLists->timerTick();
    if (reconfigWatch_.fired()) {
        Fm_q17MsgLists->objectsEdited();
        emit objectsReconfigured();
    }
    runDailyCleanup();
    // With showWinStat off, a shown statistics window is hidden. With it on, the window is shown
    // when hidden or when the application is inactive, is placed at the top right of the primary
    // screen only when it was hidden, and gets its clock updated every tick.
    if (!settings.showWinStat && FmInfo->isVisible()) FmInfo->hide();
    if (settings.showWinStat) {
        if (FmInfo->isHidden() || QGuiApplication::applicationState() != Qt::ApplicationActive) {
            if (FmInfo->isHidden()) {
                // Top right corner of the screen.
                if (QScreen* s = QGuiApplication::primaryScreen())
                    FmInfo->move(s->availableGeometry().right() - FmInfo->frameGeometry().width(),
                                 s->availableGeometry().top());
            }
            FmInfo->show();
        }
        FmInfo->updateClock(now);
    }
    alertBlinkStep();
}

// Rate-limited calls are dropped within kSoundGap of the last sound, and a negative lastSound_
// means no sound has played yet. For example, after a beep at 10:00:00, a blink beep at 10:00:02
// is skipped and one at 10:00:04 plays.
void TFmOpDesk::sound(bool rateLimited) {
    const TDateTime now = nowDateTime();
    if (rateLimited && lastSound_ >= 0 && now - lastSound_ < kSoundGap) return;
    lastSound_ = now;
    ++sounds_;
    deskDialogs().playSound(qs(joinPath(programDir(), "sNewMessage.wav")));
}

// mode above 0 beeps once and shows the alert, and mode 0 or below only docks the incoming page.
// An urgent alert sets urgent, which only the Закрыть button clears, so a later ordinary message
// changes neither its title nor its text.
void TFmOpDesk::alertSequence(bool urgent) {
    const int mode = urgent ? settings.beepOnNewMessage2 : settings.beepOnNewMessage4;
    if (mode > 0) sound(false);
    dockLists(MsgPage::incoming);
    if (mode <= 0) return;
    if (urgent) {
        FmNewMsg->setWindowTitle("Внимание! Срочное сообщение");
        FmNewMsg->urgent = true;
    } else if (!FmNewMsg->urgent) {
        FmNewMsg->setWindowTitle("Внимание! Новое сообщение");
    }
    if (urgent || !FmNewMsg->urgent)
        FmNewMsg->Panel1->setText("Получено новое сообщение (" + hms(nowDateTime()) + ")");
    // FmInfo gives up stay-on-top so that the alert can stay on top; the closed signal gives it
    // back.
    if (FmInfo->isVisible()) FmInfo->setStayOnTop(false);
    FmNewMsg->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    FmNewMsg->show();
    FmNewMsg->raise();
    FmNewMsg->activateWindow();
}

// Paints the current phase and then flips it, so the colours alternate each second. Mode 2 tries
// to beep only on ticks that start from the clear phase, every 2 seconds, and kSoundGap lets every
// second try through, about one beep every 4 seconds.
void TFmOpDesk::alertBlinkStep() {
    if (!FmNewMsg->isVisible()) return;
    FmNewMsg->paintPhase();
    FmNewMsg->raise();
    const bool wasClear = !FmNewMsg->phase;
    FmNewMsg->phase = !FmNewMsg->phase;
    const int mode = FmNewMsg->urgent ? settings.beepOnNewMessage2 : settings.beepOnNewMessage4;
    if (wasClear && mode == 2) sound(true);
}

// ---------------------------------------------------------------- tray, messages, closing

int TFmOpDesk::instanceMessage(int code) {
    if (code == kMsgStop) {
        quitRequested = closeWithoutQuestion = true;
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return kMsgStop;
    }
    if (code == kMsgShow) {
        QMetaObject::invokeMethod(this, &TFmOpDesk::restoreFromTray, Qt::QueuedConnection);
        return kMsgShow;
    }
    return 0;
}

void TFmOpDesk::minimizeToTray() {
    if (tray_ == nullptr) return;
    if (FmInfo->isVisible()) FmInfo->setStayOnTop(false);
    tray_->show();
    hide();
}

void TFmOpDesk::restoreFromTray() {
    showNormal();
    raise();
    activateWindow();
    if (tray_ != nullptr) tray_->hide();
    if (FmInfo->isVisible()) FmInfo->setStayOnTop(true);
}

// Minimizing goes to the tray when a tray icon exists; the call is queued so the state change
// finishes first.
void TFmOpDesk::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_ != nullptr)
        QMetaObject::invokeMethod(this, &TFmOpDesk::minimizeToTray, Qt::QueuedConnection);
    QMainWindow::changeEvent(event);
}

void TFmOpDesk::resizeEvent(QResizeEvent* event) { QMainWindow::resizeEvent(event); }

void TFmOpDesk::pmnShowClick() { restoreFromTray(); }

// A menu exit counts as a quit request, so closeEvent asks for confirmation.
void TFmOpDesk::pmnCloseClick() {
    quitRequested = true;
    close();
}

void TFmOpDesk::N15Click() {
    quitRequested = true;
    close();
}

void TFmOpDesk::closeEvent(QCloseEvent* event) {
    // The window's own close box counts as a request to end the program.
    if (event->spontaneous()) quitRequested = true;
    // The monitor's visibility is stored even when the close is then refused, so FirstActivation
    // reopens it at the next start.
    iniWriteBool(deskIniFile(), "common", "trmoni",
                 findChild<QWidget*>("Fm44trMoni") && findChild<QWidget*>("Fm44trMoni")->isVisible());
    // Without quitRequested or closeWithoutQuestion, the close is refused with no question; for
    // example, a close() from code with neither flag set keeps the window open.
    bool grant = closeWithoutQuestion ||
                 (quitRequested &&
                  deskDialogs().ask(this, "Запрос подтверждения",
                                    "Вы действительно хотите завершить работу АРМ транспортной подсистемы?"));
    if (!grant) {
        event->ignore();
        return;
    }
    Timer1->stop();
    journalUserAction("Завершение работы программы");
    savePlacement();
    // Tells the destructor that the closing steps are already done.
    destroyedLogged_ = true;
    FmNewMsg->hide();
    FmInfo->hide();
    for (QWidget* f : floating_) f->hide();
    if (tray_ != nullptr) tray_->hide();
    event->accept();
}

// ---------------------------------------------------------------- actions

void TFmOpDesk::ActNewMsgExecute() {
    // The compose action of the lists runs with the outgoing page shown.
    dockLists(MsgPage::outgoing);
    Fm_q17MsgLists->ActAddMsg->trigger();
}

void TFmOpDesk::ActCFGExecute() {
    TFmCfg dialog(this);
    dialog.FormActivate();
    // Settings are reread only when the dialog is accepted.
    if (dialog.exec() == QDialog::Accepted) settings = readDeskSettings();
}

void TFmOpDesk::ActCfgSaveExecute() {
    QString dir = deskDialogs().chooseDirectory(this, "Сохранение настроек", QDir::homePath());
    if (dir.isEmpty()) return;
    std::string err;
    if (!saveSettingsTo(ss(dir), err)) deskDialogs().inform(this, "Ошибка", qs(err));
    else journalUserAction("Сохранение настроек в " + ss(dir));
}

void TFmOpDesk::ActCfgRestoreExecute() {
    QString dir = deskDialogs().chooseDirectory(this, "Восстановление настроек", QDir::homePath());
    if (dir.isEmpty()) return;
    std::string err;
    if (!restoreSettingsFrom(ss(dir), err)) {
        deskDialogs().inform(this, "Ошибка", qs(err));
        return;
    }
    journalUserAction("Восстановление настроек из " + ss(dir));
    // After the files are restored, the channel settings, the desk settings, the transport
    // objects, the reconfiguration signal and the application menu are refreshed in turn.
    readChannelSettings();
    settings = readDeskSettings();
    Fm_q17MsgLists->reloadObjects();
    signalReconfigure();
    rebuildAppMenu();
}

// Opens the first guide file found; when none of the paths exists, nothing happens.
void TFmOpDesk::ActHelpExecute() {
    // The operator's guide: beside the program, or in the source tree's docs.
    for (const QString& p : {qs(joinPath(programDir(), "workstation.md")),
                             qs(joinPath(programDir(), "../docs/workstation.md")),
                             QString(SITENET_DOCS_DIR "/workstation.md")}) {
        if (QFileInfo::exists(p)) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(p).absoluteFilePath()));
            return;
        }
    }
}

void TFmOpDesk::N12Click() {
    deskDialogs().inform(this, "Информация о программе",
                         QString("АРМ транспортной системы\rверсия ") + kVersion);
}

// ---------------------------------------------------------------- the program

int runOpDesk(int argc, char** argv) {
    // Sets up the application and the shared registrations, then the single-instance check. When
    // that check or a previous request sets quit, it returns 0 before any window is built;
    // otherwise the window registrations follow and the main window runs the event loop.
    QApplication app(argc, argv);
    installQtTranslations(app);
    setCommandLine(argc, argv);
    registerMessageModel();
    registerTrobClasses();
    ensureJournals();
    applyLogSwitches(deskIniFile());
    bool quit = false;
    checkSingleInstance("TFmOpDesk", switchValue("stop"), quit);
    TFmOpDesk::quitRequested = TFmOpDesk::quitRequested || quit;
    if (TFmOpDesk::quitRequested) return 0;
    registerComposition();
    registerJournalViewer();
    registerReader();
    registerChecksumWindow();
    registerTransportMonitor();
    registerConfigWindows();
    TFmOpDesk main;
    main.show();
    return app.exec();
}
