// The main window: new-message alerts driven by the events and the timer, the single-instance
// socket with "stop", and the settings dialog's keys and command files.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <filesystem>

#include "channel_config.h"
#include "channel_status.h"
#include "data_tree.h"
#include "demo_site.h"
#include "desk_settings.h"
#include "fake_dialogs.h"
#include "file_helpers.h"
#include "fm_op_desk.h"
#include "ini_file.h"
#include "qt_translations.h"
#include "site_sandbox.h"
#include "test_clock.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a demo site built at the test clock's time; TFmOpDesk::quitRequested is static,
// so it is cleared both before and after each test so that a quit request never carries over into
// the next test.
class OpDeskTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        // ASSERT in SetUp stops the test before its body runs if the demo site cannot be built;
        // err carries the reason into the failure output.
        ASSERT_TRUE(buildDemoSite(clock.t, err)) << err;
        TFmOpDesk::quitRequested = false;
    }
    void TearDown() override { TFmOpDesk::quitRequested = false; }
    // The first argument sets the mode for urgent messages and the second the mode for other
    // messages; tests call this before start() so the window they create sees these values.
    void setModes(int urgent, int other) {
        iniWriteInt(deskCfgFile(), "common", "beepOnNewMessage2", urgent);
        iniWriteInt(deskCfgFile(), "common", "beepOnNewMessage4", other);
    }
    // FirstActivation runs the window's first-activation path. closeWithoutQuestion is then set so
    // that destroying the window at the end of a test never opens a question; tests that check the
    // question turn it back off.
    std::unique_ptr<TFmOpDesk> start() {
        auto w = std::make_unique<TFmOpDesk>();
        w->FirstActivation();
        w->closeWithoutQuestion = true;
        return w;
    }

    // The tests advance this clock between timer ticks to simulate elapsed time without waiting.
    TestClock clock{46000.5};
    SiteSandbox sandbox;
    // Records every information box and question instead of showing it, and supplies the answers
    // the tests choose.
    FakeDialogs dialogs;
};

// Both events are raised before a single tick, and only the urgent one is handled on that tick:
// the alert window opens with the urgent caption, one sound plays and the lists switch to the
// incoming page.
TEST_F(OpDeskTest, UrgentAlertFirstNonUrgentWaitsForTheNextTick) {
    setModes(1, 1);
    auto w = start();
    signalNewMessage(true);
    signalNewMessage(false);
    w->Timer1Timer();
    EXPECT_TRUE(w->FmNewMsg->isVisible());
    EXPECT_EQ(w->FmNewMsg->windowTitle(), "Внимание! Срочное сообщение");
    EXPECT_EQ(w->soundsPlayed(), 1);
    EXPECT_EQ(w->Fm_q17MsgLists->currentPage(), MsgPage::incoming);
    // The non-urgent event is still set and is handled on the next tick: a sound, but the
    // urgent alert keeps its caption and text.
    const QString text = w->FmNewMsg->Panel1->text();
    clock.advanceSeconds(5);
    w->Timer1Timer();
    EXPECT_EQ(w->soundsPlayed(), 2);
    EXPECT_EQ(w->FmNewMsg->windowTitle(), "Внимание! Срочное сообщение");
    EXPECT_EQ(w->FmNewMsg->Panel1->text(), text);
    // False here shows the second tick consumed the non-urgent event rather than leaving it
    // pending.
    EXPECT_FALSE(checkNewMessage(false));
    // Closing clears the urgent flag; a later non-urgent message gets its own caption.
    w->FmNewMsg->Button1Click();
    // Only after Button1Click has closed the alert can a non-urgent message set the plain caption.
    signalNewMessage(false);
    w->Timer1Timer();
    EXPECT_EQ(w->FmNewMsg->windowTitle(), "Внимание! Новое сообщение");
}

// Mode 0 still switches to the incoming page even though the lists were left on the sent page, but
// it plays no sound and shows no alert.
TEST_F(OpDeskTest, ModeZeroBringsTheIncomingPageWithoutSoundOrAlert) {
    setModes(0, 0);
    auto w = start();
    w->Fm_q17MsgLists->showPage(MsgPage::sent);
    signalNewMessage(true);
    w->Timer1Timer();
    EXPECT_FALSE(w->FmNewMsg->isVisible());
    EXPECT_EQ(w->soundsPlayed(), 0);
    EXPECT_EQ(w->Fm_q17MsgLists->currentPage(), MsgPage::incoming);
}

TEST_F(OpDeskTest, BlinkAlternatesColoursAndModeTwoRepeatsTheSoundAtMostEveryThreeSeconds) {
    setModes(2, 1);
    auto w = start();
    signalNewMessage(true);
    w->Timer1Timer();  // alert sound, then the first blink step (phase was clear: a sound, skipped)
    EXPECT_EQ(w->soundsPlayed(), 1);
    std::vector<QColor> colours;
    // Six one-second ticks; the panel colour is sampled after each tick, and the first three
    // samples must alternate red, yellow, red.
    for (int i = 0; i < 6; ++i) {
        clock.advanceSeconds(1);
        w->Timer1Timer();
        colours.push_back(w->FmNewMsg->Panel1->palette().color(QPalette::Window));
    }
    EXPECT_EQ(colours[0], QColor("red"));
    EXPECT_EQ(colours[1], QColor("yellow"));
    EXPECT_EQ(colours[2], QColor("red"));
    // Sounds on every second tick, 2 s apart, so every other one is skipped: 6 s give 1 or 2.
    EXPECT_GE(w->soundsPlayed(), 2);
    EXPECT_LE(w->soundsPlayed(), 3);
}

TEST_F(OpDeskTest, SecondStartIsRefusedAndStopClosesTheRunningOneWithoutQuestion) {
    auto w = start();
    w->closeWithoutQuestion = false;
    w->show();
    dialogs.informed.clear();  // the first activation's notices
    bool quit = false;
    // With stop false, a running instance makes the second start quit after exactly one error
    // notice.
    checkSingleInstance("TFmOpDesk", false, quit);
    EXPECT_TRUE(quit);
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].text, "Повторный запуск программы");
    EXPECT_TRUE(dialogs.informed[0].caption.startsWith("Ошибка. "));

    quit = false;
    // With stop true, the running window is asked to close. The close does not happen inside this
    // call, so the loop processes events up to 50 times for 20 ms each until the window hides.
    checkSingleInstance("TFmOpDesk", true, quit);
    EXPECT_TRUE(quit);
    for (int i = 0; i < 50 && w->isVisible(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(w->isVisible());
    // No question is asked even though closeWithoutQuestion is false, so the stop path closes
    // without one.
    EXPECT_TRUE(dialogs.asked.empty());
    EXPECT_EQ(dialogs.informed.size(), 1u);  // "stop" shows nothing
}

TEST_F(OpDeskTest, StopWithoutARunningInstanceEndsAtOnce) {
    bool quit = false;
    // quit is set and no notice is shown when there is no running instance to stop.
    checkSingleInstance("TFmOpDesk", true, quit);
    EXPECT_TRUE(quit);
    EXPECT_TRUE(dialogs.informed.empty());
}

TEST_F(OpDeskTest, CloseAsksOnlyWhenQuitWasRequested) {
    auto w = start();
    w->closeWithoutQuestion = false;
    w->show();
    // A "no" answer, so that the first quit request leaves the window open.
    dialogs.answer = false;
    w->close();  // not a quit request: refused without a question
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(dialogs.asked.empty());
    // N15Click counts as a quit request, unlike the plain close() above, so only this call asks
    // the question.
    w->N15Click();
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked[0].text, "Вы действительно хотите завершить работу АРМ транспортной подсистемы?");
    EXPECT_TRUE(w->isVisible());
    dialogs.answer = true;
    w->N15Click();
    EXPECT_FALSE(w->isVisible());
}

TEST_F(OpDeskTest, PlacementPagesAndColumnsComeBackAfterARestart) {
    // The loop runs twice with shifted values, so the second pass cannot pass on values saved by
    // the first.
    for (bool tornOff : {false, true}) {
        SCOPED_TRACE(tornOff ? "message lists torn off" : "message lists docked");
        const int shift = tornOff ? 10 : 0;
        QSize info;
        {
            auto w = start();
            w->move(30 + shift, 40);
            w->resize(600 + shift, 400);
            TFm_q17MsgLists* lists = w->Fm_q17MsgLists;
            lists->showPage(MsgPage::incoming);
            lists->view(MsgPage::incoming)->setColumnWidth(1, 91 + shift);
            lists->view(MsgPage::objects)->setColumnWidth(1, 123 + shift);
            lists->eSearch->setText("Центр");
            lists->RGmask->button(3)->setChecked(true);
            w->FmInfo->resize(w->FmInfo->width() + 20 + shift, w->FmInfo->height() + 10);
            info = w->FmInfo->size();
            if (tornOff) w->tearOff(lists);
        }  // saved when destroyed
        const std::string ini = deskIniFile();
        // The fallback of -1 makes a missing key fail the comparison instead of matching a
        // default.
        EXPECT_EQ(iniReadInt(ini, "FmOpDesk", "left", true, -1), 30 + shift);
        EXPECT_EQ(iniReadInt(ini, "Fm_q17MsgLists", "HCinp(colwidth1)", true, -1), 91 + shift);
        EXPECT_EQ(iniReadInt(ini, "Fm_q17MsgLists", "colwidth(SGObj)1", true, -1), 123 + shift);
        EXPECT_EQ(iniReadInt(ini, "FmInfo", "width", true, -1), info.width());

        auto w = start();
        TFm_q17MsgLists* lists = w->Fm_q17MsgLists;
        EXPECT_EQ(w->pos(), QPoint(30 + shift, 40));
        EXPECT_EQ(w->size(), QSize(600 + shift, 400));
        // Lists torn off before the restart come back docked.
        EXPECT_TRUE(w->isDocked(lists));
        EXPECT_EQ(lists->currentPage(), MsgPage::incoming);
        EXPECT_EQ(lists->view(MsgPage::incoming)->columnWidth(1), 91 + shift);
        EXPECT_EQ(lists->view(MsgPage::objects)->columnWidth(1), 123 + shift);
        EXPECT_EQ(lists->eSearch->text(), "Центр");
        EXPECT_EQ(lists->RGmask->checkedId(), 3);
        EXPECT_EQ(w->FmInfo->size(), info);
    }
}

// Each value lies outside its allowed range and reads back as its fallback: beep mode 7 becomes 1,
// 400 days becomes 30, and 9 TCP clients becomes 4.
TEST_F(OpDeskTest, OutOfRangeSettingsAreReadAsTheirFallbacks) {
    iniWriteInt(deskCfgFile(), "common", "beepOnNewMessage2", 7);
    iniWriteInt(deskCfgFile(), "common", "DaysKeepSavedMsg", 400);
    iniWriteInt(deskCfgFile(), "common", "TCPClientCount", 9);
    DeskSettings s = readDeskSettings();
    EXPECT_EQ(s.beepOnNewMessage2, 1);
    EXPECT_EQ(s.daysKeepSavedMsg, 30);
    EXPECT_EQ(readChannelSettings().tcpClientCount, 4);
}

TEST_F(OpDeskTest, SettingsDialogWritesKeysAndSendsTcpCommands) {
    o_chStatRec rec;
    rec.chType = chKind::tcp;
    rec.tcpInterval = 5;
    rec.tcpBlockCount = 3;
    std::string err;
    // Channel 2 is stored as a TCP channel with interval 5 and block count 3; FormActivate loads
    // these into the dialog.
    ASSERT_TRUE(writeStatus(2, rec, {}, err)) << err;
    TFmCfg cfg;
    cfg.FormActivate();
    EXPECT_EQ(cfg.TrackInterval->value(), 5);
    EXPECT_EQ(cfg.tcpChannel(), 2);
    cfg.rgbeepOnNewMessage2->button(2)->setChecked(true);
    cfg.CBWinStat->setChecked(false);
    cfg.eEdDaysKeepSavedMsg->setText("");  // not a number: 32
    cfg.TrackInterval->setValue(9);
    // Index 2 in the combo box is saved as a count of 3.
    cfg.cbTCPChOutCount->setCurrentIndex(2);
    cfg.BtnOKClick();
    DeskSettings s = readDeskSettings();
    EXPECT_EQ(s.beepOnNewMessage2, 2);
    EXPECT_FALSE(s.showWinStat);
    EXPECT_EQ(s.daysKeepSavedMsg, 32);
    EXPECT_EQ(readChannelSettings().tcpClientCount, 3);
    // A command file is written only for the changed interval (5 to 9); the unchanged block count
    // of 3 gets none.
    EXPECT_TRUE(fileExists(joinPath(cmdDir(), commandFileName(2, chCmd::tcpInterval, "9"))));
    EXPECT_FALSE(fileExists(joinPath(cmdDir(), commandFileName(2, chCmd::tcpBlockCount, "3"))));
    EXPECT_TRUE(checkReconfigure());
}

}  // namespace

// Two sites on one machine are told apart by the caption.
TEST_F(OpDeskTest, CaptionNamesTheOwnSite) {
    auto w = start();
    o_trobList objects;
    objects.loadAll(true);
    ASSERT_NE(objects.own(), nullptr);
    EXPECT_EQ(w->windowTitle(), "АРМ Транспортной системы — " + qs(objects.own()->name));
    // An empty site name leaves the caption without a site suffix.
    EXPECT_EQ(siteCaption("АРМ", ""), "АРМ");
}

// Qt's own buttons speak the interface's language.
TEST(QtTexts, StandardButtonsAreRussian) {
    // The translator is removed and deleted at the end of the test so later tests do not run with
    // it installed.
    QTranslator* t = installQtTranslations(*QCoreApplication::instance());
    ASSERT_NE(t, nullptr) << "Qt's translations (qt6-translations-l10n) are not installed";
    QMessageBox box(QMessageBox::Question, "Вопрос", "?", QMessageBox::Yes | QMessageBox::No);
    // remove('&') strips the keyboard mnemonic marker before the text is compared.
    EXPECT_EQ(box.button(QMessageBox::Yes)->text().remove('&'), "Да");
    EXPECT_EQ(box.button(QMessageBox::No)->text().remove('&'), "Нет");
    QCoreApplication::removeTranslator(t);
    delete t;
}

// A box's icon follows its caption; a file chooser never opens in the working folder.
TEST(DeskDialogsRules, IconsByCaptionAndChooserStart) {
    struct Case { const char* caption; QMessageBox::Icon icon; };
    const Case cases[] = {{"Ошибка", QMessageBox::Critical},
                          {"Ошибка записи сообщения", QMessageBox::Critical},
                          {"Предупреждение", QMessageBox::Warning},
                          {"Информация", QMessageBox::Information},
                          {"агент ТРИН", QMessageBox::Information}};
    // Any caption not listed as an error or a warning case, such as a product-style name, falls to
    // Information.
    for (const Case& k : cases) EXPECT_EQ(boxIconFor(k.caption), k.icon) << k.caption;

    EXPECT_EQ(chooserStartFolder("/given"), "/given");
    // With nothing given and nothing chosen yet, the chooser starts in the home folder.
    EXPECT_EQ(chooserStartFolder({}), QDir::homePath());
    const QString here = QDir::tempPath();
    noteChosenFile(here + "/file.txt");
    // A chosen file's folder becomes the next starting folder while that folder still exists.
    EXPECT_EQ(chooserStartFolder({}), here);
    noteChosenFile(here + "/gone-folder-xyz/file.txt");
    EXPECT_EQ(chooserStartFolder({}), QDir::homePath());  // a folder that is gone is not offered
}
