// Our blocks run only a little ahead of the call's speed.
#include "devices/line_pacer.h"

#include <gtest/gtest.h>

#include <vector>

// The backlog is noted bytes not yet carried, at 10 bits a byte, rounded up: 8192 bytes at 33600
// take 81920/33600 = 2438.1, so 2439 ms. mayWrite holds only while the backlog is under 250 ms, so
// 249 allows a write and 250 or 251 do not. Two 840-byte blocks queue to 500 ms, leaving 250 at
// 250 ms. In the wrap case 960 bytes at 9600 take 1000 ms, and 0xFFFFFF00 to 0x100 is 512 ms,
// which leaves 488.
TEST(LinePacer, nextBlockWaitsUntilTheLineHasNearlyCarriedTheLastOnes) {
    struct Write {
        uint32_t atMs;
        int64_t bytes;
    };
    struct Case {
        const char* what;
        int32_t speed;
        std::vector<Write> writes;
        uint32_t askAtMs;
        uint32_t backlogMs;
        bool mayWrite;
    } cases[] = {
        {"speed unknown: no pacing", 0, {{0, 8192}}, 0, 0, true},
        {"one 8 KB block at 33600", 33600, {{0, 8192}}, 0, 2439, false},
        {"nearly carried", 33600, {{0, 8192}}, 2190, 249, true},
        {"just short of the allowance", 33600, {{0, 8192}}, 2188, 251, false},
        {"blocks queue behind each other", 33600, {{0, 840}, {0, 840}}, 250, 250, false},
        {"a block after a pause starts from then", 33600, {{0, 840}, {5000, 840}}, 5000, 250, false},
        {"the tick wraps", 9600, {{0xFFFFFF00u, 960}}, 0x00000100u, 488, false},
    };
    for (const auto& c : cases) {
        LinePacer p;
        p.setSpeed(c.speed);
        for (const auto& w : c.writes) p.noteWritten(w.bytes, w.atMs);
        EXPECT_EQ(p.backlogMs(c.askAtMs), c.backlogMs) << c.what;
        EXPECT_EQ(p.mayWrite(c.askAtMs), c.mayWrite) << c.what;
    }
}

TEST(LinePacer, aNewCallForgetsWhatTheLastOneStillHad) {
    LinePacer p;
    p.setSpeed(2400);
    p.noteWritten(8192, 0);
    EXPECT_FALSE(p.mayWrite(10));
    // At 33600 the same 8192 bytes would still leave 2429 ms at 10 ms, so this true result shows
    // that setSpeed drops the backlog from before.
    p.setSpeed(33600);
    EXPECT_TRUE(p.mayWrite(10));
    p.clear();
    EXPECT_EQ(p.backlogMs(10), 0u);
}
