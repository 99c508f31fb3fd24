// Serial link channels on real lines: two switched modem channels on the emulated exchange (one
// calls, the other answers the ring) and two direct-line channels on a null-modem pair identify
// each other and carry a file; the schedule check; the command file that hands the operator's
// mode to the channel built in a channel's place; the device re-created after a release; the
// table of link settings.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "common/ini_file.h"
#include "engine_pair.h"
#include "hayes_emu.h"
#include "link_sites.h"
#include "model/channel_config.h"
#include "model/channel_status.h"
#include "pty_pair.h"
#include "service/modem_channels.h"

namespace {

// A daily schedule element between two moments of the day (hours) with its mode.
std::unique_ptr<o_chRec1> element(double fromHour, double tillHour, uint8_t mode) {
    auto el = std::make_unique<o_chRec1>();
    el->tmFrom = fromHour / 24.0;
    el->tmTill = tillHour / 24.0;
    el->mode = mode;
    return el;
}

struct Element {
    double fromHour, tillHour;
    uint8_t mode;
};

o_tm2List scheduleOf(const std::vector<Element>& elements) {
    o_tm2List list;
    for (const Element& e : elements) list.add(element(e.fromHour, e.tillHour, e.mode));
    return list;
}

bool identified(o_mdmAny* c) { return c && c->phase() == IdentPhase::confirmed && c->sendUnblocked; }

// An operator command for channel 1 of the site.
bool writeCommandFor(const LinkSite& site, int code) {
    site.use();
    std::string err;
    return writeCommand(1, code, "", err);
}

class SerialChannelTest : public ::testing::Test {
protected:
    std::string logText() const { return sandbox.logText(); }
    bool logHas(const std::string& text) const { return logText().find(text) != std::string::npos; }
    size_t logCount(const std::string& text) const {
        const std::string all = logText();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
        return n;
    }
    bool run(const std::vector<LinkSite*>& sites, const std::function<bool()>& done, int passes = 6000,
             uint32_t stepMs = 10) {
        return runSites(clock, set, sites, done, passes, stepMs);
    }

    TestClock clock;  // noon
    SiteSandbox sandbox{{.logLevel = 12, .programDir = "bin", .mainLog = "test.log"}};
    pl_pollSet set;
};

// ALPHA on modem "101" and BETA on modem "202" of one emulated exchange, each with a switched
// channel on COM1 and the other site in its object list with its number.
class ModemChannelTest : public SerialChannelTest {
protected:
    static HayesEmuOptions exchange() {
        HayesEmuOptions o;
        o.ringIntervalMs = 100;
        o.noAnswerMs = 20000;
        o.carrierDropMs = 200;
        o.connectText = "CONNECT 33600/31200";
        return o;
    }
    // Modems "101" and "202" on the exchange, or joined by a dedicated line.
    ::testing::AssertionResult startModems(bool leased) {
        std::string err;
        const bool ok = emu.addModem("101", sandbox.path() + "/modem101", err) &&
                        emu.addModem("202", sandbox.path() + "/modem202", err) &&
                        (!leased || emu.setLeasedLine("101", "202", err)) && emu.start(err);
        setModemMessageLog("");
        if (!ok) return ::testing::AssertionFailure() << err;
        return ::testing::AssertionSuccess();
    }
    // Both sites with their channels; the schedules default to the whole day in both directions.
    void start(const std::vector<Element>& alphaSchedule = {{0, 23.99, chMode::both}},
               const std::vector<Element>& betaSchedule = {{0, 23.99, chMode::both}}) {
        ASSERT_TRUE(startModems(false));
        a.mapPort(1, emu.path("101"));
        a.addObject("BETA", 3, {}, "202");
        a.loadList();
        a.channels.add(std::make_unique<o_mdmComm>(1, a.ctx, true, "ATE0", scheduleOf(alphaSchedule)));
        b.mapPort(1, emu.path("202"));
        b.addObject("ALPHA", 4, {}, "101");
        b.loadList();
        b.channels.add(std::make_unique<o_mdmComm>(1, b.ctx, true, "ATE0", scheduleOf(betaSchedule)));
    }
    // Both modems on one dedicated line, each site with a dedicated AT channel in the given mode.
    void startDedicated(uint8_t alphaMode, uint8_t betaMode) {
        ASSERT_TRUE(startModems(true));
        for (LinkSite* s : {&a, &b}) {
            s->mapPort(1, emu.path(s == &a ? "101" : "202"));
            s->addObject(s == &a ? "BETA" : "ALPHA", s == &a ? 3 : 4);
            s->loadList();
            auto ch = std::make_unique<o_mdmDirectAT>(1, s->ctx, true, "ATE0", o_tm2List());
            ch->mode = s == &a ? alphaMode : betaMode;
            s->channels.add(std::move(ch));
        }
    }
    void TearDown() override {
        a.channels.clear();
        b.channels.clear();
        emu.stop();
        resetModemMessageLog();
    }
    o_mdmComm* alpha() { return static_cast<o_mdmComm*>(a.channels.item(0)); }
    o_mdmComm* beta() { return static_cast<o_mdmComm*>(b.channels.item(0)); }
    // Both channels free on an open modem.
    bool bothFree() {
        return run({&a, &b}, [&] {
            return alpha()->device()->connState() == cst_free && beta()->device()->connState() == cst_free;
        });
    }

    HayesEmu emu{exchange()};
    LinkSite a{sandbox.path(), "ALPHA", 1, set};
    LinkSite b{sandbox.path(), "BETA", 2, set};
};

}  // namespace

TEST_F(ModemChannelTest, CallerAndAnswererIdentifyEachOtherAndCarryAFile) {
    start();
    ASSERT_TRUE(bothFree());
    a.services.callIndex = a.list.indexOfNameCI("BETA");
    ASSERT_TRUE(run({&a, &b}, [&] { return identified(alpha()) && identified(beta()); }));
    EXPECT_TRUE(logHas("вызов BETA, т.202"));
    const std::vector<std::string> dialled = emu.commands("101");
    EXPECT_NE(std::find(dialled.begin(), dialled.end(), "ATDT202"), dialled.end());
    EXPECT_TRUE(logHas("ответ на входящий звонок"));
    EXPECT_EQ(alpha()->peerName, "BETA");
    EXPECT_EQ(beta()->peerName, "ALPHA");
    // Each side sent its card and confirmed the other's; both were known, so nothing new.
    EXPECT_TRUE(alpha()->confirmSent);
    EXPECT_TRUE(beta()->confirmSent);
    EXPECT_EQ(a.list.count(), 1);
    EXPECT_EQ(b.list.count(), 1);
    EXPECT_EQ(a.list.at(0)->boundChannel, 1);
    EXPECT_EQ(alpha()->modem()->speed1(), 33600);

    // The status file shows the line and the peer.
    o_chStatRec rec;
    std::vector<o_chStat> rows;
    std::string err;
    b.use();
    ASSERT_TRUE(readStatus(1, false, rec, rows, err)) << err;
    EXPECT_EQ(rec.peerName, "ALPHA");
    EXPECT_EQ(rec.chType, chSwitched);
    EXPECT_EQ(rec.lineSpeed1, 33600);

    const std::string file = makeDataFile(sandbox.path() + "/out", "1msg.msh", 30000, 5);
    a.services.toSend.push_back(file);
    ASSERT_TRUE(run({&a, &b}, [&] { return !b.services.received.empty(); }));
    EXPECT_EQ(b.services.received[0].name, "1msg.msh");
    EXPECT_TRUE(sameFileContent(file, b.services.received[0].dataPath));

    // Nothing more to do: the caller ends the call, the answerer hears the carrier go, both
    // release their peers and wait on a reopened modem.
    ASSERT_TRUE(run({&a, &b}, [&] {
        return logHas("нечего отправлять/принимать, конец связи") && alpha()->peerIndex < 0 && beta()->peerIndex < 0 &&
               alpha()->device()->connState() == cst_free && beta()->device()->connState() == cst_free;
    }));
    EXPECT_EQ(a.list.at(0)->boundChannel, -1);
    EXPECT_EQ(b.list.at(0)->boundChannel, -1);
}

TEST_F(ModemChannelTest, ScheduleCheckHangsUpOutsideEveryElementAndOpensForAnswering) {
    // ALPHA works 11:00-12:03 both ways and 12:30-13:00 answering only; BETA all day. (A modem
    // call that has run ten minutes at an idle pace ends for being too slow, so the element ends
    // before that.)
    start({{11, 12 + 3 / 60.0, chMode::both}, {12.5, 13, chMode::incoming}});
    ASSERT_TRUE(bothFree());
    a.services.callIndex = 0;
    ASSERT_TRUE(run({&a, &b}, [&] { return identified(alpha()) && identified(beta()); }));
    EXPECT_EQ(alpha()->schedIndex, 0);

    // 12:04: the connected modem is hung up at the next check, the peer is let go and the
    // channel stays closed, since no element is in force.
    clock.advanceSeconds(4 * 60);
    ASSERT_TRUE(run({&a, &b}, [&] { return alpha()->device()->connState() == cst_closed; }, 200));
    EXPECT_TRUE(logHas("hangUp: mdmComm.tmCheck.mdmstate in [cst_closed, cst_closing]"));
    EXPECT_EQ(alpha()->schedIndex, -1);
    EXPECT_EQ(alpha()->effectiveMode(), cmOff);
    EXPECT_TRUE(alpha()->peerName.empty());
    EXPECT_EQ(a.list.at(0)->boundChannel, -1);
    // BETA's modem says the carrier went.
    ASSERT_TRUE(run({&a, &b}, [&] { return beta()->peerIndex < 0 && beta()->device()->connState() == cst_free; }));
    run({&a, &b}, [] { return false; }, 100);
    EXPECT_EQ(alpha()->device()->connState(), cst_closed);

    // 12:31: the answering element opens the modem, and a call from BETA is answered.
    clock.advanceSeconds(27 * 60);
    ASSERT_TRUE(run({&a, &b}, [&] { return alpha()->device()->connState() == cst_free; }, 200));
    EXPECT_EQ(alpha()->schedIndex, 1);
    EXPECT_EQ(alpha()->effectiveMode(), cmReceive);
    b.services.callIndex = 0;
    ASSERT_TRUE(run({&a, &b}, [&] { return identified(alpha()) && identified(beta()); }));
    EXPECT_EQ(alpha()->peerName, "BETA");
    EXPECT_EQ(logCount("ответ на входящий звонок"), 2u);
}

TEST_F(ModemChannelTest, AModemThatHangsUpOnItsOwnLetsThePeerGo) {
    start();
    ASSERT_TRUE(bothFree());
    a.services.callIndex = 0;
    ASSERT_TRUE(run({&a, &b}, [&] { return identified(alpha()) && identified(beta()); }));
    ASSERT_EQ(a.list.at(0)->boundChannel, 1);
    // The engine ends a call itself (as its rate test does): the modem is closed at once, so the
    // channel never sees it closing; the peer is released all the same and can be called again.
    alpha()->device()->hangUp("bytesTestRecalc");
    ASSERT_TRUE(run({&a, &b}, [&] { return alpha()->peerIndex < 0; }, 200));
    EXPECT_TRUE(alpha()->peerName.empty());
    EXPECT_EQ(a.list.at(0)->boundChannel, -1);
    EXPECT_TRUE(logHas("Освобожден связанный тр.об. BETA"));
    ASSERT_TRUE(run({&a, &b}, [&] { return beta()->peerIndex < 0; }));
    ASSERT_TRUE(bothFree());
    a.services.callIndex = 0;
    ASSERT_TRUE(run({&a, &b}, [&] { return identified(alpha()) && identified(beta()); }));
}

TEST_F(ModemChannelTest, DedicatedAtLinesConnectIdentifyAndStayUpWhenIdle) {
    // ALPHA attempts ("ATA", outgoing only); BETA only waits for it ("ATD" without a number).
    startDedicated(cmOutgoing, cmReceive);
    ASSERT_TRUE(run({&a, &b}, [&] { return identified(alpha()) && identified(beta()); }));
    EXPECT_EQ(logCount("COM1: попытка соединения"), 1u);
    const std::vector<std::string> alphaSaid = emu.commands("101"), betaSaid = emu.commands("202");
    EXPECT_NE(std::find(alphaSaid.begin(), alphaSaid.end(), "ATA"), alphaSaid.end());
    EXPECT_EQ(std::find(alphaSaid.begin(), alphaSaid.end(), "ATD"), alphaSaid.end());
    EXPECT_NE(std::find(betaSaid.begin(), betaSaid.end(), "ATD"), betaSaid.end());
    EXPECT_EQ(std::find(betaSaid.begin(), betaSaid.end(), "ATA"), betaSaid.end());
    EXPECT_EQ(alpha()->lineDelay, 60);
    EXPECT_EQ(alpha()->nextLineAttempt, 0);

    const std::string file = makeDataFile(sandbox.path() + "/out", "4msg.msh", 20000, 8);
    b.services.toSend.push_back(file);
    ASSERT_TRUE(run({&a, &b}, [&] { return !a.services.received.empty(); }));
    EXPECT_TRUE(sameFileContent(file, a.services.received[0].dataPath));
    // A dedicated line is never ended for being idle.
    run({&a, &b}, [] { return false; }, 1500);
    EXPECT_FALSE(logHas("нечего отправлять/принимать, конец связи"));
    EXPECT_EQ(alpha()->device()->connState(), cst_connected);
    EXPECT_EQ(beta()->device()->connState(), cst_connected);
}

TEST_F(SerialChannelTest, DirectLineChannelsIdentifyCarryAFileAndGetAFreshDeviceAfterARelease) {
    PtyPair cable;
    std::string err;
    ASSERT_TRUE(cable.start({.dir = sandbox.path()}, err)) << err;
    LinkSite a(sandbox.path(), "ALPHA", 1, set);
    LinkSite b(sandbox.path(), "BETA", 2, set);
    a.mapPort(1, cable.path(PtyPair::A));
    b.mapPort(1, cable.path(PtyPair::B));
    a.addObject("BETA", 3);
    b.addObject("ALPHA", 4);
    for (LinkSite* s : {&a, &b}) {
        s->loadList();
        s->ctx.random = [](int) { return 0; };  // attempt at the first free tick
        s->channels.add(std::make_unique<o_mdmDirectCOM>(1, s->ctx));
    }
    auto ch = [](LinkSite& s) { return static_cast<o_mdmDirectCOM*>(s.channels.item(0)); };
    ASSERT_TRUE(run({&a, &b}, [&] { return identified(ch(a)) && identified(ch(b)); }));
    EXPECT_EQ(ch(a)->peerName, "BETA");
    EXPECT_EQ(ch(b)->peerName, "ALPHA");
    EXPECT_TRUE(logHas("COM1: попытка соединения"));
    EXPECT_EQ(a.list.count(), 1);

    const std::string file = makeDataFile(sandbox.path() + "/out", "2msg.msh", 40000, 6);
    b.services.toSend.push_back(file);
    ASSERT_TRUE(run({&a, &b}, [&] { return !a.services.received.empty(); }));
    EXPECT_TRUE(sameFileContent(file, a.services.received[0].dataPath));

    // A minute after the port was opened, a reset by the operator releases the connection and
    // the channel builds a fresh device, taken out of and given back to the dispatcher; the
    // channel goes on with it: it connects and identifies again and carries the next file.
    EXPECT_FALSE(logHas("канал реинициализирован"));
    ASSERT_TRUE(writeCommandFor(a, chCmd::reset));
    clock.advanceSeconds(61);
    ASSERT_TRUE(run({&a, &b}, [&] { return logHas("канал реинициализирован: COM1"); }, 200));
    EXPECT_TRUE(logHas("Сброс соединения по команде оператора"));
    EXPECT_EQ(a.services.unregistered, 1);
    EXPECT_EQ(a.services.registered, 1);
    ASSERT_TRUE(run({&a, &b}, [&] { return identified(ch(a)) && identified(ch(b)); }));
    const std::string next = makeDataFile(sandbox.path() + "/out", "3msg.msh", 20000, 7);
    a.services.toSend.push_back(next);
    ASSERT_TRUE(run({&a, &b}, [&] { return !b.services.received.empty(); }));
    EXPECT_TRUE(sameFileContent(next, b.services.received[0].dataPath));

    // Destroying a connected channel hangs up, lets the peer go and removes the status file.
    ASSERT_TRUE(run({&a, &b}, [&] { return identified(ch(a)); }));
    a.use();
    ASSERT_TRUE(fileExists(statFile(1)));
    a.channels.clear();
    EXPECT_FALSE(fileExists(statFile(1)));
    EXPECT_TRUE(logHas("hangUp: mdmAny.Destroy"));
    EXPECT_EQ(a.list.at(0)->boundChannel, -1);
    b.channels.clear();
}

TEST_F(SerialChannelTest, ARebuiltChannelTakesTheOperatorsModeBackFromTheCommandFile) {
    LinkSite s(sandbox.path(), "ALPHA", 1, set);
    s.mapPort(1, sandbox.path() + "/no-such-port");
    s.loadList();
    struct Case {
        uint8_t type, mode;
        int code;  // of the command file left behind; -1: none
    };
    const std::vector<Case> cases = {
        {chSwitched, cmOff, chCmd::off},          {chSwitched, cmReceive, chCmd::receive},
        {chSwitched, cmOutgoing, chCmd::outgoing}, {chSwitched, cmOn, chCmd::on},
        {chSwitched, cmSchedule, -1},             {chDedicatedAT, cmReceive, chCmd::receive},
        {chDirectCOM, cmOutgoing, -1},
    };
    auto make = [&](uint8_t type) -> std::unique_ptr<o_mdmAny> {
        switch (type) {
        case chSwitched: return std::make_unique<o_mdmComm>(1, s.ctx, true, "", o_tm2List());
        case chDedicatedAT: return std::make_unique<o_mdmDirectAT>(1, s.ctx, true, "", o_tm2List());
        default: return std::make_unique<o_mdmDirectCOM>(1, s.ctx);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.mode));
        s.use();
        auto old = make(c.type);
        old->mode = c.mode;
        old.reset();
        const bool left = fileExists(joinPath(cmdDir(), commandFileName(1, std::max(c.code, 0), "")));
        EXPECT_EQ(left, c.code >= 0);
        // The channel built in its place takes the mode back on its first tick.
        auto fresh = make(c.type);
        bool restart = false;
        fresh->tick(restart);
        EXPECT_FALSE(restart);
        EXPECT_EQ(fresh->mode, c.code >= 0 ? c.mode : uint8_t(cmSchedule));
        int code = 0;
        std::string parameter, err;
        EXPECT_FALSE(takeCommand(1, code, parameter, err));
        fresh->mode = cmSchedule;  // leaves no file behind
    }
}

TEST(LinkSettings, ReadsEveryKeyWithItsDefaultAndBounds) {
    SiteSandbox sandbox{{.programDir = "bin", .mainLog = ""}};
    const std::string ini = sandbox.path() + "/linkSvc.ini", cfg = sandbox.path() + "/opDesk.cfg";

    // Missing keys give the defaults and are written back, so the files list every key.
    const o_linkSettings d = readLinkSettings(ini, cfg);
    EXPECT_EQ(d.answerTimeoutSec, 60);
    EXPECT_EQ(d.tcpConnectTimeoutSec, 8);
    EXPECT_EQ(d.freeWaitTicks, 2);
    EXPECT_EQ(d.closeDelaySec, 4);
    EXPECT_EQ(d.atdIntervalSec, 120);
    EXPECT_FALSE(d.refuseUnknownObjects);
    EXPECT_FALSE(d.checkTcpAddress);
    std::string text;
    ASSERT_TRUE(readWholeFile(ini, text));
    EXPECT_EQ(d.errorFolderBytes, int64_t{256} << 20);
    for (const char* key : {"TimeOutInConnectionSec", "TimeOutConnectingTCPSec", "TicsWaitFree", kIniRefuseUnknown,
                            kIniCheckTcpAddress, kIniErrorFolderLimit})
        EXPECT_NE(text.find(key), std::string::npos) << key;

    struct Case {
        bool inCfg;  // "opDesk.cfg" [common], else the program ini
        const char *section, *key, *value;
        int32_t o_linkSettings::*field;
        int32_t expected;
    };
    using S = o_linkSettings;
    const std::vector<Case> cases = {
        {false, "time", "TimeOutInConnectionSec", "1", &S::answerTimeoutSec, 1},
        {false, "time", "TimeOutInConnectionSec", "600", &S::answerTimeoutSec, 600},
        {false, "time", "TimeOutInConnectionSec", "0", &S::answerTimeoutSec, 60},
        {false, "time", "TimeOutInConnectionSec", "-3", &S::answerTimeoutSec, 60},
        {false, "time", "TimeOutInConnectionSec", "601", &S::answerTimeoutSec, 60},
        {false, "time", "TimeOutConnectingTCPSec", "20", &S::tcpConnectTimeoutSec, 20},
        {false, "time", "TimeOutConnectingTCPSec", "0", &S::tcpConnectTimeoutSec, 8},
        {false, "time", "TimeOutConnectingTCPSec", "9999", &S::tcpConnectTimeoutSec, 8},
        {false, "time", "TicsWaitFree", "5", &S::freeWaitTicks, 5},
        {false, "time", "TicsWaitFree", "0", &S::freeWaitTicks, 2},
        {false, "time", "TicsWaitFree", "-1", &S::freeWaitTicks, 2},
        {true, "common", "sec wait chan to close", "7", &S::closeDelaySec, 7},
        {true, "common", "sec wait chan to close", "1", &S::closeDelaySec, 2},
        {true, "common", "sec wait chan to close", "30", &S::closeDelaySec, 20},
        {true, "common", "secWaitATD", "10", &S::atdIntervalSec, 10},
        {true, "common", "secWaitATD", "600", &S::atdIntervalSec, 600},
        {true, "common", "secWaitATD", "9", &S::atdIntervalSec, 120},
        {true, "common", "secWaitATD", "601", &S::atdIntervalSec, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        std::filesystem::remove(ini);
        std::filesystem::remove(cfg);
        ASSERT_TRUE(iniWriteStr(c.inCfg ? cfg : ini, c.section, c.key, c.value));
        EXPECT_EQ(readLinkSettings(ini, cfg).*c.field, c.expected);
    }

    // The two trust settings.
    for (const char* key : {kIniRefuseUnknown, kIniCheckTcpAddress}) {
        std::filesystem::remove(ini);
        ASSERT_TRUE(iniWriteStr(ini, kIniSecuritySection, key, "yes"));
        const o_linkSettings s = readLinkSettings(ini, cfg);
        EXPECT_EQ(s.refuseUnknownObjects, std::string(key) == kIniRefuseUnknown) << key;
        EXPECT_EQ(s.checkTcpAddress, std::string(key) == kIniCheckTcpAddress) << key;
    }
    // The error folders' bound, in MiB.
    for (auto [value, mib] : {std::pair<const char*, int64_t>{"1", 1}, {"4096", 4096}, {"0", 256}, {"-5", 256}}) {
        std::filesystem::remove(ini);
        ASSERT_TRUE(iniWriteStr(ini, kIniSecuritySection, kIniErrorFolderLimit, value));
        EXPECT_EQ(readLinkSettings(ini, cfg).errorFolderBytes, mib << 20) << value;
    }
}
