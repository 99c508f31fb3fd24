// The null-modem test line between two pseudo-terminals.
#include "pty_pair.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "serial_test_util.h"
#include "temp_dir.h"

namespace {
struct Line {
    TempDir dir;
    PtyPair pair;
    // hangUpPeer sets hangUpPeerOnClose; the pty paths live in the temporary directory.
    explicit Line(bool hangUpPeer = false) {
        PtyPair::Options o;
        o.dir = dir.path();
        o.hangUpPeerOnClose = hangUpPeer;
        std::string err;
        EXPECT_TRUE(pair.start(o, err)) << err;
    }
    bool open(pl_comPort& port, int side) {
        std::string err;
        bool ok = port.open(pair.path(side), pl_comSettings{}, err);
        EXPECT_TRUE(ok) << err;
        return ok;
    }
};
}  // namespace

TEST(PtyPair, carriesEveryByteValueBothWaysWithoutEcho) {
    Line line;
    pl_comPort a, b;
    ASSERT_TRUE(line.open(a, PtyPair::A) && line.open(b, PtyPair::B));
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    // Every byte value 0 to 255, twice: 512 bytes.
    ASSERT_TRUE(writeAll(a, all + all));
    EXPECT_EQ(readBytes(b, 512), all + all);
    ASSERT_TRUE(writeAll(b, "\r\nback\r\n"));
    EXPECT_EQ(readBytes(a, 8), "\r\nback\r\n");
    // inputCount 0 means a's own writes were not echoed back to it.
    EXPECT_EQ(a.inputCount(), 0) << "nothing echoed";
    // relayed counts bytes moved from side A only: 512; the 8 bytes sent back count for B.
    EXPECT_EQ(line.pair.relayed(PtyPair::A), 512u);
    pl_modemLines lines;
    EXPECT_EQ(a.modemLines(lines), pl_linesResult::none);
}

TEST(PtyPair, bytesWaitForASideThatHasNotOpenedYet) {
    Line line;
    pl_comPort a, b;
    ASSERT_TRUE(line.open(a, PtyPair::A));
    EXPECT_FALSE(line.pair.isOpen(PtyPair::B));
    ASSERT_TRUE(writeAll(a, "early bytes"));
    // Waits up to three seconds until all 11 bytes of "early bytes" have been relayed, so they are
    // held before B is opened.
    for (int i = 0; i < 300 && line.pair.relayed(PtyPair::A) < 11; ++i) ::usleep(10000);
    ASSERT_TRUE(line.open(b, PtyPair::B));
    EXPECT_TRUE(line.pair.isOpen(PtyPair::B));
    EXPECT_EQ(readBytes(b, 11), "early bytes");
}

TEST(PtyPair, faultsFlipAndDropBytesOfOneDirection) {
    Line line;
    line.pair.faults(PtyPair::A, [](LineFaults& f) {
        // Byte 1, 'b' (0x62), XOR 0x80 becomes 0xE2; then 2 bytes from index 4, 'e' and 'f', are
        // dropped, leaving "a\xE2cdgh", 6 bytes.
        f.flipBits({1}, 0x80);
        f.dropBytes(4, 2);
    });
    pl_comPort a, b;
    ASSERT_TRUE(line.open(a, PtyPair::A) && line.open(b, PtyPair::B));
    ASSERT_TRUE(writeAll(a, "abcdefgh"));
    EXPECT_EQ(readBytes(b, 6), std::string("a\xE2") + "cdgh");
    ASSERT_TRUE(writeAll(b, "abcdefgh"));
    EXPECT_EQ(readBytes(a, 8), "abcdefgh") << "the other direction is clean";
}

TEST(PtyPair, aClosedFarEndIsUnnoticedLikeAThreeWireCable) {
    Line line;
    pl_comPort a, b;
    ASSERT_TRUE(line.open(a, PtyPair::A) && line.open(b, PtyPair::B));
    ASSERT_TRUE(writeAll(a, "unread"));
    // Waits until all 6 bytes of "unread" are relayed, then 20 ms more before closing B.
    for (int i = 0; i < 300 && line.pair.relayed(PtyPair::A) < 6; ++i) ::usleep(10000);
    ::usleep(20000);
    b.close();
    // Waits for the pair to notice that B has closed before writing again.
    for (int i = 0; i < 300 && line.pair.isOpen(PtyPair::B); ++i) ::usleep(10000);
    ASSERT_TRUE(writeAll(a, "later"));
    EXPECT_EQ(readUntil(a, "", 100), "");
    // With no modem lines, A neither gets an error nor sees a hang-up when the far end is gone.
    EXPECT_FALSE(a.hungUp());
    ASSERT_TRUE(line.open(b, PtyPair::B));
    EXPECT_EQ(readBytes(b, 5), "later") << "what the closed side had not read is gone";
}

TEST(PtyPair, hangUpPeerOnCloseAndPullingTheCableHangTheDeviceUp) {
    // true turns on hangUpPeerOnClose, so closing one side hangs up the other.
    Line line(true);
    pl_comPort a, b;
    ASSERT_TRUE(line.open(a, PtyPair::A) && line.open(b, PtyPair::B));
    a.close();
    EXPECT_TRUE(waitHangUp(b));
    // hangUps counts per side; B was hung up once.
    EXPECT_EQ(line.pair.hangUps(PtyPair::B), 1);
    // The device reopens by path and finds a working line.
    ASSERT_TRUE(line.open(b, PtyPair::B) && line.open(a, PtyPair::A));
    ASSERT_TRUE(writeAll(b, "again"));
    EXPECT_EQ(readBytes(a, 5), "again");

    // hangUp pulls the cable on A's side directly, without either port closing.
    line.pair.hangUp(PtyPair::A);
    EXPECT_TRUE(waitHangUp(a));
    ASSERT_TRUE(line.open(a, PtyPair::A));
    ASSERT_TRUE(writeAll(a, "x"));
    EXPECT_EQ(readBytes(b, 1), "x");
}
