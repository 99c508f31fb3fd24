// The direct-line device: the fill-byte handshake against a scripted far end on a
// pseudo-terminal, line speed, block sizes and the end of the line.
#include <gtest/gtest.h>

#include <algorithm>

#include "devices/direct_line.h"
#include "link/blocks.h"
#include "modem_pty.h"

namespace {

// Counts one byte value in what the far end heard, for fill bytes and sync bytes alike.
size_t countByte(const std::string& s, uint8_t b) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), static_cast<char>(b)));
}

std::string fill(size_t n) { return std::string(n, static_cast<char>(o_devCom::kFill)); }

}  // namespace

// Rates in the table map to themselves, while 230400, 0 and negative rates give 0.
TEST(LineSpeed, FollowsTheBaudRateTable) {
    const std::pair<int32_t, int32_t> cases[] = {{150, 150},       {9600, 9600},     {56000, 56000},
                                                 {115200, 115200}, {256000, 256000}, {230400, 0},
                                                 {0, 0},           {-1, 0}};
    for (const auto& [baud, speed] : cases) EXPECT_EQ(lineSpeedOfBaud(baud), speed) << baud;
}

// With pipe-client reduction on, file blocks shrink: 8196 and 8192 both give 2048, and 4096 gives
// 1024. maxBlockSize(true) keeps the full size either way.
TEST(LineBlockSize, FilesShrinkWhilePipeClientsAreServed) {
    ProgramFolder prog;
    pl_pollSet set;
    const std::tuple<int32_t, int32_t, int32_t> cases[] = {
        // maximum block, size for files without and with pipe clients
        {8196, 8196, 2048},
        {8192, 8192, 2048},
        {4096, 4096, 1024},
    };
    for (const auto& [max, plain, reduced] : cases) {
        o_devCom dev(set, prog.tmp() + "/t", prog.tmp() + "/i", max, 3, "a", "b");
        EXPECT_EQ(dev.maxBlockSize(false), plain) << max;
        dev.setPipeClientReduction(true);
        EXPECT_EQ(dev.maxBlockSize(false), reduced) << max;
        EXPECT_EQ(dev.maxBlockSize(true), plain) << max;
    }
}

// A direct-line device on COM3, the slave of a pseudo-terminal whose master plays the far end.
class LineOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(far.ok());
        // The far end answers nothing, so only the tests' own send calls reach the device.
        far.setReply([](const std::string&) { return std::string(); });
        prog.mapPort(3, far.slavePath());
        dev = std::make_unique<o_devCom>(set, prog.tmp() + "/inTemp", prog.tmp() + "/inp", 8196, 3, "near-2",
                                         "near-1");
    }
    bool run(const std::function<bool()>& done, int steps = 300) {
        return runLoop(set, [&] { dev->tick(); }, done, steps);
    }
    void connect() {
        std::string err;
        ASSERT_TRUE(dev->connect("", err)) << err;
        // connect only starts the handshake, and the state stays connecting until an answer is
        // heard.
        ASSERT_EQ(dev->connState(), cst_connecting);
    }
    size_t fillsHeard() { return countByte(far.received(), o_devCom::kFill); }

    ProgramFolder prog;
    ScriptedPty far;
    pl_pollSet set;
    std::unique_ptr<o_devCom> dev;
};

// openPort alone leaves the device free at 115200, and hangUp closes it and sets the speed back to
// 0.
TEST_F(LineOnPty, OpensAtTheLineRateAndIsNamedAfterThePort) {
    std::string err;
    ASSERT_TRUE(dev->openPort(err)) << err;
    EXPECT_EQ(dev->connState(), cst_free);
    EXPECT_EQ(dev->lineSpeed(), 115200);
    EXPECT_EQ(dev->name(), "COM3");
    EXPECT_EQ(dev->deviceKind(), dk_line);
    dev->hangUp("test");
    EXPECT_EQ(dev->connState(), cst_closed);
    EXPECT_EQ(dev->lineSpeed(), 0);
}

TEST_F(LineOnPty, AMissingPortIsAnError) {
    prog.mapPort(3, prog.tmp() + "/no-such-tty");
    std::string err;
    EXPECT_FALSE(dev->connect("", err));
    EXPECT_EQ(dev->connState(), cst_error);
    // rfind from position 0 checks that err begins with the message prefix.
    EXPECT_EQ(err.rfind("ошибка открытия COM-порта: ", 0), 0u) << err;
}

TEST_F(LineOnPty, GreetsWithFillBytesAndRepeatsThemUntilAnswered) {
    connect();
    // Three full greetings heard show that the device keeps repeating them while no answer comes.
    ASSERT_TRUE(run([&] { return fillsHeard() >= 3 * o_devCom::kFillCount; }));
    EXPECT_EQ(dev->connState(), cst_connecting);
    EXPECT_FALSE(dev->answered());
    // Only fill bytes so far: no block goes out before the far end answered.
    EXPECT_EQ(countByte(far.received(), kBlockSync), 0u);
}

TEST_F(LineOnPty, FourFillBytesInARowAreAnAnswerThatIsConfirmed) {
    connect();
    ASSERT_TRUE(run([&] { return fillsHeard() >= o_devCom::kFillCount; }));
    // Scattered fill bytes in noise are no answer.
    far.send(std::string("\x01\xF1\x02\xF1\xF1\x03\xF1\xF1\xF1\x04", 10));
    // The noise holds runs of one, two and three fill bytes, none of them four long, so the state
    // must stay connecting.
    run([] { return false; }, 20);
    EXPECT_EQ(dev->connState(), cst_connecting);

    far.send("noise" + fill(4));
    ASSERT_TRUE(run([&] { return dev->connState() == cst_connected; }));
    EXPECT_TRUE(dev->answered());
    // Connected, the engine speaks: its identity block follows the confirmation.
    ASSERT_TRUE(run([&] { return far.received().find("near-1") != std::string::npos; }));
    const std::string heard = far.received();
    // The first sync run marks the first block, and the kFillCount bytes just before it must be
    // fill bytes, the device's confirmation sent ahead of its identity block.
    const size_t firstBlock = heard.find(std::string(kBlockSyncLen, static_cast<char>(kBlockSync)));
    ASSERT_NE(firstBlock, std::string::npos);
    EXPECT_EQ(heard.substr(firstBlock - o_devCom::kFillCount, o_devCom::kFillCount), fill(o_devCom::kFillCount));
}

TEST_F(LineOnPty, AFarEndAlreadySendingBlocksIsTakenAsConnectedByItsFirstSyncRun) {
    connect();
    // No fill bytes are sent, so the block's sync run alone has to take the device to connected.
    far.send(identityBlock("far-1", "far-2"));
    ASSERT_TRUE(run([&] { return dev->connState() == cst_connected; }));
    EXPECT_TRUE(dev->answered());
    // The block that showed it reached the engine as well.
    ASSERT_TRUE(run([&] { return dev->peerIdent1() == "far-1"; }));
}

TEST_F(LineOnPty, TheLineEndsWhenTheFarEndGoesAway) {
    connect();
    far.send(fill(4));
    ASSERT_TRUE(run([&] { return dev->connState() == cst_connected; }));
    // Closing the master side ends the line for the slave, and the device reports lost carrier.
    // hangUp then closes the port and clears answered.
    far.closeMaster();
    ASSERT_TRUE(run([&] { return dev->connState() == cst_lostCarrier; }));
    dev->hangUp("lost");
    EXPECT_EQ(dev->connState(), cst_closed);
    EXPECT_FALSE(dev->answered());
}
