// The link channel's own rules on a device whose state the test sets: retry delays, dedicated-
// line attempts, the connect time-out, idle end, the hold request, the answer time-out, the
// operator commands with their texts, time-outs under a stepped wall clock, a call that fails at
// once and the schedule check in the last minute of the day.
#include <gtest/gtest.h>

#include <functional>

#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "engine_pair.h"
#include "model/channel_status.h"
#include "devices/tcp_module.h"
#include "service/link_channel.h"
#include "site_sandbox.h"
#include "test_clock.h"
#include "fake_link.h"

namespace {

// The generator returns nextRandom clamped to n - 1, so a test fixes each draw. For example, with
// nextRandom 9, n = 10 gives 9 and n = 5 gives 4.
class LinkChannelTest : public ::testing::Test {
protected:
    LinkChannelTest() { ctx.random = [this](int n) { return std::min(nextRandom, n - 1); }; }
    std::unique_ptr<TestChannel> make(uint8_t type) {
        return std::make_unique<TestChannel>(ctx, std::make_shared<FakeDevice>(sandbox.path()), type);
    }
    // Any restart request from a single-channel tick fails the test.
    int tick(TestChannel& c) {
        bool restart = false;
        const int r = c.tick(restart);
        EXPECT_FALSE(restart);
        return r;
    }
    bool logHas(const std::string& t) const { return sandbox.logText().find(t) != std::string::npos; }

    TestClock clock;
    SiteSandbox sandbox{{.logLevel = 14, .programDir = "bin", .mainLog = "test.log"}};
    o_linkContext ctx;
    int nextRandom = 0;
};

}  // namespace

// Below 10 the delay grows by 1 (2→3, 9→10), from 10 by 10 (10→20, 50→60) and from 60 by 60
// (60→120). Each result is capped at max, so 1740 gives 1800 and, with max 60, 50 gives 60.
TEST(RetryDelay, GrowsBySteps) {
    struct Case {
        int32_t delay, max, next;
    };
    for (auto [delay, max, next] : std::vector<Case>{{2, 1800, 3},    {9, 1800, 10},     {10, 1800, 20},
                                                     {50, 1800, 60},  {60, 1800, 120},   {1740, 1800, 1800},
                                                     {1800, 1800, 1800}, {60, 60, 60},   {50, 60, 60}})
        EXPECT_EQ(growRetryDelay(delay, max), next) << delay << "/" << max;
    // From the start: 3, 4 ... 10, then 20 ... 60, then 120 ...
    int32_t d = 2;
    std::vector<int32_t> seen;
    // Starting at 2, fifteen steps give 3..10 (8 values), 20..60 (5 values), then 120 and 180.
    for (int i = 0; i < 15; ++i) seen.push_back(d = growRetryDelay(d, 1800));
    EXPECT_EQ(seen, (std::vector<int32_t>{3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40, 50, 60, 120, 180}));
}

TEST_F(LinkChannelTest, DedicatedAtLineAttemptsByEffectiveMode) {
    struct Case {
        uint8_t mode;
        int random;  // what the generator gives
        int attempts, waits;  // over 5 ticks
    };
    // In receive mode the line only waits and in outgoing mode it attempts on every tick. In mode
    // cmOn a draw of 9 never attempts, while a draw of 0 attempts once; the later ticks wait
    // because the next attempt is not yet due.
    for (const Case& c : std::vector<Case>{{cmReceive, 0, 0, 5}, {cmOutgoing, 9, 5, 0}, {cmOn, 9, 0, 5}, {cmOn, 0, 1, 4}}) {
        SCOPED_TRACE(int(c.mode) * 100 + c.random);
        auto ch = make(chDedicatedAT);
        ch->mode = c.mode;
        // The previous state is set to free so the first tick does not see a drop of an earlier
        // connection.
        ch->prevDevState = cst_free;
        nextRandom = c.random;
        for (int i = 0; i < 5; ++i) {
            tick(*ch);
            clock.advanceMs(300);
        }
        EXPECT_EQ(ch->attempts, c.attempts);
        EXPECT_EQ(ch->waits, c.waits);
    }
    // Mode 3 tries again once the next attempt is due: lineDelay doubled within 60..600, + 60 s.
    auto ch = make(chDedicatedAT);
    ch->mode = cmOn;
    ch->prevDevState = cst_free;
    nextRandom = 0;
    tick(*ch);
    ASSERT_EQ(ch->attempts, 1);
    EXPECT_EQ(ch->lineDelay, 60);
    // The draw becomes 9, which in the loop above never led to an attempt. The second attempt at
    // 121 s therefore comes from it being due, not from the draw.
    nextRandom = 9;
    clock.advanceSeconds(119);
    tick(*ch);
    EXPECT_EQ(ch->attempts, 1);
    clock.advanceSeconds(2);
    tick(*ch);
    EXPECT_EQ(ch->attempts, 2);
    EXPECT_EQ(ch->lineDelay, 120);
    EXPECT_TRUE(logHas("попытка соединения"));
}

TEST_F(LinkChannelTest, ConnectTimeOutHangsUp) {
    auto ch = make(chTCP);
    ch->fake->setConnState(cst_connecting);
    // Eight seconds is still within the time-out; only the tick at 9 s, strictly past it, hangs
    // up.
    ch->connectTimeout = 8;
    tick(*ch);
    EXPECT_TRUE(ch->fake->hangUps.empty());
    clock.advanceSeconds(8);
    tick(*ch);
    EXPECT_TRUE(ch->fake->hangUps.empty());
    clock.advanceSeconds(1);
    tick(*ch);
    ASSERT_EQ(ch->fake->hangUps.size(), 1u);
    // The hang-up reason carries the "mdmAny.tic:" prefix, while the status text gets the same
    // words after "...".
    EXPECT_EQ(ch->fake->hangUps[0], "mdmAny.tic:превышение времени ожидания подключения");
    EXPECT_EQ(ch->statusText, "...превышение времени ожидания подключения");
}

TEST_F(LinkChannelTest, IdleConnectionEndsAfterFreeWaitTicks) {
    auto ch = make(chTCP);
    ch->identifiedAndIdle();
    // With freeWaitTicks 2, idle ticks 1 to 3 keep the connection and tick 4 ends it.
    ctx.settings.freeWaitTicks = 2;
    for (int i = 0; i < 3; ++i) {
        tick(*ch);
        clock.advanceMs(300);
        EXPECT_TRUE(ch->fake->hangUps.empty()) << i;
    }
    tick(*ch);
    ASSERT_EQ(ch->fake->hangUps.size(), 1u);
    EXPECT_TRUE(logHas(" - нечего отправлять/принимать, конец связи"));
}

TEST_F(LinkChannelTest, HeldLineSendsHoldOnEveryThirdIdleTickUntilTheAnswerTimeOut) {
    auto ch = make(chTCP);
    ch->identifiedAndIdle();
    ch->holdByOperator = true;
    // Setting heard to now starts the answer time-out from the first tick, so 60 s later with no
    // incoming data it expires.
    ch->heard = monoNow();
    std::vector<int> holdTicks;
    for (int i = 1; i <= 12; ++i) {
        tick(*ch);
        clock.advanceMs(300);
        const o_engineStatus st = ch->device()->statusSnapshot();
        for (auto& r : st.rows)
            if (r.rowKind == rk_waiting && r.key == "Запрос удержания линии") {
                holdTicks.push_back(i);
                std::string path;
                // Cancelling each queued hold request by its row number clears it, so the next one
                // shows up as a new row on its own tick.
                ch->device()->cancelByID(r.number, path);
            }
    }
    EXPECT_EQ(holdTicks, (std::vector<int>{3, 6, 9, 12}));
    EXPECT_TRUE(ch->fake->hangUps.empty());
    // Twelve ticks use 3.6 s of clock. Adding 61 s passes the 60 s answer time-out measured from
    // heard.
    clock.advanceSeconds(61);
    tick(*ch);
    ASSERT_EQ(ch->fake->hangUps.size(), 1u);
    EXPECT_TRUE(logHas("превышение тайм-аута ожидания ответа - "));
}

TEST_F(LinkChannelTest, OperatorCommandsWithTheirTexts) {
    struct Case {
        uint8_t type;
        int code;
        std::string parameter, text;
    };
    const std::vector<Case> cases = {
        {chTCP, 0, "", "команда сброса"},
        {chTCP, 1, "", "команда включения"},
        {chTCP, 2, "", "команда переключения в режим исходящих"},
        {chTCP, 3, "", "команда переключения в режим приема"},
        {chTCP, 4, "", "команда отключения"},
        {chTCP, 5, "", "команда удержания линии: включено"},
        {chDedicatedAT, 5, "", "команда удержания - неприменима к выделенным линиям"},
        {chDirectCOM, 5, "", "команда удержания - неприменима к выделенным линиям"},
        {chTCP, 6, "3", "команда увеличения приоритета для вирт.канала 3"},
        {chTCP, 7, "x", "команда уменьшения приоритета для вирт.канала -1"},
        {chTCP, 8, "5", "команда снятия с передачи для вирт.канала 5"},
        {chTCP, 9, "", "команда ответить модемом - неприменима к данному типу канала"},
        {chTCP, 10, "5", "команда установки интервала - неприменима к данному типу канала"},
        {chTCP, 11, "5", "команда установки кол-ва блоков - неприменима к данному типу канала"},
        {chTCP, -1, "", "ошибка команды: неверная команда: 12"},  // extension not a number
    };
    // The list is indexed by command code: codes 1 to 4 set the modes at those positions, and
    // position 0 is never checked because code 0 is a reset.
    const std::vector<uint8_t> modes = {cmSchedule, cmOn, cmOutgoing, cmReceive, cmOff};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto ch = make(c.type);
        std::string err;
        if (c.code < 0) {
            forceDirs(cmdDir());
            // Commands are addressed to channel 7, the number every TestChannel is built with. The
            // extension of this file is not a number, so the channel reports a bad command.
            ASSERT_TRUE(writeWholeFile(cmdDir() + "/07-.zz", "x"));
        } else {
            ASSERT_TRUE(writeCommand(7, c.code, c.parameter, err)) << err;
        }
        tick(*ch);
        EXPECT_TRUE(logHas("FAKE: " + c.text));
        if (c.code >= 1 && c.code <= 4) {
            EXPECT_EQ(ch->mode, modes[c.code]);
        }
        // Reset and switch-off both hang up the device; the mode switches do not.
        if (c.code == 0 || c.code == 4) {
            EXPECT_FALSE(ch->fake->hangUps.empty());
        }
    }
}

TEST_F(LinkChannelTest, StopSendingPutsTheFileBackHeldAndTcpSettingsAreChecked) {
    auto ch = make(chTCP);
    const std::string queue = msgDir(9);
    forceDirs(queue + "/now");
    const std::string file = makeDataFile(queue + "/now", "4msg.msh", 500, 1);
    std::string err;
    ASSERT_TRUE(ch->device()->sendStream("4msg.msh", "", nullptr, err, file, 4)) << err;
    const o_engineStatus st = ch->device()->statusSnapshot();
    int32_t id = 0;
    for (auto& r : st.rows)
        if (r.rowKind == rk_waiting) id = r.number;
    // The queued row is expected to carry a negative number, and that number is what the cancel
    // command takes as its parameter.
    ASSERT_LT(id, 0);
    ASSERT_TRUE(writeCommand(7, chCmd::cancel, std::to_string(id), err));
    tick(*ch);
    EXPECT_FALSE(fileExists(file));
    // The cancelled file leaves the "now" folder and returns to the queue folder with the .hold
    // extension.
    EXPECT_TRUE(fileExists(queue + "/4msg.hold"));
    EXPECT_TRUE(logHas("по команде снят с передачи файл " + file));

    // Commands 10 and 11 on a TCP channel with its module: a bad parameter is refused.
    pl_pollSet set;
    TDM_dTCP module(set);
    // Earlier, with no TCP module in the context, codes 10 and 11 were reported as not applicable.
    // With a module set, the same codes validate their parameter and apply it.
    ctx.tcp = &module;
    struct Case {
        int code;
        std::string parameter, text;
    };
    for (const Case& c : std::vector<Case>{
             {10, "-1", "ошибка команды установки интервала: неверный параметр: -1"},
             {10, "7", "команда установки интервала работы в 7"},
             {11, "abc", "ошибка команды установки кол-ва блоков: неверный параметр: abc"},
             {11, "3", "команда установки кол-ва блоков в 3"}}) {
        ASSERT_TRUE(writeCommand(7, c.code, c.parameter, err));
        tick(*ch);
        EXPECT_TRUE(logHas(c.text)) << c.text;
    }
    // Only the valid values reach the module: -1 and "abc" are refused and leave earlier settings
    // alone.
    EXPECT_EQ(module.tcpinterval(), 7);
    EXPECT_EQ(module.tcpblockCount(), 3);
}

// Time-outs are measured on the monotonic tick: the wall clock stepped an hour back or forward (a
// zone change, a corrected system clock) neither stretches them nor ends anything early.
TEST_F(LinkChannelTest, WallClockStepsNeitherStretchNorCutTimeOuts) {
    struct Case {
        const char* what;
        std::function<void(TestChannel&)> setUp;
        uint32_t timeOut;  // seconds
    };
    const std::vector<Case> cases = {
        {"a held line whose peer fell silent",
         [](TestChannel& c) {
             c.identifiedAndIdle();
             c.holdByOperator = true;
             c.heard = monoNow();
         },
         60},
        {"a call that does not connect",
         [](TestChannel& c) {
             c.fake->setConnState(cst_connecting);
             c.connectTimeout = 8;
         },
         8},
        {"a TCP link that is not identified",
         [](TestChannel& c) {
             // Going from free to connected makes the channel see a new, unidentified TCP link,
             // which starts its 120 s identification time-out.
             c.prevDevState = cst_free;
             c.fake->setConnState(cst_connected);
         },
         120},
    };
    for (const double step : {-3600.0, 3600.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", wall clock stepped by " + std::to_string(int(step)) + " s");
            auto ch = make(chTCP);
            c.setUp(*ch);
            tick(*ch);
            clock.stepWall(step);
            // The first tick counts as time zero, so timeOut - 1 seconds later nothing may end and
            // 2 s more must end exactly one connection, whichever way the wall clock jumped.
            clock.advanceSeconds(c.timeOut - 1);
            tick(*ch);
            EXPECT_TRUE(ch->fake->hangUps.empty());  // nothing ends early
            clock.advanceSeconds(2);
            tick(*ch);
            EXPECT_EQ(ch->fake->hangUps.size(), 1u);  // nor late
        }
    }
    // A one-hour wall-clock step must not show up in the reported elapsed time of the answer
    // time-out.
    EXPECT_FALSE(logHas("превышение тайм-аута ожидания ответа - 1ч"));
    EXPECT_TRUE(logHas("Тайм-аут установления соединения"));
}

TEST_F(LinkChannelTest, ACallThatFailsAtOnceFreesTheSite) {
    o_trobList list;
    auto object = std::make_unique<o_TrobLocal>();
    object->setName("PEER");
    object->ID = 3;
    // Port 1 on the loopback address; here the fake device fails the connect anyway, before any
    // socket is used.
    object->ipAddr = "127.0.0.1:1";
    list.add(std::move(object));
    ctx.trobList = &list;
    auto ch = make(chTCP);
    ch->fake->connectFails = true;
    EXPECT_FALSE(ch->call(0));
    // The failed call releases the object and clears the channel's peer index, so neither stays
    // bound to a call that never connected.
    EXPECT_EQ(list.at(0)->boundChannel, -1);  // another channel may call it
    EXPECT_EQ(ch->peerIndex, -1);
    EXPECT_TRUE(logHas("ошибка вызова PEER"));
}

// The default schedule (00:00-23:59) is the whole day: a connected modem is not hung up in the
// last minute of the day; a schedule that really ends earlier still hangs up.
TEST_F(LinkChannelTest, TheDefaultScheduleKeepsAConnectedModemUpInTheLastMinuteOfTheDay) {
    pl_pollSet set;
    ctx.pollSet = &set;
    struct Case {
        int tillMinute;  // of the day; 0: the default element
        int second;      // of 23:59 when checked
        bool hungUp;
    };
    for (const Case& c : {Case{0, 30, false}, Case{0, 59, false}, Case{23 * 60 + 58, 30, true}}) {
        SCOPED_TRACE(c.tillMinute * 100 + c.second);
        o_tm2List schedule;
        auto el = std::make_unique<o_chRec1>();
        // The end of the element is a fraction of a day: 1438 / 1440 ≈ 0.99861, which is 23:58.
        if (c.tillMinute > 0) el->tmTill = c.tillMinute / 1440.0;
        schedule.add(std::move(el));
        auto fake = std::make_shared<FakeDevice>(sandbox.path());
        FakeModemChannel modem(ctx, schedule, fake);
        fake->setConnState(cst_connected);
        clock.t = encodeDateTime(2026, 12, 13, 23, 58, 0);
        modem.tmCheck();
        // At 23:58:00 each schedule is still in its first element, so the channel is within
        // schedule before the checked minute.
        EXPECT_EQ(modem.schedIndex, 0);
        // Moving 60 + second seconds lands at 23:59:30 or 23:59:59. That is past 23:58 but still
        // inside the default element's 23:59.
        clock.advanceSeconds(60 + c.second);
        modem.tmCheck();
        EXPECT_EQ(fake->hangUps.size(), c.hungUp ? 1u : 0u);
    }
}
