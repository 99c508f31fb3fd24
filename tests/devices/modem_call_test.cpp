// Two modem devices on the modem emulator: a call from dial to hang-up with a file carried
// across, a busy and an unanswered number, and a noisy line.
#include <gtest/gtest.h>

#include <unistd.h>

#include "devices/modem.h"
#include "engine_pair.h"
#include "hayes_emu.h"
#include "modem_pty.h"
#include "test_clock.h"

namespace {

// Modems "101" (COM1, the caller) and "202" (COM2) of one emulated exchange.
class ModemCall {
public:
    explicit ModemCall(HayesEmuOptions options) : emu(std::move(options)) {
        setModemMessageLog(prog.tmp() + "/modem.log");
        std::string err;
        for (int i = 1; i <= 2; ++i) {
            const std::string link = prog.tmp() + "/modem" + std::to_string(i);
            ok = emu.addModem(number(i), link, err) && ok;
            prog.mapPort(i, link);
        }
        ok = ok && emu.start(err);
        error = err;
        caller = make("COM1", "caller");
        callee = make("COM2", "callee");
    }
    ~ModemCall() {
        caller.reset();
        callee.reset();
        emu.stop();
        resetModemMessageLog();
    }
    static std::string number(int i) { return i == 1 ? "101" : "202"; }

    std::unique_ptr<o_devMdm> make(const std::string& name, const std::string& who) {
        const std::string root = prog.tmp() + "/" + who;
        return std::make_unique<o_devMdm>(set, root + "/inTemp", root + "/inp", "ATE0", true, who + "-2", who + "-1",
                                          name);
    }
    bool openBoth() {
        std::string err;
        if (!caller->openPort(1, 1, {}, err) || !callee->openPort(2, 1, {}, err)) {
            error = err;
            return false;
        }
        return true;
    }
    // The engines' clock moves stepMs a pass, however fast the passes go while bytes keep
    // arriving, so their time-outs (head resends, re-requests) come after a fixed number of
    // passes; the exchange itself runs in real time, except that the devices pace their blocks
    // by the connect speed on that clock.
    bool run(const std::function<bool()>& done, int steps = 3000, uint32_t stepMs = 10) {
        return runLoop(
            set,
            [&] {
                caller->tick();
                callee->tick();
                clock.advanceMs(stepMs);
            },
            done, steps);
    }
    // Dials, answers the first ring and waits until both ends are connected.
    bool call() {
        std::string err;
        if (!caller->dial("2-0 2", err)) return false;
        if (!run([&] { return callee->ring(); })) return false;
        if (!callee->answer(err)) return false;
        return run([&] { return caller->connState() == cst_connected && callee->connState() == cst_connected; });
    }
    // The business cards: without them an engine refuses user files.
    bool exchangeCards() {
        std::string err;
        for (auto* d : {caller.get(), callee.get()})
            d->sendStream("-", "", std::make_shared<const std::string>("card of " + d->name()), err, "-", 0);
        const bool ok = run([&] { return caller->cardReceived() && callee->cardReceived(); });
        caller->acceptPeer(callee->name(), false);
        callee->acceptPeer(caller->name(), false);
        return ok;
    }
    // Sends a file from one device to the other and returns the received copy's path.
    std::string carry(o_devMdm& from, o_devMdm& to, const std::string& src) {
        std::string err;
        if (!from.sendStream(fileNameOf(src), "", nullptr, err, src, 3)) {
            error = err;
            return {};
        }
        std::string name, extra, data, header;
        TDateTime t;
        int32_t len, prty;
        std::string got;
        run([&] {
            while (to.getStream(true, name, extra, t, len, prty, data, header))
                if (name == fileNameOf(src)) got = data;
            return !got.empty();
        }, 3000, 100);
        return got;
    }
    static std::string fileNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    TestClock clock;
    ProgramFolder prog;
    HayesEmu emu;
    pl_pollSet set;
    std::unique_ptr<o_devMdm> caller, callee;
    bool ok = true;
    std::string error;
};

HayesEmuOptions quickExchange() {
    HayesEmuOptions o;
    o.ringIntervalMs = 100;
    o.noAnswerMs = 1500;
    o.carrierDropMs = 200;
    o.connectText = "CONNECT 33600/31200";
    return o;
}

}  // namespace

TEST(ModemCall, DialRingAnswerCarryAFileBothWaysAndHangUp) {
    ModemCall m(quickExchange());
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_TRUE(m.openBoth()) << m.error;
    ASSERT_TRUE(m.call());
    EXPECT_EQ(m.emu.commands("101").back(), "ATDT202");
    for (auto* d : {m.caller.get(), m.callee.get()}) {
        EXPECT_TRUE(d->dataMode());
        EXPECT_EQ(d->speed1(), 33600);
        EXPECT_EQ(d->speed2(), 31200);
    }
    ASSERT_TRUE(m.exchangeCards());

    const std::string out = makeDataFile(m.prog.tmp(), "out.bin", 100000, 7);
    const std::string got = m.carry(*m.caller, *m.callee, out);
    ASSERT_FALSE(got.empty()) << m.error;
    EXPECT_TRUE(sameFileContent(out, got));
    const std::string back = makeDataFile(m.prog.tmp(), "back.bin", 30000, 8);
    const std::string gotBack = m.carry(*m.callee, *m.caller, back);
    ASSERT_FALSE(gotBack.empty());
    EXPECT_TRUE(sameFileContent(back, gotBack));

    m.caller->hangUp("done");
    EXPECT_EQ(m.caller->connState(), cst_closed);
    // The far modem says "NO CARRIER" and drops the line: the callee's call is over.
    ASSERT_TRUE(m.run([&] { return m.callee->connState() == cst_lostCarrier; }));
    m.callee->hangUp("lost");

    // Both reopen on the same paths and can be called again.
    ASSERT_TRUE(m.openBoth()) << m.error;
    ASSERT_TRUE(m.call());
}

TEST(ModemCall, ABusyNumberAndAnUnansweredCallEndTheAttempt) {
    ModemCall m(quickExchange());
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_TRUE(m.openBoth()) << m.error;
    std::string err;

    m.emu.setBusy("202", true);
    ASSERT_TRUE(m.caller->dial("202", err)) << err;
    ASSERT_TRUE(m.run([&] { return m.caller->connState() != cst_connecting; }));
    EXPECT_EQ(m.caller->connState(), cst_busy);
    m.caller->hangUp("busy");
    m.emu.setBusy("202", false);

    ASSERT_TRUE(m.caller->dial("202", err)) << err;  // reopens the port itself
    ASSERT_TRUE(m.run([&] { return m.caller->connState() != cst_connecting; }));
    EXPECT_EQ(m.caller->connState(), cst_noCarrier);
    EXPECT_TRUE(m.callee->ring());
    EXPECT_EQ(m.callee->connState(), cst_free);
}

TEST(ModemCall, AFileCrossesANoisyLineIntact) {
    HayesEmuOptions o = quickExchange();
    o.bitErrorRate = 2e-5;
    o.seed = 11;
    ModemCall m(o);
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_TRUE(m.openBoth()) << m.error;
    ASSERT_TRUE(m.call());
    ASSERT_TRUE(m.exchangeCards());
    const std::string out = makeDataFile(m.prog.tmp(), "noisy.bin", 150000, 3);
    const std::string got = m.carry(*m.caller, *m.callee, out);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(sameFileContent(out, got));
    EXPECT_GT(m.emu.flippedTo("202") + m.emu.flippedTo("101"), 0u);
}
