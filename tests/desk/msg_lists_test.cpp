// The message lists window over the demo site: models, counts in FmInfo, actions with their
// confirmations and renames, receipts on the way in, selection across refreshes, a large queue.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QHeaderView>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "data_tree.h"
#include "demo_site.h"
#include "event_journal.h"
#include "fake_dialogs.h"
#include "file_helpers.h"
#include "fm_info.h"
#include "fm_msg_lists.h"
#include "message_journal.h"
#include "receipt_accounting.h"
#include "site_sandbox.h"
#include "test_clock.h"

namespace fs = std::filesystem;

namespace {

// SetUp builds the demo site at the test clock's time and opens a shown 1000×500 lists window tied
// to info, so FmInfo counters fill as pages are scanned. Members are built in the order declared,
// so clock and sandbox exist before SetUp runs, and lists, declared last, is destroyed first.
class MsgListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        // A fatal failure here returns from SetUp and gtest then skips the test body.
        ASSERT_TRUE(buildDemoSite(clock.t, err)) << err;
        lists = std::make_unique<TFm_q17MsgLists>(nullptr, &info);
        lists->resize(1000, 500);
        lists->show();
    }
    MsgListModel& model(MsgPage p) { return *lists->model(p); }
    // Linear search over the page's model; -1 when no row has the title.
    int rowOfTitle(MsgPage p, const QString& title) {
        for (int r = 0; r < model(p).rowCount(); ++r)
            if (model(p).entryAt(r)->title() == title.toStdString()) return r;
        return -1;
    }
    // Rows are turned into entry paths before selecting, since the window selects by path; the
    // tests check that a selection made this way outlives refreshes, sorting and renames.
    void selectRows(MsgPage p, std::initializer_list<int> rows) {
        std::set<std::string> paths;
        for (int r : rows) paths.insert(model(p).entryAt(r)->path);
        lists->selectPaths(p, paths);
    }

    // The clock the demo site is built at; tests move it on with advanceMs.
    TestClock clock{46000.5};
    SiteSandbox sandbox;
    FakeDialogs dialogs;
    TFmInfo info;
    std::unique_ptr<TFm_q17MsgLists> lists;
};

TEST_F(MsgListsTest, OutgoingPageListsEveryQueueWithMarksAndUnreachableColour) {
    lists->showPage(MsgPage::outgoing);
    MsgListModel& m = model(MsgPage::outgoing);
    ASSERT_EQ(m.rowCount(), 5);  // four messages and the connection request
    int hold = rowOfTitle(MsgPage::outgoing, "План поставок");
    // The hold and wait marks follow the queue file's extension.
    EXPECT_TRUE(m.cellText(hold, 0).endsWith(" уд"));
    EXPECT_TRUE(m.cellText(rowOfTitle(MsgPage::outgoing, "Заявка на ремонт"), 0).endsWith(" ож"));
    int request = rowOfTitle(MsgPage::outgoing, "Запрос на подключение");
    ASSERT_GE(request, 0);
    EXPECT_EQ(m.cellText(request, 5), "");  // size 0
    int east = rowOfTitle(MsgPage::outgoing, "Справка о наличии");
    // The receiver cell of a message to the unreachable object is yellow with purple text; a
    // reachable one sets no background at all, an invalid QVariant.
    EXPECT_EQ(m.data(m.index(east, 2), Qt::BackgroundRole).value<QColor>(), QColor("yellow"));
    EXPECT_EQ(m.data(m.index(east, 2), Qt::ForegroundRole).value<QColor>(), QColor("purple"));
    int north = rowOfTitle(MsgPage::outgoing, "Сводка за неделю");
    EXPECT_FALSE(m.data(m.index(north, 2), Qt::BackgroundRole).isValid());
    // Counter texts are padded with one space each side; 5 counts the request too.
    EXPECT_EQ(info.counterText("lUnSend"), " 5 ");
    // Sorted by receiver object at first.
    EXPECT_EQ(m.sortColumn(), 2);
}

TEST_F(MsgListsTest, HoldAndWaitToggleTheirExtensionsAndSignalTheService) {
    lists->showPage(MsgPage::outgoing);
    const std::string dir = msgDir(kDemoSouth);
    selectRows(MsgPage::outgoing, {rowOfTitle(MsgPage::outgoing, "Заявка на ремонт")});
    lists->ActMsgHoldExecute();  // ".wait" is held, not sent
    // Hold renames ".wait" to ".hold", keeping the rest of the name, and raises no send-scan
    // signal; the second hold brings ".msh" back and raises it. Wait toggles ".msh" to ".wait" and
    // back, raising it when ".msh" returns.
    EXPECT_TRUE(fileExists(joinPath(dir, "22заявка#1-1-250101000000-3.hold")));
    EXPECT_FALSE(checkSendScan());
    // The selection followed the renamed file; holding again releases it.
    ASSERT_EQ(lists->selectedEntries(MsgPage::outgoing).size(), 1u);
    lists->ActMsgHoldExecute();
    EXPECT_TRUE(fileExists(joinPath(dir, "22заявка#1-1-250101000000-3.msh")));
    EXPECT_TRUE(checkSendScan());
    lists->ActMsgWaitExecute();
    EXPECT_TRUE(fileExists(joinPath(dir, "22заявка#1-1-250101000000-3.wait")));
    lists->ActMsgWaitExecute();
    EXPECT_TRUE(fileExists(joinPath(dir, "22заявка#1-1-250101000000-3.msh")));
    EXPECT_TRUE(checkSendScan());
}

TEST_F(MsgListsTest, DeleteAsksFirstAndJournalsEachMessage) {
    lists->showPage(MsgPage::outgoing);
    // With dialogs.answer false one question is asked and no file goes; with true both go, leaving
    // 3 rows, and the work journal gets one line per message.
    selectRows(MsgPage::outgoing, {0, 1});
    dialogs.answer = false;
    lists->ActDelMsgExecute();
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked[0].caption, "Запрос подтверждения");
    EXPECT_EQ(dialogs.asked[0].text, "Вы действительно хотите снять с отправки 2 сообщений ?");
    EXPECT_EQ(model(MsgPage::outgoing).rowCount(), 5);
    dialogs.answer = true;
    lists->ActDelMsgExecute();
    EXPECT_EQ(model(MsgPage::outgoing).rowCount(), 3);
    EXPECT_EQ(workJournal(), (std::vector<std::string>{"Снятие с отправки", "Снятие с отправки"}));
}

TEST_F(MsgListsTest, DeletingAnIncomingMessageSendsADeletedReceiptToItsSender) {
    lists->showPage(MsgPage::incoming);
    ASSERT_EQ(model(MsgPage::incoming).rowCount(), 3);
    EXPECT_EQ(info.counterText("lunWorked"), " 3 ");
    int row = rowOfTitle(MsgPage::incoming, "Ответ на запрос");  // from Юг
    selectRows(MsgPage::incoming, {row});
    // Deleting a message from Юг writes into Юг's queue a file whose descr is ".-kwidel", the
    // deleted receipt; the loop loads every file there and skips those that fail to load.
    lists->ActDelInpExecute();
    EXPECT_EQ(dialogs.asked.at(0).text,
              "Вы действительно хотите удалить из входных сообщение Ответ на запрос ?");
    EXPECT_EQ(model(MsgPage::incoming).rowCount(), 2);
    bool receipt = false;
    for (auto& e : fs::directory_iterator(msgDir(kDemoSouth))) {
        o_msh m;
        std::string err;
        if (m.load(e.path().string(), err) && m.descr == ".-kwidel") receipt = true;
    }
    EXPECT_TRUE(receipt);
    EXPECT_EQ(workJournal().back(), "Удаление входного сообщения");
}

TEST_F(MsgListsTest, SentControlFilterListsOneClassWhileFmInfoCountsAll) {
    lists->showPage(MsgPage::sent);
    MsgListModel& m = model(MsgPage::sent);
    ASSERT_EQ(m.rowCount(), 8);
    EXPECT_EQ(info.counterText("lUnKwit"), " 2 ");  // states 0 and 2
    EXPECT_EQ(info.counterText("lUnTime"), " 2 ");  // state 3 and the one past its deadline
    EXPECT_EQ(info.counterText("lUnPdt"), " 1 ");
    EXPECT_EQ(info.counterText("lErr"), " 1 ");
    // Button 3 is the overdue filter: the list keeps 2 of its 8 rows but the FmInfo counters still
    // count them all.
    lists->RGmask->button(3)->click();  // "Просрочен."
    EXPECT_EQ(m.rowCount(), 2);
    EXPECT_EQ(info.counterText("lUnKwit"), " 2 ");
    int late = rowOfTitle(MsgPage::sent, "Просроченное письмо");
    // The late letter still reads "нет квитанции" as state 0, but its past deadline colours it
    // fuchsia like state 3.
    EXPECT_EQ(m.cellText(late, 1), "нет квитанции");
    EXPECT_EQ(m.data(m.index(late, 3), Qt::BackgroundRole).value<QColor>(), QColor("fuchsia"));
}

TEST_F(MsgListsTest, IncomingReceiptIsAccountedAndNotListed) {
    o_msh sent;
    std::string err;
    ASSERT_TRUE(sent.load(joinPath(sentDir(), "40sent.msh"), err)) << err;
    // A level 6 receipt for "Донесение" goes into the own incoming queue. Showing the sent page
    // scans incoming first: the state turns to "доведено до получателя" and the file moves to
    // kwitDir, so the incoming page still lists 3.
    auto receipt = makeReceipt(sent, 6, "", "Север");
    ASSERT_TRUE(receipt->saveToFile(joinPath(msgDir(kDemoOwn), "92kw40sent.msh"), "mshkwit", err));
    lists->showPage(MsgPage::sent);  // the incoming scan runs first
    EXPECT_EQ(model(MsgPage::sent).cellText(rowOfTitle(MsgPage::sent, "Донесение"), 1),
              "доведено до получателя");
    EXPECT_TRUE(fileExists(joinPath(kwitDir(), "92kw40sent.msh")));
    lists->showPage(MsgPage::incoming);
    EXPECT_EQ(model(MsgPage::incoming).rowCount(), 3);
}

TEST_F(MsgListsTest, SelectionSurvivesRefreshAndSorting) {
    lists->showPage(MsgPage::sent);
    int row = rowOfTitle(MsgPage::sent, "Телеграмма");
    selectRows(MsgPage::sent, {row});
    const std::string path = model(MsgPage::sent).entryAt(row)->path;
    // The new file sorts first and shifts every row down one; the selection is kept by path, so it
    // still holds the same entry.
    std::ofstream(joinPath(sentDir(), "00new.msh")) << "";  // a new empty file lands first
    lists->refreshPage();
    ASSERT_EQ(lists->selectedEntries(MsgPage::sent).size(), 1u);
    EXPECT_EQ(lists->selectedEntries(MsgPage::sent)[0].path, path);
    // sectionClicked is emitted directly, as a user's click would, and the selection must survive
    // the new order.
    lists->view(MsgPage::sent)->horizontalHeader()->sectionClicked(3);  // by title
    EXPECT_EQ(model(MsgPage::sent).sortColumn(), 3);
    EXPECT_EQ(lists->selectedEntries(MsgPage::sent)[0].path, path);
}

TEST_F(MsgListsTest, ConnectWritesTheHoldRequestOrSaysWhyNot) {
    lists->showPage(MsgPage::objects);
    ObjListModel* m = lists->objModel();
    ASSERT_EQ(m->rowCount(), 3);  // the own object is held apart
    // Connecting to each object writes "-hold" into that object's queue when it has a direct
    // address; Восток has none, so exactly one warning comes instead.
    for (int r = 0; r < m->rowCount(); ++r) {
        lists->view(MsgPage::objects)->selectRow(r);
        lists->ActConnectExecute();
    }
    EXPECT_TRUE(fileExists(joinPath(msgDir(kDemoNorth), "-hold")));
    ASSERT_EQ(dialogs.informed.size(), 1u);  // Восток has no address
    EXPECT_EQ(dialogs.informed[0].text, "Объект не имеет прямого адреса");
    EXPECT_EQ(dialogs.informed[0].caption, "Предупреждение");
    // The sort column's header gets "* " before its title; by name, Восток comes first.
    m->setSortColumn(1);
    EXPECT_EQ(m->headerData(1, Qt::Horizontal).toString(), "* Название");
    EXPECT_EQ(m->cellText(0, 1), "Восток");
}

TEST_F(MsgListsTest, BackgroundStepsCountWithoutDisplayAndPauseAfterThree) {
    lists->showPage(MsgPage::statistics);
    EXPECT_EQ(lists->statLabel(1, 1)->text(), "7 ");
    EXPECT_EQ(lists->statLabel(1, 2)->text(), "4 ");
    // A new incoming message shows up in the counts by the third step.
    o_msh m;
    m.setName("Новое");
    std::string err;
    ASSERT_TRUE(writeMessageFile(m, joinPath(msgDir(kDemoOwn), "99new.msh"), "", err));
    // Three 2-second steps: the new file shows in the counter by the third.
    for (int i = 0; i < 3; ++i) {
        clock.advanceMs(2000);
        lists->timerTick();
    }
    EXPECT_EQ(info.counterText("lunWorked"), " 4 ");
    // The fourth step pauses; nothing runs for the next 54 seconds.
    clock.advanceMs(2000);
    lists->timerTick();
    fs::remove(joinPath(msgDir(kDemoOwn), "99new.msh"));
    for (int i = 0; i < 25; ++i) {
        clock.advanceMs(2000);
        lists->timerTick();
    }
    EXPECT_EQ(info.counterText("lunWorked"), " 4 ");
}

// A queue of 10,000 files: the window keeps handling its events while the scan runs.
TEST_F(MsgListsTest, LargeQueueScanKeepsTheEventLoopTurning) {
    const std::string dir = msgDir(kDemoNorth);
    o_msh m;
    m.setName("Пакет");
    std::string err;
    ASSERT_TRUE(writeMessageFile(m, joinPath(dir, "proto.msh"), "", err));
    for (int i = 0; i < 10000; ++i)
        fs::copy_file(joinPath(dir, "proto.msh"), joinPath(dir, "44f" + std::to_string(i) + ".msh"));
    int ticks = 0;
    // A zero-interval timer fires only when the event loop runs, so ticks above 0 shows that
    // events were handled during the synchronous showPage scan.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(0);
    lists->showPage(MsgPage::outgoing);
    ticker.stop();
    EXPECT_EQ(model(MsgPage::outgoing).rowCount(), 10006);
    EXPECT_GT(ticks, 0);
    // Timings are printed for reading only; nothing checks them.
    std::printf("10,000-file outgoing scan: %lld ms, longest time without events %lld ms\n",
                static_cast<long long>(lists->lastScanMs()),
                static_cast<long long>(lists->lastScanLongestGapMs()));
}

}  // namespace

// "Выделить все" and "Печать" belong to whatever page is shown: a background scan of an empty
// outgoing queue must not grey them on a page that holds rows.
TEST_F(MsgListsTest, SharedActionsFollowThePageShown) {
    // Every regular file in the three objects' queues is removed, so the outgoing page is empty.
    for (int id : {kDemoNorth, kDemoSouth, kDemoEast})
        for (const auto& q : fs::directory_iterator(msgDir(id)))
            if (q.is_regular_file()) fs::remove(q.path());
    struct Case { MsgPage page; bool enabled; };
    const Case cases[] = {{MsgPage::outgoing, false}, {MsgPage::incoming, true},
                          {MsgPage::sent, true},      {MsgPage::errors, true},
                          {MsgPage::statistics, false}, {MsgPage::objects, false}};
    // Each page is shown, then the background outgoing scan runs; Select All and Print stay
    // enabled on incoming, sent and errors, which hold rows, and are off on empty outgoing,
    // statistics and objects.
    for (const Case& k : cases) {
        lists->showPage(k.page);
        lists->scanOutgoingPage(false);  // what the timer does in the background
        EXPECT_EQ(lists->ActSelectAll->isEnabled(), k.enabled) << static_cast<int>(k.page);
        EXPECT_EQ(lists->ActPrint->isEnabled(), k.enabled) << static_cast<int>(k.page);
    }
}

// A file in the error folder that is not a message shows what it is, not a blank row; a cut
// cell carries its whole text as a tooltip.
TEST_F(MsgListsTest, ErrorPageNamesAFileThatIsNoMessage) {
    lists->showPage(MsgPage::errors);
    MsgListModel& m = model(MsgPage::errors);
    ASSERT_EQ(m.rowCount(), 1);
    // The single file in the error folder is no message: kind "Файл", its name in the title
    // column, its file time in column 3, and column 4 is not blank.
    EXPECT_EQ(m.cellText(0, 0), "Файл");
    EXPECT_EQ(m.cellText(0, 2), "поврежденный.dat");
    EXPECT_EQ(m.cellText(0, 3), qs(listTimeText(fileTime(joinPath(errDir(), "поврежденный.dat")))));
    EXPECT_FALSE(m.cellText(0, 4).isEmpty());
    // Column 2 carries the whole name as a tooltip; column 5 gives none.
    EXPECT_EQ(m.data(m.index(0, 2), Qt::ToolTipRole).toString(), "поврежденный.dat");
    EXPECT_FALSE(m.data(m.index(0, 5), Qt::ToolTipRole).isValid());
}

// A second click on the same header turns the order round, and the header shows which way.
TEST_F(MsgListsTest, SecondClickOnAHeaderTurnsTheOrderRound) {
    lists->showPage(MsgPage::incoming);
    MsgListModel& m = model(MsgPage::incoming);
    QHeaderView* header = lists->view(MsgPage::incoming)->horizontalHeader();
    auto titles = [&] {
        std::vector<QString> t;
        for (int r = 0; r < m.rowCount(); ++r) t.push_back(m.cellText(r, 2));
        return t;
    };
    // The first click sorts ascending, the second turns the same rows round, a refresh keeps that
    // order, and a click on another column starts ascending again.
    header->sectionClicked(2);
    const std::vector<QString> up = titles();
    EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    header->sectionClicked(2);
    std::vector<QString> down = titles();
    EXPECT_EQ(std::vector<QString>(up.rbegin(), up.rend()), down);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    lists->refreshPage();  // a refresh keeps the order chosen
    EXPECT_EQ(titles(), down);
    header->sectionClicked(3);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
}
