// Two direct-line devices on the two ends of a null-modem line of pseudo-terminals: the
// handshake, files both ways, a late opener, a noisy cable.
#include <gtest/gtest.h>

#include "devices/direct_line.h"
#include "engine_pair.h"
#include "modem_pty.h"
#include "pty_pair.h"
#include "test_clock.h"

namespace {

// COM1 and COM2 are the two ends of one cable.
class LinePair {
public:
    LinePair() {
        PtyPair::Options o;
        o.dir = prog.tmp();
        ok = cable.start(o, error);
        prog.mapPort(1, cable.path(PtyPair::A));
        prog.mapPort(2, cable.path(PtyPair::B));
        a = make(1);
        b = make(2);
    }
    ~LinePair() {
        a.reset();
        b.reset();
        cable.stop();
    }
    std::unique_ptr<o_devCom> make(int port) {
        const std::string root = prog.tmp() + "/site" + std::to_string(port);
        const std::string who = "site" + std::to_string(port);
        return std::make_unique<o_devCom>(set, root + "/inTemp", root + "/inp", 8196, port, who + "-2", who + "-1");
    }
    // The engines' clock moves 10 ms a pass, however fast the passes go while bytes keep
    // arriving, so their once-a-second idle blocks come after a fixed number of passes.
    bool run(const std::function<bool()>& done, int steps = 3000) {
        return runLoop(
            set,
            [&] {
                a->tick();
                b->tick();
                clock.advanceMs(10);
            },
            done, steps);
    }
    bool bothConnected() { return a->connState() == cst_connected && b->connState() == cst_connected; }
    bool exchangeCards() {
        std::string err;
        for (auto* d : {a.get(), b.get()})
            d->sendStream("-", "", std::make_shared<const std::string>("card of " + d->name()), err, "-", 0);
        const bool ok = run([&] { return a->cardReceived() && b->cardReceived(); });
        a->acceptPeer(b->name(), false);
        b->acceptPeer(a->name(), false);
        return ok;
    }
    std::string carry(o_devCom& from, o_devCom& to, const std::string& src) {
        std::string err;
        const std::string key = src.substr(src.rfind('/') + 1);
        if (!from.sendStream(key, "", nullptr, err, src, 3)) {
            error = err;
            return {};
        }
        std::string name, extra, data, header, got;
        TDateTime t;
        int32_t len, prty;
        run([&] {
            while (to.getStream(true, name, extra, t, len, prty, data, header))
                if (name == key) got = data;
            return !got.empty();
        });
        return got;
    }

    // Both ends open their ports and shake hands.
    bool connectBoth() {
        std::string err;
        if (!a->connect("", err) || !b->connect("", err)) {
            error = err;
            return false;
        }
        return run([&] { return bothConnected(); });
    }
    // A made-up file of n bytes sent by one end arrives whole at the other.
    ::testing::AssertionResult carriesIntact(o_devCom& from, o_devCom& to, const std::string& name, size_t n,
                                             uint32_t seed) {
        const std::string file = makeDataFile(prog.tmp(), name, n, seed);
        const std::string got = carry(from, to, file);
        if (got.empty()) return ::testing::AssertionFailure() << name << " did not arrive: " << error;
        if (!sameFileContent(file, got)) return ::testing::AssertionFailure() << name << " arrived changed";
        return ::testing::AssertionSuccess();
    }

    TestClock clock;
    ProgramFolder prog;
    PtyPair cable;
    pl_pollSet set;
    std::unique_ptr<o_devCom> a, b;
    bool ok = false;
    std::string error;
};

}  // namespace

TEST(LinePair, BothEndsShakeHandsAndCarryFilesBothWays) {
    LinePair p;
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_TRUE(p.connectBoth()) << p.error;
    EXPECT_TRUE(p.a->answered());
    EXPECT_TRUE(p.b->answered());
    ASSERT_TRUE(p.run([&] { return p.a->peerIdent1() == "site2-1" && p.b->peerIdent1() == "site1-1"; }));
    ASSERT_TRUE(p.exchangeCards());

    ASSERT_TRUE(p.carriesIntact(*p.a, *p.b, "there.bin", 200000, 5));
    EXPECT_TRUE(p.carriesIntact(*p.b, *p.a, "back.bin", 50000, 6));
}

TEST(LinePair, AnEndThatOpensLaterIsTakenAsConnectedByTheFirstBlockItHears) {
    LinePair p;
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_TRUE(p.connectBoth()) << p.error;

    // B restarts; A stays in data mode and keeps sending blocks, never fill bytes.
    p.b->hangUp("restart");
    p.run([] { return false; }, 20);
    EXPECT_EQ(p.a->connState(), cst_connected);
    std::string err;
    ASSERT_TRUE(p.b->connect("", err)) << err;
    ASSERT_TRUE(p.run([&] { return p.b->connState() == cst_connected; }));
    EXPECT_TRUE(p.b->answered());
    ASSERT_TRUE(p.exchangeCards());
    EXPECT_TRUE(p.carriesIntact(*p.a, *p.b, "after.bin", 30000, 9));
}

TEST(LinePair, AFileCrossesANoisyCableIntact) {
    LinePair p;
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_TRUE(p.connectBoth()) << p.error;
    ASSERT_TRUE(p.exchangeCards());
    p.cable.faults(PtyPair::A, [](LineFaults& f) { f.flipRandom(2e-5, 4); });
    EXPECT_TRUE(p.carriesIntact(*p.a, *p.b, "noisy.bin", 200000, 10));
}
