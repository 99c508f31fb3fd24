// Engines on bad lines: a connection cut mid-file resumes, damaged blocks shrink the block size
// and are sent again, lost blocks are asked for again, urgent files overtake.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/file_helpers.h"
#include "engine_pair.h"

namespace {

// Returns the position of the first status row of kind 4 whose key does not start with '-', or -1
// if there is none. The '-' check skips the card stream, which travels under that name.
int32_t incomingPosition(TestEngine& e) {
    for (auto& r : e.statusSnapshot().rows)
        if (r.rowKind == 4 && r.key[0] != '-') return r.position;
    return -1;
}

// Either kind of test line, so a test can run over both.
struct AnyLine {
    // Exactly one of s and b is set. Each forwarding member below picks whichever pointer is
    // non-null.
    explicit AnyLine(bool sockets) {
        if (sockets) s = std::make_unique<SocketPairLine>();
        else b = std::make_unique<BackToBackLine>();
    }
    TestEndpoint& a() { return s ? s->a() : b->a(); }
    // Returns the second endpoint; the name b is already taken by the back-to-back line member.
    TestEndpoint& b_() { return s ? s->b() : b->b(); }
    void cut() { s ? s->cut() : b->cut(); }
    std::unique_ptr<SocketPairLine> s;
    std::unique_ptr<BackToBackLine> b;
};

// The parameter chooses the line: true runs over a socket pair, false over the back-to-back line,
// as the instantiation's name generator shows.
class EngineResume : public ::testing::TestWithParam<bool> {};

TEST_P(EngineResume, aConnectionCutAtFortyPercentResumesFromTheDataFileSize) {
    EnginePair p(8192);
    const std::string src = makeDataFile(p.root() + "/out", "big.dat", 1000000, 3);
    int32_t resumeAt = 0;
    {
        AnyLine line(GetParam());
        p.connect(line.a(), line.b_());
        std::string err;
        ASSERT_TRUE(p.a().sendStream("big", "", nullptr, err, src, 4)) << err;
        ASSERT_TRUE(p.runUntil([&] { return incomingPosition(p.b()) >= 400000; }));
        // The cut comes once B holds at least 400000 of the 1000000 bytes, that is, at 40 percent.
        line.cut();
        // Each side must notice the cut within 100 ticks. A still lists the file as unsent, and B
        // has filed nothing.
        ASSERT_TRUE(p.runUntil([&] { return p.a().hangUps > 0 && p.b().hangUps > 0; }, 100));
        EXPECT_EQ(p.a().hangUpUnsent, std::vector<std::string>{src});
        EXPECT_TRUE(p.b().doneRecv.empty());
        // B keeps the partial data as big.dat.kbf in its temp dir. The file's size is the point
        // the second connection must resume from, somewhere between 400000 and the full length.
        resumeAt = static_cast<int32_t>(fileSize(p.b().tempDir() + "/big.dat.kbf"));
        EXPECT_GE(resumeAt, 400000);
        EXPECT_LT(resumeAt, 1000000);
        EXPECT_TRUE(fileExists(p.b().tempDir() + "/big.dat.kbh"));
    }
    AnyLine line2(GetParam());
    // Clearing both logs leaves only blocks from the second connection for the checks below.
    p.a().sent.clear();
    p.b().sent.clear();
    p.connect(line2.a(), line2.b_());
    std::string err;
    // The same file is queued again under the same key and priority as before.
    ASSERT_TRUE(p.a().sendStream("big", "", nullptr, err, src, 4)) << err;
    ASSERT_TRUE(p.runUntil([&] { return !p.a().doneSent.empty() && !p.b().doneRecv.empty(); }));

    // The acceptance names the resume point and the sender's first data starts there.
    bool acceptedAtResume = false;
    for (auto& s : p.b().sent)
        acceptedAtResume = acceptedAtResume || (s.h.sndType == snd_extRepInfo && s.h.repStrmID >= 10 && s.h.sndPos == resumeAt);
    EXPECT_TRUE(acceptedAtResume);
    // Finds the first data block A sent for a file channel on the new connection. Its position
    // must be the resume point, not zero.
    auto firstData = std::find_if(p.a().sent.begin(), p.a().sent.end(), [](const SentBlock& s) {
        return (s.h.sndType == snd_StrmNext || s.h.sndType == snd_StrmEnd) && s.h.sndStrmID >= 10;
    });
    ASSERT_NE(firstData, p.a().sent.end());
    EXPECT_EQ(firstData->h.sndPos, resumeAt);
    EXPECT_TRUE(sameFileContent(src, p.b().doneRecv[0]));
    // Once the file is complete and filed, the partial .kbf no longer exists in the temp dir.
    EXPECT_FALSE(fileExists(p.b().tempDir() + "/big.dat.kbf"));
}

INSTANTIATE_TEST_SUITE_P(BothLines, EngineResume, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "socketPair" : "backToBack"; });

TEST(EngineFaults, aFileOfferedAgainAfterItsEndReceiptWasLostIsAnsweredCompleteNotFiledTwice) {
    // The receiver files the file and confirms its end; the line breaks before the sender hears
    // it, so the sender offers the same file again on the next connection.
    EnginePair p(8192);
    const std::string src = makeDataFile(p.root() + "/out", "plain.dat", 50000, 7);
    {
        BackToBackLine line;
        p.connect(line.a(), line.b());
        // When loseBlock returns true, that block is dropped. Here only B's end receipt for the
        // file channel is lost, so B files the file but A never hears of it.
        p.b().loseBlock = [&](const o_blockHead& h) { return h.repType == rep_OKendStrm && h.repStrmID >= 10; };
        std::string err;
        ASSERT_TRUE(p.a().sendStream("plain", "", nullptr, err, src, 4)) << err;
        ASSERT_TRUE(p.runUntil([&] { return !p.b().doneRecv.empty(); }));
        EXPECT_TRUE(sameFileContent(src, p.b().doneRecv[0]));
        line.cut();
        ASSERT_TRUE(p.runUntil([&] { return p.a().hangUps > 0 && p.b().hangUps > 0; }, 100));
        // Because A never heard the end receipt, the hang-up lists the file as unsent.
        ASSERT_EQ(p.a().hangUpUnsent, std::vector<std::string>{src});
    }
    p.b().loseBlock = nullptr;
    BackToBackLine line2;
    p.connect(line2.a(), line2.b());  // takes the filed copy away, as the service does
    std::string err;
    ASSERT_TRUE(p.a().sendStream("plain", "", nullptr, err, src, 4)) << err;
    ASSERT_TRUE(p.runUntil([&] { return !p.a().doneSent.empty(); }));
    // Another 300 ticks give any late data blocks time to appear before they are counted.
    p.runUntil([] { return false; }, 300);
    EXPECT_EQ(p.a().doneSent, std::vector<std::string>{src});
    EXPECT_TRUE(p.b().doneRecv.empty());
    size_t dataBlocks = 0;
    // The count covers both connections, since sent was never cleared. 50000 bytes in 8192-byte
    // blocks need 7 data blocks (6 full ones plus 848 bytes) on the first connection alone. A
    // bound of 7 therefore leaves no room for a second copy.
    for (const auto& s : p.a().sent) dataBlocks += (s.h.sndType == snd_StrmNext || s.h.sndType == snd_StrmEnd) && s.h.sndStrmID >= 10 && s.size > 100;
    // The second offer carried no data: the receiver answered it as held in full.
    EXPECT_LE(dataBlocks, 7u);
}

TEST(EngineFaults, damagedBlocksAreReportedSentAgainAndShrinkThenRegrowTheBlockSize) {
    EnginePair p(16384);
    SocketPairLine line;
    ASSERT_TRUE(line.ok()) << line.error();
    p.connect(line.a(), line.b());
    const std::string src = makeDataFile(p.root() + "/out", "noisy.bin", 3000000, 5);
    std::string err;
    ASSERT_TRUE(p.a().sendStream("noisy", "", nullptr, err, src, 2)) << err;
    // Faults start only after more than 100000 bytes have arrived, so the block size has a settled
    // value to shrink from.
    p.runUntil([&] { return incomingPosition(p.b()) > 100000; });
    // From here on, every second write A's endpoint makes is damaged.
    line.a().faults().flipEveryNthWrite(2);
    int32_t smallest = p.a().curBlockSize();
    // The predicate tracks the smallest block size seen. It stops once that size is 2048 or less,
    // or after 3000 ticks.
    p.runUntil([&] {
        smallest = std::min(smallest, p.a().curBlockSize());
        return smallest <= 2048;
    }, 3000);
    EXPECT_LE(smallest, 2048);
    // However much the block size shrinks, it never goes below the engine's minimum.
    EXPECT_GE(smallest, p.a().minBlockSize());
    line.a().faults().clear();
    ASSERT_TRUE(p.runUntil([&] { return !p.a().doneSent.empty() && !p.b().doneRecv.empty(); }));
    EXPECT_GT(p.b().countRep(rep_erCRC), 2u);
    EXPECT_EQ(p.a().curBlockSize(), 16384);  // grown back on the clean line
    EXPECT_TRUE(sameFileContent(src, p.b().doneRecv[0]));
}

TEST(EngineFaults, lostBlocksAreHeldAheadAskedForAgainAndTheFileArrivesIntact) {
    EnginePair p(4096);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    const std::string src = makeDataFile(p.root() + "/out", "gappy.bin", 200000, 9);
    int lost = 0, data = 0;
    // Only StrmNext blocks on file channels are counted. Of these, the 5th and the 25th are
    // dropped. The 200000-byte file needs 49 blocks of 4096, so both gaps fall well inside it.
    p.a().loseBlock = [&](const o_blockHead& h) {
        // Lose two data blocks, early in the file and later on.
        if (h.sndType != snd_StrmNext || h.sndStrmID < 10) return false;
        ++data;
        if (data == 5 || data == 25) {
            ++lost;
            return true;
        }
        return false;
    };
    std::string err;
    ASSERT_TRUE(p.a().sendStream("gappy", "", nullptr, err, src, 2)) << err;
    ASSERT_TRUE(p.runUntil([&] { return !p.a().doneSent.empty() && !p.b().doneRecv.empty(); }));
    EXPECT_EQ(lost, 2);
    EXPECT_GE(p.b().countRep(rep_ReqPos), 2u + 1u);  // the acceptance and a request per gap
    EXPECT_TRUE(sameFileContent(src, p.b().doneRecv[0]));
}

TEST(EngineFaults, aDamagedLengthFieldCostsNoMoreThanItsOwnBlock) {
    // The fifth data block (4096 bytes, len 0x1000) gets its len's high byte damaged on the
    // line. Data already sent is never sent again unless it was lost.
    struct Case {
        const char* what;
        // For example, the high byte of len 0x1000 is 0x10. With mask 0x60 it becomes 0x70, so len
        // reads 0x7000 = 28672, which is seven 4096-byte blocks.
        uint8_t mask;     // XORed into the high byte of len
        bool reported;    // the receiver answered with rep_erCRC
        bool resent;      // some data went out twice
    } cases[] = {
        {"one bit longer: 36864", 0x80, false, false},
        {"shorter than a header: 0", 0x10, true, true},
        {"over the maximum: 65280", 0xEF, true, true},
        {"two bits longer: 28672, seven blocks covered", 0x60, true, true},
    };
    // Each case gets a fresh pair, line and file, so counts from one case never carry into the
    // next.
    for (const auto& c : cases) {
        EnginePair p(4096);
        BackToBackLine line;
        p.connect(line.a(), line.b());
        const std::string src = makeDataFile(p.root() + "/out", "lenflip.bin", 120000, 4);
        int data = 0;
        p.a().loseBlock = [&](const o_blockHead& h) {
            if (h.sndType != snd_StrmNext || h.sndStrmID < 10) return false;
            // When the fifth data block is about to go out, a flip is set at four bytes past what
            // A has written so far. The test treats that byte as the high byte of len. The hook
            // itself drops nothing.
            if (++data == 5) line.a().faults().flipBits({line.a().faults().written() + 4}, c.mask);
            return false;
        };
        std::string err;
        ASSERT_TRUE(p.a().sendStream("lenflip", "", nullptr, err, src, 2)) << err;
        ASSERT_TRUE(p.runUntil([&] { return !p.a().doneSent.empty() && !p.b().doneRecv.empty(); })) << c.what;
        EXPECT_TRUE(sameFileContent(src, p.b().doneRecv[0])) << c.what;
        // Exactly one byte on the line was damaged.
        EXPECT_EQ(line.a().faults().flipped(), 1u) << c.what;
        EXPECT_EQ(p.b().countRep(rep_erCRC) > 0, c.reported) << c.what;
        std::vector<int32_t> positions;
        for (const auto& s : p.a().sent)
            if (s.h.sndType == snd_StrmNext && s.h.sndStrmID >= 10) positions.push_back(s.h.sndPos);
        // After sorting, a position sent twice sits next to its equal, which adjacent_find then
        // finds.
        std::sort(positions.begin(), positions.end());
        const bool twice = std::adjacent_find(positions.begin(), positions.end()) != positions.end();
        EXPECT_EQ(twice, c.resent) << c.what;
    }
}

TEST(EngineFaults, aMoreUrgentFileQueuedLaterOvertakesAndTheLessUrgentOneFinishesAfter) {
    EnginePair p(4096);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    const std::string slow = makeDataFile(p.root() + "/out", "slow.bin", 400000, 1);
    const std::string fast = makeDataFile(p.root() + "/out", "fast.bin", 100000, 2);
    std::string err;
    ASSERT_TRUE(p.a().sendStream("slow", "", nullptr, err, slow, 8)) << err;
    // The urgent file is queued only after more than 40000 bytes of the slow one have arrived.
    // Priority 1 overtakes priority 8.
    ASSERT_TRUE(p.runUntil([&] { return incomingPosition(p.b()) > 40000; }));
    ASSERT_TRUE(p.a().sendStream("fast", "", nullptr, err, fast, 1)) << err;
    ASSERT_TRUE(p.runUntil([&] { return p.b().doneRecv.size() == 2 && p.a().doneSent.size() == 2; }));
    EXPECT_EQ(p.a().doneSent[0], fast);
    EXPECT_EQ(p.a().doneSent[1], slow);
    EXPECT_TRUE(sameFileContent(fast, p.b().root + "/inp/fast.bin"));
    EXPECT_TRUE(sameFileContent(slow, p.b().root + "/inp/slow.bin"));
    // The urgent head went out while the slow file was still moving.
    size_t head2 = 0, lastSlow = 0;
    for (size_t i = 0; i < p.a().sent.size(); ++i) {
        const auto& h = p.a().sent[i].h;
        if (h.sndType == snd_StrmHead) head2 = i;
        // head2 ends at the index of the last head sent. lastSlow is the last data block whose
        // 4096-byte span reaches past 399000, which means sndPos is above 394904. Only the
        // 400000-byte slow file gets that far; the 100000-byte fast file never does.
        if ((h.sndType == snd_StrmNext || h.sndType == snd_StrmEnd) && h.sndPos + 4096 > 399000) lastSlow = i;
    }
    // The urgent head went out before the slow file's final data.
    EXPECT_LT(head2, lastSlow);
}

TEST(EngineFaults, aFileOfEqualUrgencyWaitsUntilTheActiveOneHasNothingToOffer) {
    EnginePair p(4096);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    const std::string one = makeDataFile(p.root() + "/out", "one.bin", 100000, 1);
    const std::string two = makeDataFile(p.root() + "/out", "two.bin", 100000, 2);
    std::string err;
    ASSERT_TRUE(p.a().sendStream("one", "", nullptr, err, one, 5)) << err;
    ASSERT_TRUE(p.runUntil([&] { return incomingPosition(p.b()) > 10000; }));
    // The second file is queued at the same priority 5 while the first is under way, so the first
    // must still finish first.
    ASSERT_TRUE(p.a().sendStream("two", "", nullptr, err, two, 5)) << err;
    ASSERT_TRUE(p.runUntil([&] { return p.b().doneRecv.size() == 2 && p.a().doneSent.size() == 2; }));
    EXPECT_EQ(p.a().doneSent[0], one);
    EXPECT_EQ(p.b().doneRecv[0], p.b().root + "/inp/one.bin");
}

}  // namespace
