// Engine services: cancelling and re-prioritising channels, chat lines, the exchange-rate watch,
// status rows and the re-entry guards.
#include <gtest/gtest.h>

#include "common/file_helpers.h"
#include "engine_pair.h"

namespace {

int countRows(TestEngine& e, int kind) {
    int n = 0;
    for (auto& r : e.statusSnapshot().rows) n += r.rowKind == kind;
    return n;
}

TEST(EngineServices, cancellingAnActiveFileDropsTheRemoteChannelButKeepsItsPartialData) {
    EnginePair p(4096);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    const std::string src = makeDataFile(p.root() + "/out", "cancel.bin", 300000, 1);
    std::string err;
    ASSERT_TRUE(p.a().sendStream("c", "", nullptr, err, src, 3)) << err;
    ASSERT_TRUE(p.runUntil([&] { return countRows(p.b(), 4) == 1; }));
    p.runUntil([] { return false; }, 20);
    EXPECT_FALSE(p.a().isIdle());
    EXPECT_FALSE(p.b().isIdle());
    EXPECT_TRUE(p.a().isIdleOrNoPipes());
    p.a().cancelByName(src);
    EXPECT_EQ(p.a().channelCounts().files, 0);
    ASSERT_TRUE(p.runUntil([&] { return countRows(p.b(), 4) == 0; }, 200));
    EXPECT_TRUE(p.b().doneRecv.empty());
    EXPECT_GT(fileSize(p.b().tempDir() + "/cancel.bin.kbf"), 0);
    EXPECT_TRUE(p.a().doneSent.empty());
    // The link goes on: a later file still moves.
    const std::string next = makeDataFile(p.root() + "/out", "next.bin", 5000, 2);
    ASSERT_TRUE(p.a().sendStream("n", "", nullptr, err, next, 3)) << err;
    ASSERT_TRUE(p.runUntil([&] { return p.b().doneRecv.size() == 1 && p.a().doneSent.size() == 1; }));
    p.runUntil([] { return false; }, 5);
    EXPECT_TRUE(p.a().isIdle());
    EXPECT_TRUE(p.b().isIdle());
}

TEST(EngineServices, waitingChannelsCanBeCancelledAndRePrioritisedByNumber) {
    EnginePair p;
    const std::string f1 = makeDataFile(p.root() + "/out", "w1.bin", 5000, 1);
    const std::string f2 = makeDataFile(p.root() + "/out", "w2.bin", 5000, 2);
    std::string err, path;
    ASSERT_TRUE(p.a().sendStream("w1", "", nullptr, err, f1, 5));
    ASSERT_TRUE(p.a().sendStream("w2", "", nullptr, err, f2, 5));
    auto rows = p.a().statusSnapshot().rows;
    ASSERT_EQ(rows[1].rowKind, 3);
    EXPECT_EQ(rows[1].key, "w1");
    // Making the second one more urgent puts it first.
    p.a().changePriority(rows[2].number, -20);
    rows = p.a().statusSnapshot().rows;
    EXPECT_EQ(rows[1].key, "w2");
    p.a().cancelByID(rows[2].number, path);
    EXPECT_EQ(path, f1);
    EXPECT_EQ(p.a().channelCounts().files, 1);
    p.a().cancelByID(-99, path);
    EXPECT_TRUE(path.empty());
}

TEST(EngineServices, chatLinesTravelInBlocksAndTheQueueHoldsTenLines) {
    EnginePair p;
    BackToBackLine line;
    p.connect(line.a(), line.b());
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(p.a().queueChatLine("строка " + std::to_string(i)));
    EXPECT_FALSE(p.a().queueChatLine("one too many"));
    EXPECT_TRUE(p.a().queueChatLine(std::string(300, 'z')) == false);
    std::vector<std::string> got;
    ASSERT_TRUE(p.runUntil([&] {
        std::string s;
        while (p.b().takeChatLine(s)) got.push_back(s);
        return got.size() == 10;
    }, 500));
    EXPECT_EQ(got.front(), "строка 0");
    EXPECT_EQ(got.back(), "строка 9");
    EXPECT_GE(p.a().countSnd(snd_None), 1u);  // chat goes in 'B' blocks, whose idle type is snd_None
    ASSERT_TRUE(p.a().queueChatLine(std::string(300, 'z')));
    std::string longLine;
    ASSERT_TRUE(p.runUntil([&] { return p.b().takeChatLine(longLine); }, 500));
    EXPECT_EQ(longLine, std::string(255, 'z'));
}

TEST(EngineServices, aModemLinkBelowTheMinimumRateHangsUpOnlyAfterTenMinutes) {
    ManualClock clock;
    TempDir dir;
    TestEngine e(dir.path() + "/A", "A");
    BackToBackLine line;  // the far end stays silent
    e.attach(line.a());
    e.setDeviceKind(dk_modem);
    e.setSpeedLimit(33600);  // 420 bytes/s; one idle block a second is 216
    int seconds = 0;
    while (e.hangUps == 0 && seconds < 1200) {
        for (int i = 0; i < 10; ++i) {
            e.tick();
            clock.advanceMs(100);
        }
        ++seconds;
    }
    EXPECT_EQ(e.hangUps, 1);
    EXPECT_GT(seconds, 600);
    EXPECT_LT(seconds, 700);
}

TEST(EngineServices, aConnectingLinkWithAtMostOneWaitingFileIsAbandoned) {
    ManualClock clock;
    TempDir dir;
    TestEngine e(dir.path() + "/A", "A");
    e.setConnState(cst_connected);
    e.chkAbortConnecting();
    EXPECT_EQ(e.hangUps, 0);
    e.setConnState(cst_connecting);
    const std::string f1 = makeDataFile(dir.path(), "a1", 10, 1), f2 = makeDataFile(dir.path(), "a2", 10, 1);
    std::string err;
    e.sendStream("a1", "", nullptr, err, f1, 1);
    e.sendStream("a2", "", nullptr, err, f2, 1);
    e.chkAbortConnecting();
    EXPECT_EQ(e.hangUps, 0);
    std::string path;
    e.cancelByID(-2, path);
    e.chkAbortConnecting();
    EXPECT_EQ(e.hangUps, 1);
    EXPECT_EQ(e.hangUpUnsent, std::vector<std::string>{f1});
}

// A device whose read hands control back into the engine, as a port event on the other entry
// would: the nested read must not feed the assembler twice, the nested write must not build a
// second block.
class NestingEngine : public TestEngine {
public:
    using TestEngine::TestEngine;
    int nested = 0;
    int32_t readInput() override {
        ++nested;
        procRead("nested");
        EXPECT_EQ(Write(true), 0);
        return TestEngine::readInput();
    }
    bool writeBlock(std::vector<uint8_t>&& block, int32_t size) override {
        procRead("from write");
        return TestEngine::writeBlock(std::move(block), size);
    }
};

TEST(EngineServices, nestedReadsAndWritesAreTurnedAwayWithoutLosingBlocks) {
    ManualClock clock;
    TempDir dir;
    NestingEngine a(dir.path() + "/A", "A");
    TestEngine b(dir.path() + "/B", "B");
    BackToBackLine line;
    a.attach(line.a());
    b.attach(line.b());
    for (int i = 0; i < 300; ++i) {
        a.tick();
        b.tick();
        clock.advanceMs(10);
    }
    EXPECT_GT(a.nested, 0);
    EXPECT_EQ(a.peerIdent1(), "B-1");
    EXPECT_EQ(b.peerIdent1(), "A-1");
    EXPECT_EQ(a.statusSnapshot().rows[0].key, "A");
}

TEST(EngineServices, connectionStatesHaveTheirDisplayWords) {
    const struct {
        int state;
        const char* word;
    } cases[] = {{cst_closed, "порт закрыт"},      {cst_closing, "закрытие порта"},
                 {cst_free, "свободен"},           {cst_connecting, "подключение..."},
                 {cst_connected, "подключен"},     {cst_busy, "занято"},
                 {cst_noDialTone, "нет гудка"},    {cst_noCarrier, "нет несущей"},
                 {cst_error, "ошибка"},            {cst_lostCarrier, "утеряна несущая"},
                 {cst_ATD, "ожидание подключения"}, {cst_opening, "открытие порта"},
                 {12, "? состояние с кодом 12"}};
    for (auto& c : cases) EXPECT_EQ(connStateWord(c.state), c.word);
    EXPECT_EQ(connStateWord(cst_free, true), "? выключен ?");
}

TEST(EngineServices, aSmallWriteBetweenTicksAddsNoIdleBlockWithinTheSecond) {
    EnginePair p;
    BackToBackLine line;
    p.connect(line.a(), line.b());
    // Once the receipts of the card exchange have all gone out (an end receipt goes several times).
    p.runUntil([&] {
        return !p.a().sent.empty() && p.a().sent.back().h.sndType == snd_iAm && p.a().queuedReceipts() == 0;
    }, 2000);
    const size_t before = p.a().sent.size();
    EXPECT_EQ(p.a().Write(true), 0);
    EXPECT_EQ(p.a().ticSmall(), 0);
    EXPECT_EQ(p.a().sent.size(), before);
}

TEST(EngineServices, aHangUpRightAfterBothEndsWereConfirmedStillReportsBothFilesAsDone) {
    ManualClock clock;
    TempDir dir;
    TestEngine e(dir.path() + "/E", "E");
    BackToBackLine line;
    RawPeer peer(line.a());
    e.attach(line.b());
    const std::string src = makeDataFile(dir.path(), "tiny.bin", 10, 1);
    std::string err;
    ASSERT_TRUE(e.sendStream("tiny", "", nullptr, err, src, 1)) << err;
    e.tick();
    o_blockHead acc;
    acc.repType = rep_ReqPos;
    acc.repStrmID = 12;
    acc.sndType = snd_extRepInfo;
    peer.send(acc);
    e.tick();  // accepted, the data goes out
    // The remote side confirms the end and offers a card of its own, ending in the same chunk.
    o_blockHead end;
    end.repType = rep_OKendStrm;
    end.repStrmID = 12;
    end.repPos = 10;
    end.sndType = snd_StrmHead;
    peer.send(end, RawPeer::fileHead("-", 4));
    e.procRead("test");
    o_blockHead card;
    card.sndType = snd_StrmEnd;
    card.sndStrmID = 3;
    peer.send(card, "card");
    e.procRead("test");
    e.hangUp("test");
    EXPECT_EQ(e.doneSent, std::vector<std::string>{src});
    EXPECT_TRUE(e.hangUpUnsent.empty());
    ASSERT_EQ(e.doneRecv.size(), 1u);
    EXPECT_EQ(e.hangUpReceived, e.doneRecv);
}

}  // namespace

namespace {

// A card stream has no path: it is found by the name it was queued under, whether it still
// waits, its head is out, or the remote side already accepted it.
TEST(EngineServices, aServiceStreamIsWithdrawnByItsStreamNameAtEveryStageOfItsQueue) {
    enum Stage { waiting, pending, active };
    for (Stage stage : {waiting, pending, active}) {
        SCOPED_TRACE(stage);
        ManualClock clock;
        TempDir dir;
        TestEngine e(dir.path() + "/E", "E");
        BackToBackLine line;
        RawPeer peer(line.a());
        if (stage != waiting) e.attach(line.b());
        std::string err;
        ASSERT_TRUE(e.sendStream("-", "", std::make_shared<const std::string>("card"), err, "-", 0)) << err;
        const std::string other = makeDataFile(dir.path(), "other.bin", 100, 1);
        ASSERT_TRUE(e.sendStream("other", "", nullptr, err, other, 9)) << err;
        if (stage != waiting) {
            e.tick();  // the card's head goes out
            ASSERT_EQ(e.countSnd(snd_StrmHead), 1u);
        }
        if (stage == active) {
            o_blockHead acc;
            acc.repType = rep_ReqPos;
            acc.repStrmID = 3;
            acc.sndType = snd_extRepInfo;
            peer.send(acc);
            e.procRead("test");
            ASSERT_EQ(e.statusSnapshot().rows[1].rowKind, 1);
        }
        EXPECT_EQ(e.channelCounts().files, 2);
        e.cancelByName("-");
        EXPECT_EQ(e.channelCounts().files, 1);
        for (auto& r : e.statusSnapshot().rows) EXPECT_NE(r.key, "-");
        e.cancelByName("-");  // nothing left by that name: quietly nothing
        EXPECT_EQ(e.channelCounts().files, 1);
        if (stage == active) {
            // The remote side is told to drop its incoming channel 3.
            peer.receive();
            for (int i = 0; i < 5; ++i) {
                clock.advanceMs(1100);
                e.tick();
            }
            bool notice = false;
            for (auto& b : peer.receive())
                notice = notice || (b.h.repType == rep_extSndChClosed && b.h.repStrmID == 0 && b.h.repPos == 3);
            EXPECT_TRUE(notice);
        }
    }
}

// A file whose name happens to be the stream's name is a file, matched by its whole path.
TEST(EngineServices, cancellingByNameTellsAFileFromAServiceStreamOfTheSameName) {
    TempDir dir;
    TestEngine e(dir.path() + "/E", "E");
    std::string err;
    const std::string file = makeDataFile(dir.path(), "-", 100, 1);
    ASSERT_TRUE(e.sendStream("file", "", nullptr, err, file, 5)) << err;
    ASSERT_TRUE(e.sendStream("-", "", std::make_shared<const std::string>("card"), err, "-", 0)) << err;
    e.cancelByName("-");
    auto rows = e.statusSnapshot().rows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].key, "file");
    e.cancelByName(file);
    EXPECT_EQ(e.channelCounts().files, 0);
}

}  // namespace
