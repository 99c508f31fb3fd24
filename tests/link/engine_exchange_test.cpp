// Two engines joined back to back: idle and identity exchange, files moving, hang-up lists.
#include <gtest/gtest.h>

#include "common/file_helpers.h"
#include "engine_pair.h"

namespace {

// Builds the path where engine e files a received stream: its root, then "/inp/", then the name.
// For example, root "/t/B" and "report.bin" give "/t/B/inp/report.bin".
std::string fileOf(TestEngine& e, const std::string& name) { return e.root + "/inp/" + name; }

// Nothing is queued, so the runUntil predicate is always false and the call returns only at its
// tick limit. The checks then read what each engine learned of the other from idle traffic alone.
TEST(EngineExchange, idleEnginesTradeIdentitiesAtMostOncePerSecondAndHangUpCleanly) {
    EnginePair p;
    BackToBackLine line;
    // Passing false leaves out the card exchange, which is why cardReceived is still false at the
    // end. The next test passes true.
    p.connect(line.a(), line.b(), false);
    p.runUntil([] { return false; }, 300);  // three seconds of the manual clock

    EXPECT_EQ(p.a().peerIdent1(), "B-1");
    EXPECT_EQ(p.a().peerIdent2(), "B-2");
    EXPECT_EQ(p.b().peerIdent1(), "A-1");
    // Idle blocks are damped to one a second while nothing else is to be said.
    EXPECT_GE(p.a().countSnd(snd_iAm), 2u);
    // Three seconds of damping allow about three iAm blocks. The range from 2 to 4 leaves one
    // block of slack at each end for where the seconds fall.
    EXPECT_LE(p.a().countSnd(snd_iAm), 4u);
    // Every block A sent must be 24 + 192 = 216 bytes, so nothing but idle blocks went out.
    for (auto& s : p.a().sent) EXPECT_EQ(s.size, 24 + 192);
    EXPECT_TRUE(p.a().isIdle());

    // hangUps counts hang-ups, so one call gives 1. With nothing queued or received, both hang-up
    // lists stay empty.
    p.a().hangUp("test");
    EXPECT_EQ(p.a().hangUps, 1);
    EXPECT_TRUE(p.a().hangUpUnsent.empty());
    EXPECT_TRUE(p.a().hangUpReceived.empty());
    EXPECT_FALSE(p.a().cardReceived());
}

TEST(EngineExchange, businessCardsAreAcceptedAnsweredAndConfirmedAtTheEnd) {
    EnginePair p;
    BackToBackLine line;
    // With true, both cards are already received when connect returns, since they are checked with
    // no runUntil in between.
    p.connect(line.a(), line.b(), true);
    EXPECT_TRUE(p.a().cardReceived());
    EXPECT_TRUE(p.b().cardReceived());
    // Each side accepted the other's head with an acceptance block and confirmed the end.
    EXPECT_GE(p.a().countSnd(snd_extRepInfo), 1u);
    EXPECT_GE(p.b().countSnd(snd_extRepInfo), 1u);
    EXPECT_GE(p.a().countRep(rep_OKendStrm), 1u);
    EXPECT_GE(p.b().countRep(rep_OKendStrm), 1u);
    // The card name "-" always lands on incoming channel 3.
    bool on3 = false;
    // Looks for an acceptance block from B whose repStrmID is 3, which is B accepting A's card.
    for (auto& s : p.b().sent) on3 = on3 || (s.h.sndType == snd_extRepInfo && s.h.repStrmID == 3);
    EXPECT_TRUE(on3);
}

TEST(EngineExchange, aFileMovesAcknowledgedByPositionAndArrivesIdentical) {
    // The 8192 passed here is the block-size cap that every sent block is checked against below.
    EnginePair p(8192);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    const std::string src = makeDataFile(p.root() + "/out", "report.bin", 300000, 7);
    std::string err;
    // A null in-memory pointer makes the engine read the file at src. The key is "key1", the extra
    // words travel with the file, the priority is 3, and err receives the message on failure.
    ASSERT_TRUE(p.a().sendStream("key1", "extra words", nullptr, err, src, 3)) << err;
    // 5000 is the tick limit. If either list is still empty by then, runUntil returns false and
    // the assertion stops the test.
    ASSERT_TRUE(p.runUntil([&] { return !p.a().doneSent.empty() && !p.b().doneRecv.empty(); }, 5000));

    EXPECT_EQ(p.a().doneSent[0], src);
    ASSERT_EQ(p.b().doneRecv.size(), 1u);
    EXPECT_EQ(p.b().doneRecv[0], fileOf(p.b(), "report.bin"));
    EXPECT_TRUE(sameFileContent(src, p.b().doneRecv[0]));
    EXPECT_TRUE(fileExists(fileOf(p.b(), "report.bin.kbh")));

    for (auto& s : p.a().sent) EXPECT_LE(s.size, 8192);
    // 300000 bytes in blocks of at most 8192 take at least 37 data blocks (36 full ones plus a
    // remainder). So both the StrmNext count and B's OKpos receipts exceed 30.
    EXPECT_GT(p.a().countSnd(snd_StrmNext), 30u);
    EXPECT_GE(p.a().countSnd(snd_StrmEnd), 1u);
    EXPECT_GT(p.b().countRep(rep_OKpos), 30u);
    EXPECT_GE(p.b().countRep(rep_OKendStrm), 1u);

    std::string name, extra, data, header;
    TDateTime t;
    int32_t len, prty;
    // With false, getStream hands over the one received stream. data is the filed path and header
    // is its ".kbh" companion.
    ASSERT_TRUE(p.b().getStream(false, name, extra, t, len, prty, data, header));
    EXPECT_EQ(name, "report.bin");
    EXPECT_EQ(extra, "extra words");
    EXPECT_EQ(len, 300000);
    EXPECT_EQ(t, fileTime(src));
    EXPECT_EQ(header, data + ".kbh");
    // Once the only stream has been taken, a second call finds nothing and reports the length as
    // -1.
    EXPECT_FALSE(p.b().getStream(false, name, extra, t, len, prty, data, header));
    EXPECT_EQ(len, -1);
}

TEST(EngineExchange, anInMemoryStreamTravelsUnderItsName) {
    EnginePair p;
    SocketPairLine line;
    ASSERT_TRUE(line.ok()) << line.error();
    p.connect(line.a(), line.b());
    std::string err;
    const auto text = std::make_shared<const std::string>(std::string(5000, 'x') + "end");
    ASSERT_TRUE(p.a().sendStream("memo", "", text, err, "memo.txt", 0)) << err;
    ASSERT_TRUE(p.runUntil([&] { return !p.b().doneRecv.empty() && !p.a().doneSent.empty(); }, 3000));
    std::string got;
    ASSERT_TRUE(readWholeFile(p.b().doneRecv[0], got));
    EXPECT_EQ(got, *text);
}

TEST(EngineExchange, hangUpListsUnsentAndReceivedFilesAndKeepsReceivedForGetStream) {
    EnginePair p(4096);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    const std::string small = makeDataFile(p.root() + "/out", "small.bin", 3000, 1);
    const std::string big = makeDataFile(p.root() + "/out", "big.bin", 400000, 2);
    std::string err;
    ASSERT_TRUE(p.b().sendStream("s", "", nullptr, err, small, 0)) << err;
    ASSERT_TRUE(p.runUntil([&] { return !p.a().doneRecv.empty(); }, 3000));
    ASSERT_TRUE(p.a().sendStream("b", "", nullptr, err, big, 5)) << err;
    p.runUntil([] { return false; }, 20);

    p.a().hangUp("test");
    EXPECT_EQ(p.a().hangUpUnsent, std::vector<std::string>{big});
    EXPECT_EQ(p.a().hangUpReceived, std::vector<std::string>{fileOf(p.a(), "small.bin")});
    EXPECT_EQ(p.a().channelCounts().files, 0);
    EXPECT_EQ(p.a().receivedCount(), 1);
}

TEST(EngineExchange, duplicateQueuingAndMissingFilesAreRefused) {
    EnginePair p;
    const std::string src = makeDataFile(p.root() + "/out", "x.bin", 10, 1);
    std::string err;
    EXPECT_TRUE(p.a().sendStream("x", "", nullptr, err, src, 1));
    EXPECT_FALSE(p.a().sendStream("x2", "", nullptr, err, src, 1));
    EXPECT_EQ(err, "sendStream: дублирующееся имя на отсылку x2");
    EXPECT_FALSE(p.a().sendStream("y", "", nullptr, err, p.root() + "/none.bin", 1));
    EXPECT_EQ(err, "ошибка: отправляемый файл не найден: " + p.root() + "/none.bin");
    EXPECT_EQ(p.a().channelCounts().files, 1);
}

}  // namespace
