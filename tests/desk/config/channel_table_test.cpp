// The channel table and the channel dialog: the kinds offered, the free port, what is stored and
// how it reloads, the duplicate-port question, the writing with its journal, and the list kept
// across closing.
#include <gtest/gtest.h>

#include <QAbstractButton>

#include "channel_config.h"
#include "data_tree.h"
#include "demo_site.h"
#include "fake_dialogs.h"
#include "file_helpers.h"
#include "journal_texts.h"
#include "fm_ch_cfg.h"
#include "fm_op_desk.h"
#include "site_sandbox.h"
#include "test_clock.h"

namespace {

// Fixture shared by the channel tests. Each test starts from the demo site built at the fixed test
// clock, with the quit flag down and no kept channel table. TearDown drops the kept table again so
// that no later test inherits it.
class ChannelTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(buildDemoSite(clock.t, err)) << err;
        // A quit flag left raised by an earlier test would let windows close without their
        // questions. The last object test raises it for exactly that purpose.
        TFmOpDesk::quitRequested = false;
        // The desk keeps the channel table between windows; the duplicate-port test depends on
        // this. Dropping it here makes the first window of each test read the file from disk.
        forgetDeskChannelTable();
    }
    void TearDown() override { forgetDeskChannelTable(); }
    // The channel list on disk: the default TCP channel and direct lines on the ports given.
    void writeList(std::initializer_list<int32_t> ports) {
        // The default TCP channel is added first. The grid still lists it after the COM lines,
        // ordered by port.
        o_ioList list;
        list.add(defaultTcpChannel());
        for (int32_t p : ports) {
            auto c = std::make_unique<o_chDescription>();
            c->portNo = p;
            c->kind = chKind::direct;
            list.add(std::move(c));
        }
        std::string err;
        ASSERT_TRUE(saveChannels(channelCfgFile(), list, err)) << err;
        // Dropped after saving so the next window reads this file rather than a table kept from
        // earlier.
        forgetDeskChannelTable();
    }
    // Runs the channel dialog of a row (-1: "Создать") with the handler.
    void withChannelDialog(TFmChCfg& w, int row, std::function<int(TFm_ch1Edit&)> handler) {
        // The handler is queued before the action runs, so FakeDialogs hands it the dialog that
        // the action opens. Whatever the handler returns is taken as the dialog's result.
        dialogs.onDialog.push_back([handler](QDialog* d) { return handler(*dynamic_cast<TFm_ch1Edit*>(d)); });
        // A negative row means the "Создать" action; any other row is selected first and then
        // edited.
        if (row < 0) {
            w.ActNewExecute();
        } else {
            w.selectRow(row);
            w.ActEditExecute();
        }
    }

    TestClock clock{46000.5};
    SiteSandbox sandbox;
    FakeDialogs dialogs;
};

}  // namespace

TEST_F(ChannelTableTest, TheDialogOffersTheFreePortAndTcpOnlyOnce) {
    writeList({1, 3});
    TFmChCfg w;
    ASSERT_EQ(w.table.rows(), 3);  // COM1, COM3, then the TCP channel by its port
    struct Case {
        int row;
        int kinds;
        const char* port;
    };
    // Rows 0 and 1 are COM1 and COM3, and row 2 is the TCP channel. A new channel is offered port
    // 2, the first free port. Each existing channel shows its own port. Only the row that already
    // holds the TCP channel offers four kinds; every other row offers three, so the TCP kind
    // exists at most once.
    const Case cases[] = {{-1, 3, "2"}, {0, 3, "1"}, {1, 3, "3"}, {2, 4, "14459"}};
    for (const Case& c : cases) {
        withChannelDialog(w, c.row, [&](TFm_ch1Edit& d) {
            EXPECT_EQ(d.offeredKinds(), c.kinds) << c.row;
            EXPECT_EQ(d.EdCom->text(), c.port) << c.row;
            return QDialog::Rejected;
        });
    }
    // Every dialog was rejected, so the table must not be marked as changed.
    EXPECT_FALSE(w.table.changed);
}

TEST_F(ChannelTableTest, ADedicatedLineIsStoredAsTheAtKindAndReloadsSo) {
    writeList({});
    TFmChCfg w;
    // On an empty list the new channel takes port 1. Choosing "dedicated" disables both the init
    // string and the schedule.
    withChannelDialog(w, -1, [](TFm_ch1Edit& d) {
        d.chooseKind(chChoice::dedicated);
        EXPECT_FALSE(d.EdInitStr->isEnabled());
        EXPECT_FALSE(d.PnSchedule->isEnabled());
        d.BtnOKClick();
        return d.result();
    });
    ASSERT_TRUE(w.table.changed);
    EXPECT_TRUE(w.lChanged->isVisibleTo(&w));
    // Clears any pending reconfiguration signal, so the true result after saving can only come
    // from the save itself.
    checkReconfigure();
    ASSERT_TRUE(w.ActSaveExecute());
    EXPECT_TRUE(checkReconfigure());
    EXPECT_FALSE(w.table.changed);
    // The last three journal lines are a header with the count, then one line per channel. Here
    // that is 2: the new COM1, stored as "выделенный (AT)", and the TCP channel on 14459.
    const std::vector<std::string> journal = userJournal();
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(journal.end() - 3, journal.end()),
              (std::vector<std::string>{"Обновление списка каналов, 2 каналов:",
                                        "COM1, выделенный (AT), , , 00:00-23:59 исх.и вход.",
                                        "COM14459, TCP-канал, , , 00:00-23:59 исх.и вход."}));

    // Dropping the kept table forces the new window to reload from the file just written.
    forgetDeskChannelTable();
    TFmChCfg again;
    ASSERT_EQ(again.table.rows(), 2);
    EXPECT_EQ(again.table.rowTexts(0)[0], "1");
    EXPECT_EQ(again.table.rowTexts(0)[1], "выделенный (AT)");
    withChannelDialog(again, 0, [](TFm_ch1Edit& d) {
        // A channel that was chosen as "dedicated" comes back from disk as the AT variant.
        EXPECT_EQ(d.kinds->checkedId(), chChoice::dedicatedAT);
        EXPECT_EQ(d.kinds->checkedButton()->text(), "Выделенный (AT)");
        return QDialog::Rejected;
    });
}

TEST_F(ChannelTableTest, SwitchingKindsKeepsTheBlockSizeAndTheInitStringApart) {
    writeList({});
    TFmChCfg w;
    withChannelDialog(w, 0, [](TFm_ch1Edit& d) {
        EXPECT_EQ(d.lPort->text(), "TCP-порт");
        // For a TCP channel the init-string field holds the block size, here 64000.
        EXPECT_EQ(d.EdInitStr->text(), "64000");
        d.EdInitStr->setText("8000");
        d.chooseKind(chChoice::dialUp);
        EXPECT_EQ(d.lPort->text(), "COM-порт");
        EXPECT_EQ(d.EdCom->text(), "1");  // 14459 is no COM port: the free one
        // The dial-up init string starts empty. The 8000 typed a moment ago is kept apart, not
        // carried over.
        EXPECT_EQ(d.EdInitStr->text(), "");
        d.EdInitStr->setText("ATZ");
        // Switching back restores both the TCP port and the block size from before the switch.
        d.chooseKind(chChoice::tcp);
        EXPECT_EQ(d.EdCom->text(), "14459");
        EXPECT_EQ(d.EdInitStr->text(), "8000");
        d.EdInitStr->setText("10");  // below 64
        d.BtnOKClick();
        // A block size below 64 is refused: the dialog stays open and exactly one error is shown.
        EXPECT_EQ(d.result(), QDialog::Rejected);
        d.EdInitStr->setText("8000");
        d.BtnOKClick();
        return d.result();
    });
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].caption, "Ошибка");
    EXPECT_NE(dialogs.informed[0].text.indexOf("размера блока"), -1);
    // Only the second OK reaches the table, which now holds the TCP channel with block size 8000.
    EXPECT_EQ(w.table.at(0)->blockSize, 8000);
    EXPECT_EQ(w.table.at(0)->kind, chKind::tcp);
}

TEST_F(ChannelTableTest, DuplicatePortsAreAskedAboutAndTheListOutlivesTheWindow) {
    writeList({2});
    std::string onDisk, now;
    ASSERT_TRUE(readWholeFile(channelCfgFile(), onDisk));
    {
        TFmChCfg w;
        w.table.at(1)->kind = chKind::direct;  // a hand-made clash: COM2 twice
        w.table.at(1)->portNo = 2;
        w.table.changed = true;
        // Answering No to the duplicate-port question makes the save return false and leaves the
        // file byte for byte as it was.
        dialogs.answer = false;
        EXPECT_FALSE(w.ActSaveExecute());
        ASSERT_EQ(dialogs.asked.size(), 1u);
        EXPECT_EQ(dialogs.asked[0].text, "В списке есть дублирующиеся СОМ-порты. Продолжить ?");
        ASSERT_TRUE(readWholeFile(channelCfgFile(), now));
        EXPECT_EQ(now, onDisk);
        // Declining the close question discards nothing. The edited table is kept, so a reopened
        // window still shows it as changed, with port 2 in its first row.
        dialogs.threeWay = QMessageBox::No;
        w.reject();
    }
    TFmChCfg reopened;
    EXPECT_TRUE(reopened.table.changed);
    EXPECT_EQ(reopened.table.at(0)->portNo, 2);
    // Reloading replaces the kept table with the disk contents and clears the changed mark.
    reopened.ActReLoadExecute();
    EXPECT_FALSE(reopened.table.changed);
    EXPECT_EQ(reopened.table.rows(), 2);
}

TEST_F(ChannelTableTest, TheWorkingIntervalHasADirectionOnlyOnADialUpChannel) {
    struct Case {
        bool notDialUp;
        uint8_t want;
    };
    // Only when the channel is dial-up (notDialUp false) is the direction group shown, so the
    // operator's pick of "incoming" counts. Otherwise the group is hidden and the mode stays
    // "both" even though the button was checked.
    for (const Case c : {Case{false, chMode::incoming}, Case{true, chMode::both}}) {
        o_chRec1 element;  // 00:00-23:59, both directions
        // The handler captures c by reference. That is sound here because it runs inside
        // EditChannelInterval, during the same loop pass.
        dialogs.onDialog.push_back([&](QDialog* d) {
            auto* e = dynamic_cast<TFmEditChRec1*>(d);
            EXPECT_EQ(e->RGMode->isVisibleTo(e), !c.notDialUp);
            EXPECT_EQ(e->modes->checkedId(), chMode::both);
            e->modes->button(chMode::incoming)->setChecked(true);
            e->tmFrom->setTime(QTime(8, 0));
            return QDialog::Accepted;
        });
        // EditChannelInterval returns true because the handler accepts the dialog.
        ASSERT_TRUE(EditChannelInterval(nullptr, element, c.notDialUp));
        EXPECT_EQ(element.mode, c.want) << c.notDialUp;
        // The caption starts with the from-time, so 08:00 confirms the time edit was stored.
        EXPECT_EQ(element.caption().substr(0, 5), "08:00");
    }
}
