// The block size chosen from the damage reports of the remote side.
#include "block_size_tuner.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A sender that follows the tuner over a line where each byte is damaged with probability
// perByte: blocks of the chosen size go out one after the other, the damage expected of each
// block is added up and reported whenever it reaches a whole block. Returns the size in use
// after `bytes` of traffic.
int32_t settle(BlockSizeTuner& t, double perByte, int32_t size, int32_t minSize, int32_t maxSize, double bytes) {
    double owed = 0, sent = 0;
    int64_t counter = 0;
    while (sent < bytes) {
        counter += size;
        sent += size;
        t.noteSentCounter(counter);
        owed += 1 - std::exp(-perByte * size);
        if (owed >= 1) {
            owed -= 1;
            t.noteDamaged();
        }
        size = t.choose(size, minSize, maxSize);
    }
    return size;
}

}  // namespace

TEST(BlockSizeTuner, settlesOnTheSizeThatCarriesMostAtTheLinesErrorRate) {
    struct Case {
        const char* what;
        double bitErrorRate;
        int32_t minSize, maxSize, lowest, highest;
    } cases[] = {
        {"clean modem call", 0, 32, 8192, 8192, 8192},
        {"clean TCP link", 0, 1024, 64512, 64512, 64512},
        // About one report per window of traffic: the estimate is good to a factor of two.
        {"modem call, 1e-6", 1e-6, 32, 8192, 1024, 4096},
        {"modem call, 1e-5", 1e-5, 32, 8192, 512, 1024},
        {"modem call, 1e-4", 1e-4, 32, 8192, 128, 256},
        // Nearly every block is damaged: the reports no longer tell sizes apart.
        {"dreadful line, kept near the minimum", 1e-2, 32, 8192, 32, 64},
        {"large minimum is kept", 1e-4, 1024, 64512, 1024, 1024},
    };
    for (const auto& c : cases) {
        BlockSizeTuner t;
        // Ten times the window: the estimate has forgotten the start.
        const int32_t size = settle(t, 8 * c.bitErrorRate, c.maxSize, c.minSize, c.maxSize, 1e6);
        EXPECT_GE(size, c.lowest) << c.what;
        EXPECT_LE(size, c.highest) << c.what;
    }
}

TEST(BlockSizeTuner, growsBackOnceTheLineIsCleanAgain) {
    BlockSizeTuner t;
    int32_t size = settle(t, 8e-4, 8192, 32, 8192, 2e5);
    ASSERT_LE(size, 256);
    size = settle(t, 0, size, 32, 8192, 1e6);
    EXPECT_EQ(size, 8192);
}

TEST(BlockSizeTuner, oneReportStepsDownAtMostToWhatTheTrafficSeenSoFarJustifies) {
    // A single damaged block in 64 KB is a rate of about 1e-6 per bit: blocks of 1 or 2 KB,
    // not the smallest ones; a counter that starts again from 0 is still counted as traffic.
    BlockSizeTuner t;
    t.noteSentCounter(40000);
    t.noteSentCounter(8000);  // a new minute: 8000 more
    t.noteSentCounter(24000);
    t.noteDamaged();
    int32_t size = 8192;
    for (int i = 0; i < 10; ++i) size = t.choose(size, 32, 8192);
    EXPECT_GE(size, 1024);
    EXPECT_LE(size, 2048);
    EXPECT_DOUBLE_EQ(t.sent(), 64000);
}
