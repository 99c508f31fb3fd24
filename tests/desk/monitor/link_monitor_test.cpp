// The link monitor over a hand-made status folder: which channels get a row, what a stale or a
// vanished channel shows, the detail fields, the estimated end, the operator commands and their
// hold-off, the modem poll, and the attempts to start the service.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>

#include "channel_status.h"
#include "data_tree.h"
#include "fake_dialogs.h"
#include "file_helpers.h"
#include "fm44tr_moni.h"
#include "fm_mdm_stat.h"
#include "monitor_rules.h"
#include "site_sandbox.h"
#include "systemd_link.h"
#include "test_clock.h"

namespace fs = std::filesystem;

namespace {

// The fixed time the TestClock starts at; the half-day fraction is noon, which the grids show as
// "12:00:00", and kNow - 1.0 is the same time one day earlier.
constexpr TDateTime kNow = 46000.5;  // 9 December 2025, 12:00

// Sandbox options with a high log level, so the monitor's journal lines (commands, write errors,
// service attempts) reach sandbox.logText() for the tests to search.
SiteSandbox::Options verbose() {
    SiteSandbox::Options o;
    o.logLevel = 19;
    return o;
}

// Builds one physical channel's status record. written defaults to kNow so the record counts as
// fresh, and maxBlock 1024 is the text of the row's fifth cell.
o_chStatRec record(uint8_t type, const std::string& device, const std::string& state,
                   TDateTime written = kNow) {
    o_chStatRec r;
    r.chType = type;
    r.deviceName = device;
    r.statusText = state;
    r.written = written;
    r.maxBlock = 1024;
    return r;
}

// Builds one virtual-channel row. number is shown in sgChan column 7 and goes into command file
// names (17 gives "04-17.6"). created is ten seconds before kNow, so average speeds divide by a 10
// s age, and priority 154 is shown as "5".
o_chStat vrow(int32_t id, uint8_t kind, const std::string& key, int32_t size, int32_t pos) {
    o_chStat r;
    r.number = id;
    r.rowKind = kind;
    r.key = key;
    r.size = size;
    r.position = pos;
    r.created = kNow - 10 * kOneSecond;
    r.initPriority = r.priority = 154;  // urgency 5: shown as 5
    return r;
}

// The leading row that put() writes before any virtual channels; the virtual-channel grid does not
// list it (four rows written, three shown in the progress test).
o_chStat summary() {
    o_chStat s;
    s.key = "Связь1";
    return s;
}

// A service manager that answers from a script and counts what it was asked.
struct FakeServiceManager : ServiceManagerLink {
    // Scripted result of each step in call order. A default-constructed result passes, as the
    // "started" case shows. stopped is what queryState reports, connects and starts count calls,
    // and unit keeps the last name given to openService.
    SvcResult onConnect, onOpen, onQuery, onStart;
    bool stopped = true;
    int connects = 0, starts = 0;
    std::string unit;
    // Installs this fake as the process-wide link for its lifetime; the destructor sets the link
    // to null.
    FakeServiceManager() { setServiceManagerLink(this); }
    ~FakeServiceManager() override { setServiceManagerLink(nullptr); }
    SvcResult connect() override {
        ++connects;
        return onConnect;
    }
    SvcResult openService(const std::string& u) override {
        unit = u;
        return onOpen;
    }
    // Reports stopped through the out-parameter even when onQuery carries an error.
    SvcResult queryState(bool& s) override {
        s = stopped;
        return onQuery;
    }
    SvcResult start() override {
        ++starts;
        return onStart;
    }
};

// Each test gets a fresh clock pinned at kNow that only moves when advanced, a verbose sandbox,
// fake dialogs and the fixture's fake as the installed service manager link.
class LinkMonitorTest : public ::testing::Test {
protected:
    // Writes the status file of one channel number with its record and rows. The default rows hold
    // only the summary, so the channel has no virtual channels. On failure the writer's error text
    // is printed.
    void put(int channel, const o_chStatRec& rec, std::vector<o_chStat> rows = {summary()}) {
        std::string err;
        ASSERT_TRUE(writeStatus(channel, rec, rows, err)) << err;
    }
    // Names in the command folder, sorted so expected lists compare regardless of directory order;
    // empty when the folder does not exist. As the tests show, a name starts with the channel
    // number in two digits and a dash, then the virtual channel number (empty for a reset), then a
    // code after the dot.
    std::vector<std::string> commandFiles() {
        std::vector<std::string> names;
        if (fs::exists(cmdDir()))
            for (auto& e : fs::directory_iterator(cmdDir())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Texts of one grid column, with an empty string for a cell that has no item, so short rows
    // still compare.
    std::vector<std::string> column(QTableWidget* g, int col) {
        std::vector<std::string> out;
        for (int r = 0; r < g->rowCount(); ++r)
            out.push_back(g->item(r, col) ? ss(g->item(r, col)->text()) : std::string());
        return out;
    }
    // Moves the physical grid's current cell and then calls the click handler explicitly, which is
    // how the tests make the window pick up the row.
    void select(TFm_mdmStat& w, int row) {
        w.sgDev->setCurrentCell(row, 0);
        w.sgDevClick();
    }

    TestClock clock{kNow};
    SiteSandbox sandbox{verbose()};
    FakeDialogs dialogs;
    FakeServiceManager manager;
};

}  // namespace

TEST_F(LinkMonitorTest, IdleTcpChannelsShareOneRowThatABusyOneTakesOver) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, std::string>> channels;  // type, status text
        std::vector<std::string> rows;                          // "COM/No" of each row
    };
    // From these cases, idle TCP channels (type 3) share one row, and empty or between-calls
    // status texts count as idle. A busy TCP channel takes over that shared row, and each further
    // busy one gets its own. Serial types keep their own rows in channel order. When every channel
    // is idle, the row carries the lowest number; with no files, one empty row remains.
    const Case cases[] = {
        {"three idle, then busy",
         {{3, "Свободен"}, {3, ""}, {3, "Перерыв между соединениями 20 с"}, {3, "Прием файла"}},
         {"4"}},
        {"all idle", {{3, "Свободен"}, {3, "Свободен"}}, {"1"}},
        {"busy first, idle later, busy again", {{3, "Обмен"}, {3, "Свободен"}, {3, "Обмен"}}, {"1", "3"}},
        {"serial channels keep their rows",
         {{0, "Свободен"}, {3, "Свободен"}, {2, "Свободен"}, {3, "Свободен"}, {3, "Вызов"}},
         {"1", "5", "3"}},
        {"no status file at all", {}, {""}},
    };
    // Clears the status folder first so channels from the previous case do not leak into this one.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string err;
        clearStatus(err);
        for (size_t i = 0; i < k.channels.size(); ++i)
            put(static_cast<int>(i) + 1, record(k.channels[i].first, "dev" + std::to_string(i + 1),
                                                k.channels[i].second));
        TFm_mdmStat w;
        w.refreshList();
        EXPECT_EQ(column(w.sgDev, 5), k.rows);
    }
    // The busy channel's row shows its own cells under the first row number.
    TFm_mdmStat w;
    // The window was built before these files, so only refreshList reads them.
    std::string err;
    clearStatus(err);
    put(1, record(3, "tcp1", "Свободен"));
    o_chStatRec busy = record(3, "tcp2", "Передача");
    busy.peerName = "СЕВЕР";
    busy.written = kNow - 1.0;  // yesterday: the date is shown too
    put(2, busy);
    w.refreshList();
    // Idle channel 1 and busy channel 2 give one row. It is labelled with the first channel
    // number, but the time, peer and status come from channel 2.
    ASSERT_EQ(w.sgDev->rowCount(), 1);
    EXPECT_EQ(ss(w.sgDev->item(0, 0)->text()), "1 TCP-канал");
    EXPECT_EQ(ss(w.sgDev->item(0, 1)->text()), "08.12.25  12:00:00");
    EXPECT_EQ(ss(w.sgDev->item(0, 2)->text()), "СЕВЕР");
    EXPECT_EQ(ss(w.sgDev->item(0, 3)->text()), "Передача");
}

TEST_F(LinkMonitorTest, AChannelThatCannotBeReadLosesOneCellPerRefreshFromTheRight) {
    put(1, record(0, "COM1", "Ожидание вызова"));
    put(2, record(2, "COM2", "Свободен"));
    TFm_mdmStat w;
    w.refreshList();
    ASSERT_EQ(column(w.sgDev, 5), (std::vector<std::string>{"1", "2"}));
    std::string err;
    ASSERT_TRUE(deleteStatus(1, err));
    std::vector<std::vector<std::string>> seen;
    // Once channel 1's file is gone, each refresh blanks one more cell from the right: first
    // COM/No, then the block size "1024", then the status. The name and time stay through these
    // three refreshes.
    for (int i = 0; i < 3; ++i) {
        w.refreshList();
        std::vector<std::string> row;
        for (int c = 0; c < 6; ++c) row.push_back(ss(w.sgDev->item(0, c)->text()));
        seen.push_back(row);
    }
    EXPECT_EQ(seen[0], (std::vector<std::string>{"1 коммутируемый", "12:00:00", "", "Ожидание вызова", "1024", ""}));
    EXPECT_EQ(seen[1], (std::vector<std::string>{"1 коммутируемый", "12:00:00", "", "Ожидание вызова", "", ""}));
    EXPECT_EQ(seen[2], (std::vector<std::string>{"1 коммутируемый", "12:00:00", "", "", "", ""}));
    EXPECT_EQ(ss(w.sgDev->item(1, 5)->text()), "2");
    // Its "COM/No" is gone: a command goes to the row number.
    EXPECT_EQ(w.channelOfRow(0), 1);
}

// A record three minutes old is stale. The state reads "нет данных с" plus its write time
// 11:57:00, and the mode line stays empty.
TEST_F(LinkMonitorTest, AStaleRecordBlinksNoDataSinceAndTriesToStartTheService) {
    o_chStatRec rec = record(0, "COM3", "Соединение");
    rec.written = kNow - 3.0 / 1440;  // 3 minutes ago
    put(1, rec);
    TFm_mdmStat w;
    w.refreshList();
    select(w, 0);
    EXPECT_TRUE(w.stale());
    EXPECT_EQ(ss(w.lDevName->text()), "COM3");
    EXPECT_EQ(ss(w.lDevState->text()), "нет данных с 11:57:00");
    EXPECT_TRUE(w.lChDirection->text().isEmpty());
    // Each refreshDetails switches between two red styles, so the third call matches the first.
    const QString first = w.lDevState->styleSheet();
    w.refreshDetails();
    const QString second = w.lDevState->styleSheet();
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.contains("red") && second.contains("red"));
    w.refreshDetails();
    EXPECT_EQ(w.lDevState->styleSheet(), first);
    // One attempt per waiting time, however often the details refresh.
    EXPECT_EQ(manager.connects, 1);
    EXPECT_EQ(manager.unit, "sv144_mdmDialer.service");

    // A fresh record stops the blinking.
    rec.written = kNow;
    put(1, rec);
    w.refreshDetails();
    EXPECT_FALSE(w.stale());
    EXPECT_EQ(ss(w.lDevState->text()), "Соединение");
    EXPECT_TRUE(w.lDevState->styleSheet().isEmpty());
}

// Lamps are read from the dynamic "lamp" property, with "-" for unset. The first case shows DSR
// and CTS lime, CD yellow and RI red. A channel in mode 5 shows its effective mode instead.
TEST_F(LinkMonitorTest, DetailsOfAChannelLampsSpeedsModesAndButtons) {
    struct Case {
        const char* what;
        uint8_t type, mode, effMode, hold, holdByRemote, dsr, cts, dcd, ring;
        int32_t peerNo;
        std::string modeLine, peer, lamps;  // lamps: DSR CTS CD RI
        bool modes, answer;
    };
    const Case cases[] = {
        {"switched, outgoing, all lines", 0, 2, 2, 0, 0, 1, 1, 1, 1, 7, "исходящие", "СЕВЕР, 7",
         "lime lime yellow red", true, true},
        {"by schedule shows the effective mode", 1, 5, 1, 1, 1, 0, 1, 0, 0, 0,
         "входящие + удерж.линии", "СЕВЕР", "- lime - -", true, false},
        {"remote hold", 2, 3, 3, 0, 1, 0, 0, 0, 0, 0, "исх.и вход. + удерж.с той стороны", "СЕВЕР",
         "- - - -", true, false},
        {"TCP: no mode buttons", 3, 3, 3, 0, 0, 0, 0, 0, 0, 12, "исх.и вход.", "СЕВЕР, 12",
         "- - - -", false, false},
        {"switched but off", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "отключен", "СЕВЕР", "- - - -", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        o_chStatRec rec = record(k.type, "COM1", "Обмен");
        rec.mode = k.mode, rec.effMode = k.effMode, rec.hold = k.hold, rec.holdByRemote = k.holdByRemote;
        rec.dsr = k.dsr, rec.cts = k.cts, rec.dcd = k.dcd, rec.ring = k.ring;
        rec.peerName = "СЕВЕР", rec.peerNo = k.peerNo;
        // Rates are shown divided by 1024: 2048 gives 2.00, 512 gives 0.50, and 33600 gives
        // 32.8125, printed as 32.81.
        rec.outRate = 2048, rec.inRate = 512, rec.lineSpeed1 = 33600, rec.lineSpeed2 = 0;
        put(1, rec);
        TFm_mdmStat w;
        w.refreshList();
        select(w, 0);
        EXPECT_EQ(ss(w.lChDirection->text()), k.modeLine);
        EXPECT_EQ(ss(w.lDest->text()), k.peer);
        std::string lamps;
        for (QLabel* l : {w.lDSR, w.lCTS, w.lCD, w.lRing}) {
            const std::string c = ss(l->property("lamp").toString());
            lamps += (lamps.empty() ? "" : " ") + (c.empty() ? std::string("-") : c);
        }
        EXPECT_EQ(lamps, k.lamps);
        EXPECT_EQ(ss(w.lDevSpeedOutIn->text()), "2.00 / 0.50");
        EXPECT_EQ(ss(w.lDevSpeedConnect->text()), "32.81 / 0.00");
        // The mode and hold actions are enabled only for the non-TCP types here. Answer is enabled
        // only in the first case, the one with the ring line lit.
        EXPECT_EQ(w.ActOn->isEnabled(), k.modes);
        EXPECT_EQ(w.ActHold->isEnabled(), k.modes);
        EXPECT_EQ(w.ActAta->isEnabled(), k.answer);
        EXPECT_TRUE(w.ActReset->isEnabled());
    }
}

// Whether a link runs inside TLS, and with whose key, comes from the side file the service
// writes beside the status file; it is shown for the selected channel and goes with it.
TEST_F(LinkMonitorTest, AnEncryptedLinkShowsItsPeersKeyAndALinkInClearSaysSo) {
    // Sixteen groups; the key label breaks the line after the eighth.
    const std::string fp = "0123:4567:89AB:CDEF:0123:4567:89AB:CDEF:1111:2222:3333:4444:5555:6666:7777:8888";
    struct Case {
        const char* what;
        uint8_t type;
        std::string peer, fingerprint;  // fingerprint: the side file, none when empty
        std::string security, key;
    };
    const Case cases[] = {
        {"TCP inside TLS", 3, "СЕВЕР", fp, "зашифрована (TLS)",
         "0123:4567:89AB:CDEF:0123:4567:89AB:CDEF:\n1111:2222:3333:4444:5555:6666:7777:8888"},
        {"TCP in clear", 3, "СЕВЕР", "", "не зашифрована", ""},
        {"TCP without a peer yet", 3, "", "", "", ""},
        {"a modem line is never encrypted, whatever lies beside it", 0, "СЕВЕР", fp, "", ""},
    };
    // Security text is empty when there is no peer or the line is a modem type. The key label is
    // hidden exactly when it has no text.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        o_chStatRec rec = record(k.type, "TCP1", "Обмен");
        rec.peerName = k.peer;
        put(1, rec);
        std::string err;
        ASSERT_TRUE(writeLinkSecurity(1, k.fingerprint, err)) << err;
        TFm_mdmStat w;
        w.refreshList();
        select(w, 0);
        EXPECT_EQ(ss(w.lSecurity->text()), k.security);
        EXPECT_EQ(ss(w.lPeerKey->text()), k.key);
        EXPECT_EQ(w.lPeerKey->isHidden(), k.key.empty());
        // Another channel selected, or none readable: nothing of this one stays.
        ASSERT_TRUE(deleteStatus(1, err)) << err;
        w.refreshList();
        select(w, 0);
        EXPECT_EQ(ss(w.lSecurity->text()), "");
        EXPECT_EQ(ss(w.lPeerKey->text()), "");
    }
}

TEST_F(LinkMonitorTest, EstimatedEndWithAndWithoutACurrentSpeed) {
    struct Case {
        const char* what;
        int32_t size, pos, start;
        double speed;         // kB/s
        double ageSeconds;    // since creation
        double endInSeconds;  // -1: none
    };
    // The same rule for the resumed case: (600000-500000) bytes in 10 s is 10 kB/s, and 400 kB
    // left gives 40 s. When nothing has arrived since startPos, or position is 1, there is no
    // estimate even with a current speed.
    const Case cases[] = {
        // 100 kB in 10 s = 10 kB/s on average; 900 kB left.
        {"no current speed: the average", 1000000, 100000, 0, 0, 10, 90},
        // average 10 kB/s and current 30 kB/s: 900 kB / 40 kB/s, times two.
        {"with a current speed", 1000000, 100000, 0, 30, 10, 45},
        {"resumed: only what came since the start counts", 1000000, 600000, 500000, 0, 10, 40},
        {"nothing since the resume point", 1000000, 500000, 500000, 0, 10, -1},
        {"position at most 1", 1000000, 1, 0, 5, 10, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        o_chStat r = vrow(5, rk_active, "1a.msh", k.size, k.pos);
        r.startPos = k.start;
        r.speed = k.speed;
        r.created = kNow - k.ageSeconds * kOneSecond;
        const auto end = estimatedEnd(r, kNow);
        if (k.endInSeconds < 0) {
            EXPECT_FALSE(end.has_value());
            EXPECT_EQ(estimatedEndText(r, kNow), "");
        } else {
            ASSERT_TRUE(end.has_value());
            // The estimate is a TDateTime in days, so 86400 turns the difference into seconds.
            EXPECT_NEAR((*end - kNow) * 86400, k.endInSeconds, 0.01);
        }
    }
    o_chStat unset = vrow(5, rk_active, "1a.msh", 1000, 500);
    // A row with no creation time has no age to average over, so there is no estimate.
    unset.created = 0;
    EXPECT_FALSE(estimatedEnd(unset, kNow).has_value());
    // Past midnight only the date is shown.
    o_chStat slow = vrow(5, rk_active, "1a.msh", 100000000, 1000);
    // 1000 bytes in 10 s is 100 B/s, and 99,999,000 bytes left take about 11.6 days. The end lies
    // past midnight, so only the date is printed.
    EXPECT_EQ(estimatedEndText(slow, kNow), "21.12.25");
    o_chStat fast = vrow(5, rk_active, "1a.msh", 2000, 1000);
    // 1000 bytes left at 100 B/s take 10 s, which lands on the same day as 12:00:10.
    EXPECT_EQ(estimatedEndText(fast, kNow), "12:00:10");
}

TEST_F(LinkMonitorTest, TheSelectedVirtualChannelShowsItsProgressAndItsButtons) {
    o_chStatRec rec = record(3, "TCP1", "Обмен");
    rec.peerName = "СЕВЕР";
    o_chStat sending = vrow(17, rk_active, "5a0001.msh", 1000000, 250000);
    sending.speed = 12.34;
    o_chStat card = vrow(0, rk_pending, "-", 100, 0);
    card.content = 2;
    o_chStat receiving = vrow(9, rk_incoming, "3b.msh", 10, 5);
    put(1, rec, {summary(), sending, card, receiving});
    TFm_mdmStat w;
    w.refreshList();
    select(w, 0);
    ASSERT_EQ(w.sgChan->rowCount(), 3);
    EXPECT_EQ(column(w.sgChan, 1), (std::vector<std::string>{"5a0001.msh", "визитная карточка", "3b.msh"}));
    // The direction symbols follow the row kind: active ">>", pending "||>", incoming "<<". The
    // pending row with content 2 and key "-" is named as a business card.
    EXPECT_EQ(column(w.sgChan, 2), (std::vector<std::string>{">>", "||>", "<<"}));
    EXPECT_EQ(column(w.sgChan, 7), (std::vector<std::string>{"17", "0", "9"}));
    EXPECT_FALSE(w.ActDelFile->isEnabled());  // nothing selected yet

    w.sgChan->setCurrentCell(0, 0);
    EXPECT_EQ(ss(w.lFName->text()), "5a0001.msh");
    EXPECT_EQ(ss(w.lDirection->text()), "отправка");
    EXPECT_EQ(ss(w.lSize->text()), "250000/1000000");
    EXPECT_EQ(ss(w.lPriority->text()), "5");
    // The current speed 12.34 is printed to one decimal. The average, 250000 bytes over the 10 s
    // age, is 25.0 in thousands of bytes per second.
    EXPECT_EQ(ss(w.lCPS->text()), "12.3 / 25.0");
    // The gauge shows thousandths of the size: 250000 of 1000000 gives 250.
    EXPECT_EQ(w.Gauge->value(), 250);
    EXPECT_TRUE(w.ActDelFile->isEnabled());
    EXPECT_TRUE(w.GbPriority->isEnabled());

    w.sgChan->setCurrentCell(1, 0);  // pending: priority yes, cancel no
    EXPECT_FALSE(w.ActDelFile->isEnabled());
    EXPECT_TRUE(w.GbPriority->isEnabled());
    w.sgChan->setCurrentCell(2, 0);  // incoming: neither; a 10-byte channel has no gauge
    EXPECT_FALSE(w.ActDelFile->isEnabled());
    EXPECT_FALSE(w.GbPriority->isEnabled());
    EXPECT_FALSE(w.Gauge->isEnabled());

    // A click on the physical grid forgets the virtual channel.
    w.sgDevClick();
    EXPECT_EQ(w.sgChan->currentRow(), -1);
    EXPECT_TRUE(w.lFName->text().isEmpty());
}

// Cancel needs a selected virtual channel. Without one it returns false, writes no command file
// and only journals the attempt.
TEST_F(LinkMonitorTest, CancelWithoutAVirtualChannelOnlyLogs) {
    put(1, record(3, "TCP1", "Обмен"), {summary(), vrow(17, rk_active, "5a.msh", 1000, 10)});
    TFm_mdmStat w;
    w.refreshList();
    select(w, 0);
    EXPECT_FALSE(w.SendChannelCommand(chCmd::cancel));
    EXPECT_TRUE(commandFiles().empty());
    EXPECT_NE(sandbox.logText().find("Попытка выдачи команды для неопределенного вирт.канала"),
              std::string::npos);
    // No physical row either: nothing at all.
    TFm_mdmStat none;
    std::string err;
    clearStatus(err);
    none.refreshList();
    EXPECT_FALSE(none.SendChannelCommand(chCmd::reset));
    EXPECT_TRUE(commandFiles().empty());
}

// Channel 4 is used so every file name starts with "04". Reset carries no virtual number
// ("04-.0"), while the priority rise names row 17 ("04-17.6"). The journal lines name the device
// and channel number.
TEST_F(LinkMonitorTest, CommandsGoToTheChannelWithTheirDetailAndJournalLines) {
    o_chStatRec rec = record(3, "TCP1", "Обмен");
    rec.peerName = "СЕВЕР";
    o_chStat file = vrow(17, rk_active, "5a.msh", 1000, 10);
    file.initPriority = 164, file.priority = 144;  // non-urgent (6), raised to 4
    put(4, rec, {summary(), file});
    TFm_mdmStat w;
    w.refreshList();
    select(w, 0);
    EXPECT_TRUE(w.SendChannelCommand(chCmd::reset));
    w.sgChan->setCurrentCell(0, 0);
    w.BtnPriorityIncClick();
    EXPECT_EQ(commandFiles(), (std::vector<std::string>{"04-.0", "04-17.6"}));
    const std::string log = sandbox.logText();
    EXPECT_NE(log.find("Выдача каналу TCP1 (4) команды \"Сброс\""), std::string::npos);
    EXPECT_NE(log.find("Выдача каналу TCP1 (4) команды \"Увеличение приоритета\" для несрочного "
                       "сообщ. , объект \"СЕВЕР\", текущий приоритет 4"),
              std::string::npos);
    EXPECT_NE(log.find("Увеличение приоритета несрочного сообщения до уровня срочного"),
              std::string::npos);

    // A command that cannot be written is journalled.
    fs::remove_all(cmdDir());
    writeWholeFile(cmdDir(), "a file where the folder should be");
    EXPECT_FALSE(w.SendChannelCommand(chCmd::hold));
    EXPECT_NE(sandbox.logText().find("Ошибка выдачи каналу TCP1 команды \"Удержание линии\" :"),
              std::string::npos);
}

// The waiting row's negative number -17 shows up after the dash as "02--17". After one priority
// click the group stays disabled for two seconds. At 1.5 s even a direct handler call writes
// nothing, and at 2.1 s refreshDetails enables the group again.
TEST_F(LinkMonitorTest, ThePriorityButtonTwiceWithinTwoSecondsWritesOneCommand) {
    put(2, record(3, "TCP1", "Обмен"), {summary(), vrow(-17, rk_waiting, "5a.msh", 1000, 0)});
    TFm_mdmStat w;
    w.refreshList();
    select(w, 0);
    w.sgChan->setCurrentCell(0, 0);
    ASSERT_TRUE(w.GbPriority->isEnabled());
    w.BtnPriorityDec->click();
    EXPECT_FALSE(w.GbPriority->isEnabled());
    clock.advanceMs(1500);
    w.BtnPriorityDecClick();  // even called directly, the hold-off stands
    w.refreshDetails();
    EXPECT_FALSE(w.GbPriority->isEnabled());
    EXPECT_EQ(commandFiles().size(), 1u);
    clock.advanceMs(600);
    w.refreshDetails();
    EXPECT_TRUE(w.GbPriority->isEnabled());
    w.BtnPriorityInc->click();
    EXPECT_EQ(commandFiles(), (std::vector<std::string>{"02--17.6", "02--17.7"}));
}

// The poll replaces the main log with a single CRLF-ended line, dropping the old lines. It then
// writes a reset command "12-.0" to channel 12 and journals it.
TEST_F(LinkMonitorTest, ModemPollOnPort12WritesOneLineAndSendsResetTo12) {
    writeWholeFile(mainLogFile(), "old lines\nmore\n");
    TFm44trMoni moni;
    moni.UDComTest->setValue(12);
    moni.BtnTestCOM->click();
    std::string text;
    ASSERT_TRUE(readWholeFile(mainLogFile(), text));
    EXPECT_EQ(text, "09.12.25  12:00:00 ---- Опрос модема на COM12\r\n");
    EXPECT_EQ(commandFiles(), (std::vector<std::string>{"12-.0"}));
    EXPECT_NE(sandbox.logText().find("Выдача каналу COM12 (12) команды \"Сброс\""), std::string::npos);
}

// Activating twice adds the link state page once, so the count is 2, not 3. The help context
// follows the current page: 72 for link state, 71 for the first page.
TEST_F(LinkMonitorTest, FirstActivationDocksTheLinkStatePageAndStartsTheTimer) {
    TFm44trMoni moni;
    EXPECT_EQ(moni.PageControl1->count(), 1);
    EXPECT_FALSE(moni.Timer1->isActive());
    moni.FormActivate();
    moni.FormActivate();
    ASSERT_EQ(moni.PageControl1->count(), 2);
    EXPECT_EQ(moni.PageControl1->currentWidget(), moni.Fm_mdmStat);
    EXPECT_EQ(moni.property("helpContext").toInt(), 72);
    EXPECT_TRUE(moni.Timer1->isActive());
    moni.PageControl1->setCurrentIndex(0);
    EXPECT_EQ(moni.property("helpContext").toInt(), 71);
}

// step picks the scripted result that fails; steps after it are not reached, so start runs only
// for step 3 or 4 with the service stopped. wait is the hold-off in seconds before the next real
// attempt.
TEST_F(LinkMonitorTest, ServiceStartWaitsByTheKindOfFailure) {
    struct Case {
        const char* what;
        int step;  // 0 connect, 1 open, 2 query, 3 start fails; 4 nothing fails
        SvcErr kind;
        bool stopped;
        int wait;
        const char* logged;
    };
    const Case cases[] = {
        {"no bus", 0, SvcErr::noBus, true, 60, "Ошибка подключения к менеджеру служб: x"},
        {"no such unit", 1, SvcErr::noService, true, 600, "Ошибка подключения к службе: x"},
        {"masked", 1, SvcErr::masked, true, 600, "Ошибка подключения к службе: x"},
        {"access denied at start", 3, SvcErr::accessDenied, true, 600, "Ошибка запуска службы: x"},
        {"disabled", 3, SvcErr::disabled, true, 600, "Ошибка запуска службы: x"},
        {"timeout", 2, SvcErr::timeout, true, 60, "Ошибка запроса состояния службы: x"},
        {"already running", 3, SvcErr::alreadyRunning, true, 10, "Ошибка запуска службы: x"},
        {"locked", 3, SvcErr::locked, true, 10, "Ошибка запуска службы: x"},
        {"other", 3, SvcErr::other, true, 60, "Ошибка запуска службы: x"},
        {"started", 4, SvcErr::none, true, 10, "Служба успешно запущена"},
        {"running", 4, SvcErr::none, false, 10, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakeServiceManager fake;
        SvcResult* steps[] = {&fake.onConnect, &fake.onOpen, &fake.onQuery, &fake.onStart};
        // The message "x" is what the expected journal lines end with after the colon.
        if (k.step < 4) *steps[k.step] = {k.kind, "x"};
        fake.stopped = k.stopped;
        // Resets log state and empties the main log so each case searches only its own lines.
        resetLogState();
        writeWholeFile(logSettings().mainLog, "");
        ServiceStarter starter;
        ASSERT_TRUE(starter.tryStart(fake));
        EXPECT_EQ(starter.lastWait(), k.wait);
        const std::string log = sandbox.logText();
        if (k.logged) EXPECT_NE(log.find(k.logged), std::string::npos) << log;
        EXPECT_EQ(log.find("Обнаружен останов службы") != std::string::npos, k.stopped && k.step >= 3);
        EXPECT_EQ(fake.starts, k.stopped && k.step >= 3 ? 1 : 0);
        // One millisecond before the wait ends, tryStart refuses; at the exact wait it tries
        // again.
        clock.advanceMs(static_cast<uint32_t>(k.wait) * 1000 - 1);
        EXPECT_FALSE(starter.tryStart(fake));
        clock.advanceMs(1);
        EXPECT_TRUE(starter.tryStart(fake));
    }
    // D-Bus and systemd error names.
    EXPECT_EQ(svcErrOfDbus("org.freedesktop.systemd1.NoSuchUnit"), SvcErr::noService);
    EXPECT_EQ(svcErrOfDbus("org.freedesktop.DBus.Error.AccessDenied"), SvcErr::accessDenied);
    EXPECT_EQ(svcErrOfDbus("org.freedesktop.DBus.Error.NoReply"), SvcErr::timeout);
    EXPECT_EQ(svcErrOfDbus("org.example.Whatever"), SvcErr::other);
}

// Uses the real link, so the test is skipped where a system bus socket exists. Without one the
// attempt fails at connecting and waits 60 s, like the noBus case.
TEST_F(LinkMonitorTest, WithoutASystemBusTheRealAttemptFailsToReachTheServiceManager) {
    setServiceManagerLink(nullptr);
    if (fs::exists("/run/dbus/system_bus_socket") || fs::exists("/var/run/dbus/system_bus_socket"))
        GTEST_SKIP() << "this machine has a system bus";
    ServiceStarter starter;
    ASSERT_TRUE(starter.tryStart(serviceManagerLink()));
    EXPECT_EQ(starter.lastWait(), 60);
    EXPECT_NE(sandbox.logText().find("Ошибка подключения к менеджеру служб: "), std::string::npos);
    // Puts the fixture's fake back as the installed link.
    setServiceManagerLink(&manager);
}
