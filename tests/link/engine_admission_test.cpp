// What an engine lets in: the business-card rule, service streams, the incoming channel limit,
// names from the remote side and every number read from a block.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/file_helpers.h"
#include "engine_pair.h"

namespace fs = std::filesystem;

namespace {

// One engine "B" with a scripted remote side on the other end of the line.
struct Solo {
    ManualClock clock;
    TempDir dir;
    TestEngine e{dir.path() + "/B", "B", 4096};
    BackToBackLine line;
    RawPeer peer{line.a()};
    Solo() { e.attach(line.b()); }

    // Sends one block and returns everything the engine sent during the next rounds of ticks
    // (answers wait their turn behind the receipts that circulate for open channels).
    std::vector<RawPeer::Block> exchange(const o_blockHead& h, const std::string& payload = {}, int rounds = 30) {
        peer.send(h, payload);
        std::vector<RawPeer::Block> all;
        for (int i = 0; i < rounds; ++i) {
            e.tick();
            clock.advanceMs(i == 0 ? 1100 : 10);
            auto got = peer.receive();
            all.insert(all.end(), got.begin(), got.end());
        }
        return all;
    }
    static o_blockHead head() {
        o_blockHead h;
        h.sndType = snd_StrmHead;
        return h;
    }
    static o_blockHead data(uint8_t id, int32_t pos, uint8_t type = snd_StrmNext) {
        o_blockHead h;
        h.sndType = type;
        h.sndStrmID = id;
        h.sndPos = pos;
        return h;
    }
    // Opens a file channel and returns its number (0 when refused).
    // Opens a file channel and returns its number (0 when refused).
    uint8_t open(const std::string& name, int32_t length) {
        uint8_t id = 0;
        for (auto& b : exchange(head(), RawPeer::fileHead(name, length)))
            if (b.h.sndType == snd_extRepInfo && b.h.repType == rep_ReqPos) id = b.h.repStrmID;
        return id;
    }
    void sendCard() {
        ASSERT_EQ(open("-", 4), 3);
        exchange(data(3, 0, snd_StrmEnd), "card");
        e.acceptPeer("A", false);  // what the link channel does once the card checks out
        e.doneRecv.clear();
    }
};

bool answered(const std::vector<RawPeer::Block>& blocks, uint8_t repType, int32_t* pos = nullptr) {
    for (auto& b : blocks)
        if (b.h.repType == repType) {
            if (pos) *pos = b.h.repPos;
            return true;
        }
    return false;
}

bool onlyInside(const std::string& root, const std::string& outsideProbe) {
    return !fs::exists(outsideProbe);
}

TEST(EngineAdmission, userFilesWaitForTheAcceptedPeerHoweverOftenOfferedAndCarryItIntoTheInputFolder) {
    EnginePair p(4096, true);
    BackToBackLine line;
    p.connect(line.a(), line.b(), false);
    std::string err;
    // A card stream's head alone lets nothing in: the link channel has not checked the card.
    ASSERT_TRUE(p.a().sendStream("card", "", std::make_shared<const std::string>("card"), err, "-", 1)) << err;
    ASSERT_TRUE(p.runUntil([&] { return p.b().doneRecv.size() == 1; }, 500, 10));
    EXPECT_TRUE(p.b().cardReceived());
    const std::string user = makeDataFile(p.root() + "/out", "user.bin", 5000, 1);
    ASSERT_TRUE(p.a().sendStream("user", "", nullptr, err, user, 1)) << err;
    ASSERT_TRUE(p.runUntil([&] { return p.b().countRep(rep_erBadHead) >= 12; }, 20000, 100));
    EXPECT_EQ(p.b().doneRecv.size(), 1u);

    p.b().acceptPeer("A", true);
    ASSERT_TRUE(p.runUntil([&] { return p.b().doneRecv.size() == 2; }, 20000, 100));
    EXPECT_TRUE(sameFileContent(user, p.b().doneRecv[1]));
    o_deliveredBy onDisk;
    ASSERT_TRUE(readDeliveredBy(p.b().doneRecv[1], onDisk));
    EXPECT_EQ(onDisk.name, "A");
    EXPECT_TRUE(onDisk.transit);
    int32_t len, prty;
    std::string n, x, d, h;
    TDateTime t;
    o_deliveredBy by;
    while (p.b().getStream(true, n, x, t, len, prty, d, h, &by) && n != "user.bin") {}
    EXPECT_EQ(n, "user.bin");
    EXPECT_EQ(by.name, "A");
    // A hang-up forgets the peer: the next connection starts unidentified.
    p.b().hangUp("test");
    EXPECT_FALSE(p.b().peerAccepted());
}

TEST(EngineAdmission, beforeThePeerIsAcceptedOnlyIdentificationStreamsWithinTheBoundOpenAndNoPipe) {
    constexpr int32_t k20MiB = 20 * 1024 * 1024;
    const struct {
        const char* name;
        int32_t length;
        bool accepted, opens;
    } cases[] = {
        {"-xxx", k20MiB, false, false},  // unknown and oversized
        {"-xxx", 100, false, false},     // unknown
        {"-", k20MiB, false, false},     // a card past the bound
        {"-", 100, false, true},
        {"-hold", 6, false, true},
        {"user.msh", 100, false, false},
        {"-", k20MiB, true, false},  // the bound holds after identification too
        {"-xxx", 100, true, true},   // taken then, and deleted by the link channel
        {"user.msh", 100, true, true},
    };
    for (const auto& c : cases) {
        Solo s;
        if (c.accepted) s.e.acceptPeer("A", false);
        const bool opened = s.open(c.name, c.length) != 0;
        EXPECT_EQ(opened, c.opens) << c.name << " " << c.length << (c.accepted ? " accepted" : "");
        if (!opened) {
            EXPECT_TRUE(!fs::exists(s.e.serviceTempDir()) || fs::is_empty(s.e.serviceTempDir())) << c.name;
        }
    }

    Solo s;
    int asked = 0;
    s.e.onGetPipe = [&](const std::string&, const std::string&, int32_t&, std::string&, int32_t&,
                        const std::shared_ptr<o_bChanPipe2>&, uint8_t, int32_t, int32_t) { return ++asked > 0; };
    o_strmHead pipe;
    pipe.kind = kStrmKindPipe;
    pipe.name = "SH";
    std::string rec(kStrmHeadSize, '\0');
    ASSERT_TRUE(writeStrmHead(reinterpret_cast<uint8_t*>(rec.data()), pipe));
    EXPECT_TRUE(answered(s.exchange(Solo::head(), rec), rep_erPipeDenied));
    EXPECT_EQ(asked, 0);
    s.e.acceptPeer("A", false);
    EXPECT_FALSE(answered(s.exchange(Solo::head(), rec), rep_erPipeDenied));
    EXPECT_EQ(asked, 1);
}

TEST(EngineAdmission, theTwentyThirdOpenUserFileGetsOverloadWhileServiceStreamsStillFit) {
    Solo s;
    s.sendCard();
    ASSERT_TRUE(s.e.cardReceived());
    std::vector<int> numbers;
    for (int i = 0; i < 22; ++i) numbers.push_back(s.open("f" + std::to_string(i) + ".bin", 1000));
    for (int i = 0; i < 22; ++i) EXPECT_EQ(numbers[i], 10 + i);
    auto r = s.exchange(Solo::head(), RawPeer::fileHead("f22.bin", 1000));
    EXPECT_TRUE(answered(r, rep_erOverload));
    EXPECT_EQ(s.open("-svc", 1000), 5);
    // The same head again is the same channel, not a new one.
    EXPECT_EQ(s.open("f3.bin", 1000), 13);
}

TEST(EngineAdmission, headsWithZeroNegativeOrDamagedFieldsAreRefused) {
    Solo s;
    s.sendCard();
    std::string badInner = RawPeer::fileHead("x.bin", 10);
    badInner[21] = static_cast<char>(200);  // the file name claims more bytes than the field holds
    const struct {
        const char* what;
        std::string payload;
    } cases[] = {
        {"zero length", RawPeer::fileHead("zero.bin", 0)},
        {"negative length", RawPeer::fileHead("neg.bin", -5)},
        {"record cut short", RawPeer::fileHead("short.bin", 10).substr(0, 100)},
        {"inner name past the field", badInner},
    };
    for (auto& c : cases) {
        auto r = s.exchange(Solo::head(), c.payload);
        EXPECT_TRUE(answered(r, rep_erBadHead)) << c.what;
        EXPECT_FALSE(answered(r, rep_ReqPos)) << c.what;
    }
}

TEST(EngineAdmission, namesFromTheRemoteSideNeverLeaveTheTemporaryAndInputFolders) {
    const char* names[] = {"../../escape.txt", "/tmp/abs.txt", "..", "a\\..\\b.txt", "con.txt", "ctl\x01\x1f.txt",
                           "dir/../../up.txt", ".hidden"};
    for (const char* name : names) {
        Solo s;
        s.sendCard();
        const uint8_t id = s.open(name, 5);
        ASSERT_GE(id, 10) << name;
        auto r = s.exchange(Solo::data(id, 0, snd_StrmEnd), "hello");
        ASSERT_TRUE(answered(r, rep_OKendStrm)) << name;
        s.e.tick();
        ASSERT_EQ(s.e.doneRecv.size(), 1u) << name;
        const fs::path got = s.e.doneRecv[0];
        EXPECT_EQ(got.parent_path(), fs::path(s.e.root + "/inp")) << name;
        const std::string file = got.filename().string();
        EXPECT_EQ(file.find('/'), std::string::npos) << name;
        EXPECT_NE(file[0], '.') << name;
        EXPECT_NE(file, "con.txt") << name;
        for (char c : file) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << name;
        EXPECT_FALSE(fs::exists(s.dir.path() + "/escape.txt"));
        EXPECT_FALSE(fs::exists(s.dir.path() + "/B/escape.txt"));
        EXPECT_FALSE(fs::exists("/tmp/abs.txt.kbh"));
        // Everything the engine created lies in its two folders.
        for (auto& entry : fs::recursive_directory_iterator(s.e.root)) {
            if (entry.is_directory()) continue;
            const auto parent = entry.path().parent_path();
            // (and the input folder's records of who delivered each file)
            EXPECT_TRUE(parent == fs::path(s.e.root + "/inp") || parent == fs::path(s.e.tempDir()) ||
                        parent == fs::path(s.e.serviceTempDir()) || parent == fs::path(s.e.root + "/inp/.peer"))
                << entry.path();
        }
    }
}

TEST(EngineAdmission, numbersInDataBlocksAreCheckedBeforeUse) {
    Solo s;
    s.sendCard();
    const uint8_t id = s.open("data.bin", 100);
    ASSERT_GE(id, 10);
    int32_t pos = -1;

    EXPECT_TRUE(answered(s.exchange(Solo::data(200, 0), "x"), rep_erStrmID)) << "channel number above 31";
    EXPECT_TRUE(answered(s.exchange(Solo::data(25, 0), "x"), rep_erStrmID)) << "channel never opened";
    // Data before the stream start or beyond its end is not written anywhere.
    auto r = s.exchange(Solo::data(id, -50), std::string(40, 'n'));
    EXPECT_TRUE(answered(r, rep_OKpos, &pos));
    EXPECT_EQ(pos, 0);
    r = s.exchange(Solo::data(id, 5000), std::string(40, 'f'));
    EXPECT_FALSE(answered(r, rep_OKendStrm));
    // A block running past the declared length is cut at the length.
    s.exchange(Solo::data(id, 0), std::string(90, 'a'));
    r = s.exchange(Solo::data(id, 90, snd_StrmEnd), std::string(50, 'b'));
    EXPECT_TRUE(answered(r, rep_OKendStrm, &pos));
    EXPECT_EQ(pos, 100);
    s.e.tick();
    ASSERT_EQ(s.e.doneRecv.size(), 1u);
    EXPECT_EQ(fileSize(s.e.doneRecv[0]), 100);
    // Data for a channel that has just finished is confirmed as finished again.
    EXPECT_TRUE(answered(s.exchange(Solo::data(id, 100, snd_StrmEnd), ""), rep_OKendStrm));
    // A closing notice for a channel number out of range changes nothing.
    o_blockHead h;
    h.repType = rep_extSndChClosed;
    h.repPos = 5000;
    s.exchange(h);
    // A block whose length field is below the header size is answered as damaged.
    uint8_t bad[24] = {0xE1, 0xE1, 0xE1, 0xE1, 0x00, 0x10, 'A'};
    s.line.a().write(bad, sizeof bad);
    s.e.tick();
    s.clock.advanceMs(1100);
    s.e.tick();
    EXPECT_TRUE(answered(s.peer.receive(), rep_erCRC));
    EXPECT_TRUE(onlyInside(s.e.root, s.dir.path() + "/data.bin"));
}

TEST(EngineAdmission, randomWellFramedBlocksNeverTakeTheEngineOutsideItsFolders) {
    Solo s;
    s.sendCard();
    std::mt19937 rng(2024);
    auto pick = [&](int lo, int hi) { return static_cast<int32_t>(lo + rng() % static_cast<uint32_t>(hi - lo + 1)); };
    const uint8_t id = s.open("target.bin", 50000);
    ASSERT_GE(id, 10);
    size_t answers = 0;
    for (int i = 0; i < 1500; ++i) {
        o_blockHead h;
        h.blockVer = rng() % 4 == 0 ? kBlockVerB : kBlockVerA;
        h.repType = static_cast<uint8_t>(pick(0, 16));
        h.repStrmID = static_cast<uint8_t>(pick(0, 40));
        h.repPos = rng() % 3 == 0 ? static_cast<int32_t>(rng()) : pick(-10, 60000);
        h.sndType = static_cast<uint8_t>(pick(0, 12));
        h.sndStrmID = rng() % 2 ? id : static_cast<uint8_t>(pick(0, 255));
        h.sndPos = rng() % 3 == 0 ? static_cast<int32_t>(rng()) : pick(-100, 60000);
        std::string payload(static_cast<size_t>(pick(0, 600)), '\0');
        for (auto& c : payload) c = static_cast<char>(rng());
        if (h.sndType == snd_StrmHead && rng() % 2)
            payload = RawPeer::fileHead(rng() % 2 ? "../r" + std::to_string(i) : "f" + std::to_string(i % 30),
                                        pick(-5, 5000)) + payload;
        s.peer.send(h, payload);
        s.e.tick();
        s.clock.advanceMs(static_cast<uint32_t>(pick(0, 1500)));
        answers += s.peer.receive().size();
    }
    EXPECT_GT(answers, 1000u);
    for (auto& entry : fs::recursive_directory_iterator(s.dir.path())) {
        if (entry.is_directory()) continue;
        const auto parent = entry.path().parent_path();
        EXPECT_TRUE(parent == fs::path(s.e.root + "/inp") || parent == fs::path(s.e.tempDir()) ||
                    parent == fs::path(s.e.serviceTempDir()))
            << entry.path();
    }
}

}  // namespace
