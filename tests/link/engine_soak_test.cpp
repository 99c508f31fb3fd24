// The soak: two hundred seeds of files moved over a line with noise and random cuts; every file
// arrives exactly once, byte-identical, and no sender is told a file was delivered that its
// receiver does not hold. More seeds run in the engine soak benchmark.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "engine_soak.h"

namespace {

class EngineSoak : public ::testing::TestWithParam<int> {};

TEST_P(EngineSoak, everyFileArrivesOnceIntactAndIsConfirmedOnlyWhenHeld) {
    // The soak is about the protocol: its folders go to a memory file system where there is one,
    // so the flushes of received files to the disk do not set its pace.
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    constexpr int kSeedsPerPart = 50;
    int repeats = 0;
    for (int i = 0; i < kSeedsPerPart; ++i) {
        const uint32_t seed = static_cast<uint32_t>(GetParam() * kSeedsPerPart + i + 1);
        const SoakResult r = runSoakSeed(seed);
        ASSERT_TRUE(r.ok) << r.failure;
        repeats += r.repeats;
    }
    RecordProperty("repeats", repeats);
}

INSTANTIATE_TEST_SUITE_P(FourParts, EngineSoak, ::testing::Range(0, 4));

}  // namespace
