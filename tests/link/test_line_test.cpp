// The test lines do to the bytes exactly what their faults say, on both kinds of line.
#include "test_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Holds one of the two line kinds, as makeLine fills it. a() and b() go to the in-memory line when
// mem is set and to the socket pair otherwise, so each test body runs unchanged on both.
struct AnyLine {
    std::unique_ptr<BackToBackLine> mem;
    std::unique_ptr<SocketPairLine> sock;
    TestEndpoint& a() { return mem ? mem->a() : sock->a(); }
    TestEndpoint& b() { return mem ? mem->b() : sock->b(); }
};

// A socket pair that failed is reported with its error(), but the line is still returned, and the
// test then fails on its first check.
AnyLine makeLine(bool socket) {
    AnyLine l;
    if (socket) {
        l.sock = std::make_unique<SocketPairLine>();
        EXPECT_TRUE(l.sock->ok()) << l.sock->error();
    } else {
        l.mem = std::make_unique<BackToBackLine>();
    }
    return l;
}

// Byte i is i*7+1 cut to eight bits, so i = 37 gives 260, stored as 4. Because 7 is odd the values
// repeat only every 256 bytes, so a dropped or altered byte shows up in the comparison.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

// Writes everything (in writes of writeSize) and reads until the line is quiet; returns what
// arrived and the size of every read.
Bytes transfer(TestEndpoint& from, TestEndpoint& to, const Bytes& data, size_t writeSize,
               std::vector<size_t>* reads = nullptr) {
    Bytes got;
    size_t at = 0;
    uint8_t buf[65536];
    // Each round offers one write of at most writeSize and does one read of up to 64 KiB. The loop
    // ends after three rounds in a row that moved nothing, which gives a line that delivers late
    // two more chances. With empty data it only reads.
    for (int quiet = 0; quiet < 3;) {
        size_t moved = 0;
        if (at < data.size()) {
            // The line may take fewer bytes than offered, so at advances only by what write
            // accepted.
            const size_t w = from.write(data.data() + at, std::min(writeSize, data.size() - at));
            at += w;
            moved += w;
        }
        const size_t r = to.read(buf, sizeof buf);
        if (r) {
            got.insert(got.end(), buf, buf + r);
            if (reads) reads->push_back(r);
        }
        moved += r;
        from.available();  // lets a socket end send what it still holds
        quiet = moved ? 0 : quiet + 1;
    }
    return got;
}

class TestLine : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(TestLine, carriesBytesUnchangedWithoutFaults) {
    AnyLine l = makeLine(GetParam());
    const Bytes data = pattern(300000);
    EXPECT_EQ(transfer(l.a(), l.b(), data, 70000), data);
    EXPECT_TRUE(l.a().connected());
}

TEST_P(TestLine, dropsTheGivenBytesOnly) {
    AnyLine l = makeLine(GetParam());
    const Bytes data = pattern(1000);
    l.a().faults().dropBytes(100, 10);
    Bytes expected = data;
    expected.erase(expected.begin() + 100, expected.begin() + 110);
    EXPECT_EQ(transfer(l.a(), l.b(), data, 64), expected);
    EXPECT_EQ(l.a().faults().dropped(), 10u);
}

TEST_P(TestLine, flipsBitsAtOffsetsEveryNthWriteAndRepeatablyAtRandom) {
    const Bytes data = pattern(4000);
    {
        AnyLine l = makeLine(GetParam());
        l.a().faults().flipBits({0, 999, 3999}, 0x80);
        Bytes expected = data;
        for (size_t at : {0, 999, 3999}) expected[at] ^= 0x80;
        EXPECT_EQ(transfer(l.a(), l.b(), data, 100), expected);
    }
    {
        AnyLine l = makeLine(GetParam());
        l.a().faults().flipEveryNthWrite(3, 0x01);
        Bytes expected = data;
        // With 100-byte writes the third write carries bytes 200 to 299, and its flip is expected
        // at byte 250. Over the 40 writes that gives flips in writes 3, 6 and so on up to 39.
        for (size_t w = 2; w < 40; w += 3) expected[w * 100 + 50] ^= 0x01;  // writes 3, 6, ... of 100 bytes
        EXPECT_EQ(transfer(l.a(), l.b(), data, 100), expected);
    }
    Bytes first;
    for (int run = 0; run < 2; ++run) {
        AnyLine l = makeLine(GetParam());
        // With rate 0.01 and seed 42 the length stays the same and only bits differ. A second line
        // with the same seed has to give identical bytes.
        l.a().faults().flipRandom(0.01, 42);
        const Bytes got = transfer(l.a(), l.b(), data, 100);
        ASSERT_EQ(got.size(), data.size());
        EXPECT_NE(got, data);
        if (run == 0) first = got;
        else EXPECT_EQ(got, first);  // the same seed damages the same bytes
    }
}

TEST_P(TestLine, cutAfterKBytesDeliversThemAndThenNothing) {
    AnyLine l = makeLine(GetParam());
    const Bytes data = pattern(1000);
    // With 100-byte writes the cut falls in the third write, so only its first 50 bytes arrive.
    // After that both ends are disconnected and a write takes nothing.
    l.a().faults().cutAfter(250);
    const Bytes got = transfer(l.a(), l.b(), data, 100);
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 250));
    EXPECT_FALSE(l.a().connected());
    EXPECT_FALSE(l.b().connected());
    EXPECT_EQ(l.a().write(data.data(), 10), 0u);
}

TEST_P(TestLine, cutNowEndsTheLineForBothEnds) {
    AnyLine l = makeLine(GetParam());
    if (l.mem) l.mem->cut();
    else l.sock->cut();
    EXPECT_FALSE(l.a().connected());
    EXPECT_FALSE(l.b().connected());
    const uint8_t x = 1;
    EXPECT_EQ(l.b().write(&x, 1), 0u);
}

TEST_P(TestLine, deliversInChunksCyclingThroughTheGivenSizes) {
    AnyLine l = makeLine(GetParam());
    const Bytes data = pattern(4096 + 1 + 7 + 13 + 1 + 7 + 5);
    // The 4130 bytes are one full cycle of 1, 7, 4096 and 13 (4117 bytes), then 1 and 7, then the
    // last 5 bytes as a short chunk. The reads must follow that cycle and not the 64 KiB buffer.
    l.a().faults().deliverInChunks({1, 7, 4096, 13});
    // Everything is written up front, so transfer gets no data and only reads.
    ASSERT_EQ(l.a().write(data.data(), data.size()), data.size());
    std::vector<size_t> reads;
    EXPECT_EQ(transfer(l.a(), l.b(), {}, 1, &reads), data);
    EXPECT_EQ(reads, (std::vector<size_t>{1, 7, 4096, 13, 1, 7, 5}));
}

TEST_P(TestLine, closedEndIsNotConnectedAndItsPeerNoticesIt) {
    AnyLine l = makeLine(GetParam());
    l.a().close();
    EXPECT_FALSE(l.a().connected());
    EXPECT_FALSE(l.b().connected());
    const uint8_t x = 1;
    EXPECT_EQ(l.b().write(&x, 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothLines, TestLine, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "socketPair" : "backToBack"; });

TEST(BackToBackLineCapacity, writeTakesOnlyWhatTheDirectionCanHold) {
    // Each direction holds 100 bytes. The first write takes 100 of 250 and the second takes none.
    // Reading 60 frees room for exactly 60 more.
    BackToBackLine line(100);
    const Bytes data = pattern(250);
    EXPECT_EQ(line.a().write(data.data(), data.size()), 100u);
    EXPECT_EQ(line.a().write(data.data(), data.size()), 0u);
    uint8_t buf[60];
    EXPECT_EQ(line.b().read(buf, sizeof buf), 60u);
    EXPECT_EQ(line.a().write(data.data(), data.size()), 60u);
}
