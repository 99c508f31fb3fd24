// Delivery under lost and stale receipts, hostile blocks and a failing disk: a file is reported
// delivered only when its receiver holds all of it, never twice and never with another stream's
// bytes; partial receptions belong to exactly one stream; the remote side cannot grow the
// engine's queues or folders, nor write lines of its own into the log.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/file_helpers.h"
#include "engine_pair.h"
#include "link/file_channel.h"
#include "site_sandbox.h"

namespace fs = std::filesystem;

namespace {

// One engine with a scripted remote side, every block the engine sends collected.
struct Solo {
    ManualClock clock;
    TempDir dir;
    TestEngine e{dir.path() + "/E", "E", 4096};
    BackToBackLine line;
    RawPeer peer{line.a()};
    std::vector<RawPeer::Block> got;

    Solo() {
        e.attach(line.b());
        e.setStreamChannelsAllowed(true);
    }
    void run(int ticks = 1, uint32_t stepMs = 10) {
        for (int i = 0; i < ticks; ++i) {
            e.tick();
            clock.advanceMs(stepMs);
            auto b = peer.receive();
            got.insert(got.end(), b.begin(), b.end());
        }
    }
    // The last block the engine sent with the given send type (null if none).
    const RawPeer::Block* last(uint8_t sndType) const {
        for (auto it = got.rbegin(); it != got.rend(); ++it)
            if (it->h.sndType == sndType) return &*it;
        return nullptr;
    }
    size_t count(uint8_t sndType) const {
        size_t n = 0;
        for (auto& b : got) n += b.h.sndType == sndType;
        return n;
    }
    // Accepts the engine's last head under the given number, resuming at from.
    void accept(uint8_t number, int32_t from = 0) {
        const RawPeer::Block* head = last(snd_StrmHead);
        ASSERT_NE(head, nullptr);
        o_blockHead h;
        h.repType = rep_ReqPos;
        h.repStrmID = number;
        h.sndType = snd_extRepInfo;
        h.sndPos = from;
        h.blockNoRep = head->h.blockNo;
        peer.send(h);
    }
    void receipt(uint8_t type, uint8_t number, int32_t pos) {
        o_blockHead h;
        h.repType = type;
        h.repStrmID = number;
        h.repPos = pos;
        peer.send(h);
    }
    // ---- the engine as receiver
    // Offers a file head and returns the number the engine accepted it under (0: refused).
    uint8_t offer(const std::string& name, int32_t length, const std::string& extra = {}, TDateTime time = 45000.25) {
        o_blockHead h;
        h.sndType = snd_StrmHead;
        peer.send(h, RawPeer::fileHead(name, length, time, extra));
        const size_t from = got.size();
        run(3, 400);
        for (size_t i = from; i < got.size(); ++i)
            if (got[i].h.sndType == snd_extRepInfo && got[i].h.repType == rep_ReqPos) return got[i].h.repStrmID;
        return 0;
    }
    void data(uint8_t number, int32_t pos, const std::string& bytes, uint8_t type = snd_StrmNext) {
        o_blockHead h;
        h.sndType = type;
        h.sndStrmID = number;
        h.sndPos = pos;
        peer.send(h, bytes);
    }
    void sendCard() {
        ASSERT_EQ(offer("-", 4), 3);
        data(3, 0, "card", snd_StrmEnd);
        run(3);
        ASSERT_TRUE(e.cardReceived());
        e.acceptPeer("A", false);  // what the link channel does once the card checks out
        e.doneRecv.clear();
    }
    // The receipts the engine sent about channel n since block index from.
    std::vector<o_blockHead> receiptsFor(uint8_t n, uint8_t type, size_t from = 0) const {
        std::vector<o_blockHead> r;
        for (size_t i = from; i < got.size(); ++i)
            if (got[i].h.repStrmID == n && got[i].h.repType == type) r.push_back(got[i].h);
        return r;
    }
};

// ---- lost receipts and stale answers

TEST(EngineDelivery, anEndReceiptHoldingLessThanTheLengthNeverCompletesAFileItIsOfferedAgain) {
    Solo s;
    const std::string src = makeDataFile(s.dir.path(), "one.bin", 1000, 1);
    std::string err;
    ASSERT_TRUE(s.e.sendStream("one", "", nullptr, err, src, 3)) << err;
    s.run();
    s.accept(12);
    s.run(3);
    ASSERT_NE(s.last(snd_StrmEnd), nullptr);  // everything went out in one block
    // The receiver had closed that channel (its acceptance was lost on the way): it answers every
    // block with an end receipt that holds nothing.
    for (int i = 0; i < 4; ++i) {
        s.receipt(rep_OKendStrm, 12, 0);
        s.run();
    }
    EXPECT_TRUE(s.e.doneSent.empty());
    s.run(150);
    ASSERT_GE(s.count(snd_StrmHead), 2u);  // offered again: the receiver picks the point
    s.accept(14, 0);
    s.run(3);
    s.receipt(rep_OKendStrm, 14, 1000);
    s.run(3);
    EXPECT_EQ(s.e.doneSent, std::vector<std::string>{src});
}

// The speed shown for a finished file is measured on the monotonic clock: the wall clock stepped
// an hour forward during the transfer does not make it an hour long.
TEST(EngineDelivery, theShownSpeedOfAFileIgnoresAWallClockStep) {
    Solo s;
    const std::string src = makeDataFile(s.dir.path(), "one.bin", 1024 * 120, 1);
    std::string err;
    ASSERT_TRUE(s.e.sendStream("one", "", nullptr, err, src, 3)) << err;
    s.run();
    s.accept(12);
    s.clock.stepWall(3600);
    s.run(1200);  // 12 s
    ASSERT_NE(s.last(snd_StrmEnd), nullptr);
    s.receipt(rep_OKendStrm, 12, 1024 * 120);
    s.run(3);
    ASSERT_EQ(s.e.doneSent, std::vector<std::string>{src});
    EXPECT_EQ(s.e.lastSpeedText(), ", скорость: 10.0 kB/s");
}

TEST(EngineDelivery, aFullEndReceiptCompletesAFileEvenAfterAChecksumErrorSentItBack) {
    Solo s;
    const std::string src = makeDataFile(s.dir.path(), "two.bin", 1000, 2);
    std::string err;
    ASSERT_TRUE(s.e.sendStream("two", "", nullptr, err, src, 3)) << err;
    s.run();
    s.accept(12);
    s.run(3);
    // A damaged block sends the sender back to what was confirmed (nothing); then the end
    // receipt for the whole length arrives in the same chunk.
    s.receipt(rep_erCRC, 1, 3000);
    s.receipt(rep_OKendStrm, 12, 1000);
    s.run(3);
    EXPECT_EQ(s.e.doneSent, std::vector<std::string>{src});
    EXPECT_EQ(s.count(snd_StrmHead), 1u);
}

TEST(EngineDelivery, dataForAClosedChannelIsAnsweredWithWhatThatChannelHeldNeverLess) {
    const struct {
        const char* what;
        bool complete;
        int32_t held;
    } cases[] = {{"completed", true, 1000}, {"taken off at 300", false, 300}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Solo s;
        s.sendCard();
        const uint8_t n = s.offer("f.bin", 1000);
        ASSERT_GE(n, 10);
        if (c.complete) {
            s.data(n, 0, std::string(1000, 'x'), snd_StrmEnd);
        } else {
            s.data(n, 0, std::string(300, 'x'));
            s.run(2);
            o_blockHead closed;
            closed.repType = rep_extSndChClosed;
            closed.repPos = n;
            s.peer.send(closed);
        }
        s.run(3);
        ASSERT_EQ(s.e.doneRecv.size(), c.complete ? 1u : 0u);
        // The sender went back after a damaged block and sends again for the closed channel.
        const size_t from = s.got.size();
        for (int i = 0; i < 6; ++i) {
            s.data(n, 0, std::string(500, 'x'));
            s.run(2);
        }
        const auto ends = s.receiptsFor(n, rep_OKendStrm, from);
        ASSERT_FALSE(ends.empty());
        for (auto& h : ends) EXPECT_EQ(h.repPos, c.held);
    }
}

TEST(EngineDelivery, anAcceptanceForAReusedServiceNumberGoesToTheNewStreamNotTheOneStillKept) {
    Solo s;
    std::string err;
    ASSERT_TRUE(s.e.sendStream("-a", "", std::make_shared<const std::string>(std::string(100, 'A')), err, "-a", 0));
    ASSERT_TRUE(s.e.sendStream("-b", "", std::make_shared<const std::string>(std::string(100, 'B')), err, "-b", 0));
    s.run();
    s.accept(5);
    s.run(3);
    ASSERT_NE(s.last(snd_StrmEnd), nullptr);
    // The receiver completed "-a" but its one end receipt was lost; the next head gets 5 again.
    for (int i = 0; i < 50 && s.count(snd_StrmHead) < 2; ++i) s.run();
    ASSERT_EQ(s.count(snd_StrmHead), 2u);
    const size_t from = s.got.size();
    s.accept(5);
    s.run(5);
    bool sawData = false;
    for (size_t i = from; i < s.got.size(); ++i) {
        const auto& b = s.got[i];
        if (b.h.sndStrmID != 5 || (b.h.sndType != snd_StrmNext && b.h.sndType != snd_StrmEnd) || b.payload.empty())
            continue;
        sawData = true;
        EXPECT_EQ(b.payload, std::string(100, 'B'));
    }
    EXPECT_TRUE(sawData);
    // "-a" went out whole and the receiver finished with it: it is not offered a third time.
    EXPECT_EQ(s.e.doneSent, std::vector<std::string>{"-a"});
    for (int i = 0; i < 50; ++i) s.run();
    EXPECT_EQ(s.count(snd_StrmHead), 2u);
}

TEST(EngineDelivery, theEndOfAServiceStreamIsConfirmedMoreThanOnce) {
    Solo s;
    s.sendCard();
    const uint8_t n = s.offer("-svc", 10);
    ASSERT_EQ(n, 5);
    const size_t from = s.got.size();
    s.data(n, 0, "0123456789", snd_StrmEnd);
    s.run(10);
    EXPECT_GE(s.receiptsFor(n, rep_OKendStrm, from).size(), 2u);
}

// ---- refused heads

TEST(EngineDelivery, anEmptyFileFailsCleanlyAndARefusedHeadLetsTheNextFileGo) {
    Solo s;
    std::string err;
    const std::string empty = makeDataFile(s.dir.path(), "empty.bin", 0, 1);
    EXPECT_FALSE(s.e.sendStream("empty", "", nullptr, err, empty, 3));
    EXPECT_NE(err.find(empty), std::string::npos);
    EXPECT_EQ(s.e.channelCounts().files, 0);

    const std::string f1 = makeDataFile(s.dir.path(), "f1.bin", 100, 1);
    const std::string f2 = makeDataFile(s.dir.path(), "f2.bin", 100, 2);
    ASSERT_TRUE(s.e.sendStream("f1", "", nullptr, err, f1, 3)) << err;
    ASSERT_TRUE(s.e.sendStream("f2", "", nullptr, err, f2, 3)) << err;
    s.run();
    const RawPeer::Block* head = s.last(snd_StrmHead);
    ASSERT_NE(head, nullptr);
    // The refusal names no channel; it answers the block that carried the head.
    o_blockHead no;
    no.repType = rep_erBadHead;
    no.blockNoRep = head->h.blockNo;
    s.peer.send(no);
    s.run(3, 400);
    o_strmHead second;
    ASSERT_TRUE(readStrmHead(reinterpret_cast<const uint8_t*>(s.last(snd_StrmHead)->payload.data()),
                             kStrmHeadSize, second));
    EXPECT_EQ(second.name, "f2.bin");
    // The refused one comes back after its pause.
    s.accept(10);
    s.run(3);
    s.receipt(rep_OKendStrm, 10, 100);
    s.run(150);
    o_strmHead third;
    ASSERT_TRUE(readStrmHead(reinterpret_cast<const uint8_t*>(s.last(snd_StrmHead)->payload.data()),
                             kStrmHeadSize, third));
    EXPECT_EQ(third.name, "f1.bin");
}

// ---- hostile blocks

TEST(EngineDelivery, aFloodOfHostileBlocksKeepsTheReceiptQueueSmallAndOpenChannelsConfirmed) {
    Solo s;
    s.sendCard();
    const uint8_t n = s.offer("open.bin", 100000);
    ASSERT_GE(n, 10);
    s.data(n, 0, std::string(1000, 'o'));
    s.run(2);
    std::mt19937 rng(7);
    size_t most = 0;
    for (int i = 0; i < 3000; ++i) {
        o_blockHead h;
        switch (i % 3) {
        case 0:  // refused: a head of length 0
            h.sndType = snd_StrmHead;
            s.peer.send(h, RawPeer::fileHead("z" + std::to_string(i), 0));
            continue;
        case 1:  // receipts for channels this side never had
            h.repType = rep_OKpos;
            h.repStrmID = static_cast<uint8_t>(2 + rng() % 250);
            break;
        default:  // data for numbers nobody gave out
            h.sndType = snd_StrmNext;
            h.sndStrmID = static_cast<uint8_t>(32 + rng() % 200);
            break;
        }
        s.peer.send(h);
        if (i % 100 == 99) {
            s.e.procRead("flood");
            most = std::max(most, s.e.queuedReceipts());
        }
    }
    s.e.procRead("flood");
    most = std::max(most, s.e.queuedReceipts());
    EXPECT_LE(most, 70u);
    // The open channel's confirmation still goes out within a few dozen blocks.
    const size_t from = s.got.size();
    s.data(n, 1000, std::string(1000, 'o'));
    s.run(70);
    bool confirmed = false;
    for (auto& h : s.receiptsFor(n, rep_OKpos, from)) confirmed = confirmed || h.repPos == 2000;
    EXPECT_TRUE(confirmed);
}

TEST(EngineDelivery, headsThatNeverGetDataLeaveNothingInTheTemporaryFolder) {
    Solo s;
    s.sendCard();
    for (int i = 0; i < 40; ++i) {
        const uint8_t n = s.offer("h" + std::to_string(i) + ".bin", 5000);
        ASSERT_GE(n, 10);
        o_blockHead closed;
        closed.repType = rep_extSndChClosed;
        closed.repPos = n;
        s.peer.send(closed);
        s.run(2);
    }
    // And a head that got some data keeps it for a later offer.
    const uint8_t n = s.offer("kept.bin", 5000);
    s.data(n, 0, std::string(700, 'k'));
    s.run(2);
    s.e.hangUp("test");
    std::vector<std::string> left;
    for (auto& f : fs::directory_iterator(s.e.tempDir())) left.push_back(f.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"kept.bin.kbf", "kept.bin.kbh"}));
}

// ---- partial receptions

struct Partials {
    ManualClock clock{systemClock().now()};
    TempDir dir;
    std::string temp = dir.path() + "/inTemp", svc = dir.path() + "/inTemp_X";

    std::unique_ptr<o_bChanInFile> open(const std::string& name, int32_t length, const std::string& extra = "x",
                                        TDateTime time = 45000.5, std::string* error = nullptr) {
        o_headInfo h;
        h.length = length;
        h.fileTime = time;
        h.name = buildFileHeadName(name, extra);
        std::string err;
        bool ok = false;
        auto ch = std::make_unique<o_bChanInFile>(err, ok, h, temp, svc, 12, 0);
        if (error) *error = err;
        if (!ok) return nullptr;
        return ch;
    }
    static void feed(o_bChanInFile& ch, int32_t pos, const std::string& bytes) {
        o_inBlock b;
        b.sndType = snd_StrmNext;
        b.sndStrmID = ch.number;
        b.sndPos = pos;
        b.content = reinterpret_cast<const uint8_t*>(bytes.data());
        b.contentSize = static_cast<int32_t>(bytes.size());
        std::string text;
        ch.ChanInFromMemBlock(1, 1, text, b, 4, 500);
    }
    void age(const std::string& path, int days) {
        struct utimbuf t {};
        t.actime = t.modtime = ::time(nullptr) - days * 86400;
        ::utime(path.c_str(), &t);
    }
};

TEST(EngineDelivery, aPartialReceptionResumesOnlyForTheWholeSameHeadAndForOneChannelAtATime) {
    Partials p;
    {
        auto old = p.open("report.txt.old", 1000);
        Partials::feed(*old, 0, std::string(400, 'o'));
        auto first = p.open("twin.bin", 1000, "first");
        Partials::feed(*first, 0, std::string(300, '1'));
    }
    // Same length and time, but another name that begins alike, or the same name with another
    // extra text: a stream of its own.
    auto report = p.open("report.txt", 1000);
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->resumed);
    EXPECT_EQ(report->position, 0);
    auto second = p.open("twin.bin", 1000, "second");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->resumed);
    EXPECT_NE(second->dataPath(), p.temp + "/twin.bin.kbf");
    // The same head twice at once: the second channel gets files of its own.
    auto a = p.open("twin.bin", 1000, "first");
    auto b = p.open("twin.bin", 1000, "first");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->resumed);
    EXPECT_EQ(a->position, 300);
    EXPECT_FALSE(b->resumed);
    EXPECT_NE(a->dataPath(), b->dataPath());
    // Once the first is gone, its partial data is there for the next offer.
    a.reset();
    auto c = p.open("twin.bin", 1000, "first");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->position, 300);
}

TEST(EngineDelivery, partialReceptionsLeftTenDaysGoAsAPairAndFreshOnesStay) {
    Partials p;
    {
        auto a = p.open("old.bin", 1000);
        Partials::feed(*a, 0, std::string(100, 'a'));
        auto b = p.open("fresh.bin", 1000);
        Partials::feed(*b, 0, std::string(100, 'b'));
    }
    forceDirs(p.temp);
    { std::ofstream(p.temp + "/orphan.kbf") << "data without its header"; }
    for (auto* f : {"/old.bin.kbh", "/old.bin.kbf", "/orphan.kbf"}) p.age(p.temp + f, 20);
    p.age(p.temp + "/fresh.bin.kbh", 1);
    p.clock.advanceMs(2 * 3600 * 1000);  // the folder is swept at most once an hour
    auto other = p.open("other.bin", 1000);
    ASSERT_TRUE(other);
    EXPECT_FALSE(fileExists(p.temp + "/old.bin.kbh"));
    EXPECT_FALSE(fileExists(p.temp + "/old.bin.kbf"));
    EXPECT_FALSE(fileExists(p.temp + "/orphan.kbf"));
    EXPECT_TRUE(fileExists(p.temp + "/fresh.bin.kbh"));
    EXPECT_TRUE(fileExists(p.temp + "/fresh.bin.kbf"));
}

TEST(EngineDelivery, aResumedDataFileThatCannotBeOpenedNowKeepsItsPartialData) {
    const struct {
        const char* what;
        bool noDescriptors;
    } cases[] = {{"its volume is not there now", false}, {"no descriptor is left", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Partials p;
        {
            auto ch = p.open("keep.bin", 1000);
            Partials::feed(*ch, 0, std::string(500, 'k'));
        }
        const std::string data = p.temp + "/keep.bin.kbf", header = p.temp + "/keep.bin.kbh";
        const std::string away = p.dir.path() + "/away/keep.bin.kbf";
        if (!c.noDescriptors) {
            forceDirs(p.dir.path() + "/away");
            ASSERT_EQ(::rename(data.c_str(), away.c_str()), 0);
            ASSERT_EQ(::symlink(away.c_str(), data.c_str()), 0);
            fs::rename(p.dir.path() + "/away", p.dir.path() + "/unmounted");
        }
        std::string err;
        std::unique_ptr<o_bChanInFile> ch;
        if (c.noDescriptors) {
            rlimit saved{};
            ::getrlimit(RLIMIT_NOFILE, &saved);
            const int probe = ::dup(0);
            ::close(probe);
            rlimit tight = saved;
            tight.rlim_cur = static_cast<rlim_t>(probe + 1);  // one descriptor left: the header's
            ::setrlimit(RLIMIT_NOFILE, &tight);
            ch = p.open("keep.bin", 1000, "x", 45000.5, &err);
            ::setrlimit(RLIMIT_NOFILE, &saved);
        } else {
            ch = p.open("keep.bin", 1000, "x", 45000.5, &err);
        }
        EXPECT_FALSE(ch);
        EXPECT_FALSE(err.empty());
        EXPECT_TRUE(fileExists(header));
        if (!c.noDescriptors) {
            fs::rename(p.dir.path() + "/unmounted", p.dir.path() + "/away");
            EXPECT_TRUE(fs::is_symlink(data));
        }
        auto again = p.open("keep.bin", 1000);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->position, 500);
    }
}

// ---- a failing disk

TEST(EngineDelivery, aReceiverThatCannotWriteRefusesFilesForAWhileInsteadOfAskingForThemAgainAndAgain) {
    Solo s;
    s.sendCard();
    // The data file of this stream sits on a full disk.
    o_headInfo info;
    info.length = 100000;
    info.fileTime = 45000.25;
    info.name = buildFileHeadName("big.bin", "");
    {
        std::string err;
        bool ok = false;
        o_bChanInFile make(err, ok, info, s.e.tempDir(), s.e.serviceTempDir(), 12, 0);
        ASSERT_TRUE(ok) << err;
    }
    const std::string data = s.e.tempDir() + "/big.bin.kbf";
    ::unlink(data.c_str());
    ASSERT_EQ(::symlink("/dev/full", data.c_str()), 0);
    const uint8_t n = s.offer("big.bin", 100000);
    ASSERT_GE(n, 10);
    for (int i = 0; i < 8; ++i) {
        s.data(n, 0, std::string(2000, 'b'));
        s.run(2);
    }
    // The channel gave up; user files are refused now, service streams still pass.
    EXPECT_EQ(s.offer("next.bin", 100), 0);
    EXPECT_EQ(s.receiptsFor(0, rep_erBadHead).empty(), false);
    EXPECT_EQ(s.offer("-svc2", 10), 5);
    s.clock.advanceMs(61000);
    EXPECT_GE(s.offer("next.bin", 100), 10);
}

// ---- remote texts in the log

TEST(EngineDelivery, textFromTheRemoteSideCannotStartALineOfItsOwnInTheLog) {
    SiteSandbox site(SiteSandbox::Options{.logLevel = 12});
    Solo s;
    s.sendCard();
    const std::string forged = "\nFORGED E: завершение приема \"forged\" id=10 длины 5";
    const uint8_t n = s.offer("x\r.bin", 5, "extra" + forged);
    ASSERT_GE(n, 10);
    s.data(n, 0, "12345", snd_StrmEnd);
    o_blockHead chat;
    chat.blockVer = kBlockVerB;
    std::string prefix;
    prefix += '\0';
    prefix += '\1';
    const std::string line = "hello" + forged;
    prefix += static_cast<char>(line.size());
    s.peer.send(chat, prefix + line);
    s.run(5);
    const std::string log = site.logText();
    ASSERT_NE(log.find("завершение приема"), std::string::npos);
    EXPECT_EQ(log.find("\nFORGED"), std::string::npos);
    EXPECT_NE(log.find("extra\\x0AFORGED"), std::string::npos);  // the head's extra text
    EXPECT_NE(log.find("hello\\x0AFORGED"), std::string::npos);  // the chat line
}

}  // namespace
