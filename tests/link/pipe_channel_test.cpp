// Pipe channels and the chat pipe on two engines joined back to back: local programs on both
// sites exchange byte streams through the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/text.h"
#include "engine_pair.h"
#include "link/pipe_channel.h"
#include "link/local_pipe.h"
#include "pipe_program.h"

namespace {

// Creates the serving end of a local pipe in dir; the final true marks it as the server, where
// clientPipe passes false. The created pipe is handed over to a shared_ptr because sendPipe and
// setPipe take shared ownership. On failure the error is recorded without stopping the test, and
// the caller gets null.
std::shared_ptr<o_OverPipe> serverPipe(const std::string& dir, const std::string& name, int32_t options = 0,
                                       bool buffered = false) {
    std::string err;
    std::shared_ptr<o_OverPipe> p(o_OverPipe::create(dir, name, err, options, buffered, true).release());
    EXPECT_TRUE(p) << err;
    return p;
}

// Opens the program's end of the named pipe with no options and no buffering; returns null, with
// the error recorded, when that fails.
std::unique_ptr<o_OverPipe> clientPipe(const std::string& dir, const std::string& name) {
    std::string err;
    auto c = o_OverPipe::create(dir, name, err, 0, false, false);
    EXPECT_TRUE(c) << err;
    return c;
}

// Counts status rows that are in use and show a pipe channel; the tests expect two for each live
// pair on an engine and zero once both halves are retired.
int pipeRows(TestEngine& e) {
    int n = 0;
    // The comparison adds one for each matching row.
    for (auto& r : e.statusSnapshot().rows) n += r.rowKind != 0 && r.content == chk_pipe;
    return n;
}

// A's local program opens a pair to B; B's dispatcher accepts it on a pipe of its own.
struct PipeLink {
    // Fields other than p and dir are filled in two phases: the A side in the constructor and
    // open, the B side inside the accept callback.
    EnginePair& p;
    std::string dir;
    std::shared_ptr<o_OverPipe> srvA, srvB;
    // pairA is filled by sendPipe in open; pairB is set only when B's callback accepts the head,
    // so it stays null until then.
    std::shared_ptr<o_bChanPipe2> pairA, pairB;
    PipeProgram progA, progB;
    // When false, B's pair is accepted but left not ready; the refusal test shows blocks are then
    // answered with rep_erPipeOver until setReady is called.
    bool readyB = true;
    // optionsB and bufferedB are read only when B's callback runs, after open, so tests may change
    // them after construction as long as they do so before open.
    int32_t optionsB = 0;
    bool bufferedB = false;
    // Counts callback calls, so a test can check that one head led to one accepted pair.
    int accepted = 0;

    // B's callback is installed before A's pipe exists, so it is in place whatever the engines do
    // next; A's server pipe gets optionsA and bufferedA.
    PipeLink(EnginePair& pair, int32_t optionsA = 0, bool bufferedA = false)
        : p(pair), dir(pair.root() + "/pp") {
        // Accepting a pair means creating B's own server pipe, connecting B's program to it and
        // attaching it to the pair; returning false with err filled refuses the head.
        p.b().onGetPipe = [this](const std::string& name, const std::string&, int32_t& maxBlock, std::string& err,
                                 int32_t&, const std::shared_ptr<o_bChanPipe2>& pr, uint8_t, int32_t, int32_t) {
            ++accepted;
            srvB = serverPipe(dir, "pB", optionsB, bufferedB);
            if (!srvB) {
                err = "no pipe";
                return false;
            }
            // The program's end connects before pollClient runs, so the server has a waiting
            // client to pick up.
            progB.sock = clientPipe(dir, "pB");
            srvB->pollClient();
            pr->setPipe(srvB);
            if (readyB) pr->setReady(nowDateTime());
            pairB = pr;
            maxBlock = 0;  // the engine's largest
            // The name seen on B must be the one A passed to sendPipe in open.
            EXPECT_EQ(name, "pA");
            return true;
        };
        srvA = serverPipe(dir, "pA", optionsA, bufferedA);
        progA.sock = clientPipe(dir, "pA");
        srvA->pollClient();
    }
    // Opens the pair from A with priority 5 and channel name chanA; maxBlock defaults to 32768. On
    // refusal the error is recorded and false is returned, leaving pairA empty.
    bool open(int32_t maxBlock = 32768) {
        std::string err;
        if (!p.a().sendPipe(srvA, "pA", maxBlock, err, pairA, 5, 0, 0, "chanA")) {
            ADD_FAILURE() << err;
            return false;
        }
        // A's pair is marked ready at once; B's readiness is controlled separately through readyB.
        pairA->setReady(nowDateTime());
        return true;
    }
    // Moves bytes between each program and its pipe; run calls it on every step before checking
    // the condition.
    void pump() {
        progA.pump();
        progB.pump();
    }
    // Drives both engines in 10 ms steps until done holds or maxSteps pass, so the default allows
    // 200000 steps.
    bool run(const std::function<bool()>& done, int maxSteps = 200000) {
        return p.runUntil(
            [&] {
                pump();
                return done();
            },
            maxSteps, 10);
    }
};

}  // namespace

// ---- streams

struct LineKind {
    const char* name;
    // True selects the socket-pair line; false selects the back-to-back line.
    bool sockets;
};
// Lets gtest print the parameter by its name in failure messages.
void PrintTo(const LineKind& k, std::ostream* os) { *os << k.name; }

class PipeStream : public ::testing::TestWithParam<LineKind> {};

// Both programs send 8 MiB (8 << 20 = 8388608 bytes) at the same time, with different seeds so
// that any swap between directions shows up as a mismatch.
TEST_P(PipeStream, bytesFlowBothWaysAtOnceInOrderAndUnchanged) {
    EnginePair p;
    BackToBackLine b2b;
    SocketPairLine sp;
    // The socket pair is built and checked for both parameters, even when the back-to-back line is
    // the one connected.
    ASSERT_TRUE(sp.ok()) << sp.error();
    if (GetParam().sockets) p.connect(sp.a(), sp.b());
    else p.connect(b2b.a(), b2b.b());
    PipeLink l(p);
    const size_t n = 8u << 20;  // the bench runs 50 MB
    l.progA.toSend = randomBytes(n, 1);
    l.progB.toSend = randomBytes(n, 2);
    ASSERT_TRUE(l.open());
    // The wait covers both directions, so neither comparison below runs on a stream that is still
    // arriving.
    ASSERT_TRUE(l.run([&] { return l.progB.got.size() >= n && l.progA.got.size() >= n; }));
    EXPECT_EQ(l.accepted, 1);
    EXPECT_TRUE(l.progB.got == l.progA.toSend);
    EXPECT_TRUE(l.progA.got == l.progB.toSend);
    // Two rows on each engine: one for each half of the single pair.
    EXPECT_EQ(pipeRows(p.a()), 2);
    EXPECT_EQ(pipeRows(p.b()), 2);
}

// The name generator makes test names end in backToBack or socketPair rather than an index.
INSTANTIATE_TEST_SUITE_P(Lines, PipeStream,
                         ::testing::Values(LineKind{"backToBack", false}, LineKind{"socketPair", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each direction has its writes damaged at a different spacing, and the streams must still arrive
// complete, so lost blocks must be asked for and sent again.
TEST(PipeChannels, aNormalClientLosesNothingAcrossFlippedBitsAndReRequests) {
    EnginePair p(8192);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    line.a().faults().flipEveryNthWrite(7);
    line.b().faults().flipEveryNthWrite(11);
    PipeLink l(p);
    const size_t n = 1u << 20;
    l.progA.toSend = randomBytes(n, 3);
    l.progB.toSend = randomBytes(n / 2, 4);
    ASSERT_TRUE(l.open());
    // On timeout this prints how far each direction got.
    ASSERT_TRUE(l.run([&] { return l.progB.got.size() >= n && l.progA.got.size() >= n / 2; }))
        << l.progB.got.size() << " " << l.progA.got.size() << " sent " << l.progA.sent << " " << l.progB.sent;
    EXPECT_TRUE(l.progB.got == l.progA.toSend);
    EXPECT_TRUE(l.progA.got == l.progB.toSend);
    // At least one CRC error across both engines proves that the flipped bits were actually seen.
    EXPECT_GT(p.a().countRep(rep_erCRC) + p.b().countRep(rep_erCRC), 0u);
}

// Closing A's program sends a break after the last byte, B confirms the end, and once B's program
// also closes, every half on both engines is retired and the block-size reduction ends.
TEST(PipeChannels, aClosedClientEndsTheStreamWithABreakAndBothEnginesRetireTheHalves) {
    EnginePair p;
    BackToBackLine line;
    p.connect(line.a(), line.b());
    PipeLink l(p);
    const size_t n = 300000;
    l.progA.toSend = randomBytes(n, 5);
    ASSERT_TRUE(l.open());
    // Closing only after every byte has been written into the pipe makes sure that the end of the
    // stream follows the complete data.
    ASSERT_TRUE(l.run([&] { return l.progA.allWritten(); }));
    l.progA.sock.reset();  // the program closes its end with data still on the way
    // B's program gets every byte, then the end of the stream.
    ASSERT_TRUE(l.run([&] { return l.progB.eof; }));
    EXPECT_TRUE(l.progB.got == l.progA.toSend);
    EXPECT_GT(p.a().countSnd(snd_StrmBreak), 0u);
    EXPECT_GT(p.b().countRep(rep_OKendStrm), 0u);
    // B's program closes too: nothing of the pair is left on either side.
    l.progB.sock.reset();
    // Waiting for zero rows on both engines shows that both pairs were retired, not just marked.
    ASSERT_TRUE(l.run([&] { return pipeRows(p.a()) == 0 && pipeRows(p.b()) == 0; }));
    EXPECT_GT(p.b().countSnd(snd_StrmBreak), 0u);
    EXPECT_TRUE(l.pairA->incomingClosed());
    EXPECT_TRUE(l.pairA->outgoingGone());
    EXPECT_TRUE(l.pairB->incomingClosed() && l.pairB->outgoingGone());
    // With no pair left open, neither engine keeps file blocks reduced.
    EXPECT_FALSE(p.a().pipeReduction());
    EXPECT_FALSE(p.b().pipeReduction());
}

// Releasing A's pair after the data arrived must close A's channel rows and B's incoming half
// through a break, with no program closing anything.
TEST(PipeChannels, droppingThePairClosesBothHalvesOnBothSides) {
    EnginePair p;
    BackToBackLine line;
    p.connect(line.a(), line.b());
    PipeLink l(p);
    l.progA.toSend = randomBytes(100000, 6);
    ASSERT_TRUE(l.open());
    ASSERT_TRUE(l.run([&] { return l.progB.got.size() == 100000; }));
    l.pairA.reset();  // the dispatcher lets the pair go
    // A's rows must go to zero and B must see its incoming half closed.
    ASSERT_TRUE(l.run([&] { return pipeRows(p.a()) == 0 && l.pairB->incomingClosed(); }));
    EXPECT_GT(p.a().countSnd(snd_StrmBreak), 0u);
}

// A no-resends pipe on a slow link (1024 and max block 1000) must take everything the program
// writes, drop old data instead of stalling, and deliver what remains in source order, ending with
// the newest bytes.
TEST(PipeChannels, aNoResendsClientThatOutrunsTheLineLosesOldDataButNeverStallsOrGoesBack) {
    EnginePair p(1024);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    PipeLink l(p, kPipeNoResendsCom | kPipeNoResendsTcp);
    l.optionsB = kPipeNoResendsCom | kPipeNoResendsTcp;
    const size_t n = 4u << 20;
    l.progA.toSend = randomBytes(n, 7);
    // 4 MiB is far more than the small blocks can carry in the allowed steps, which forces
    // dropping.
    ASSERT_TRUE(l.open(1000));
    // The program can write everything although the link carries far less in the time.
    ASSERT_TRUE(l.run([&] { return l.progA.allWritten(); }, 20000));
    // Waits until A's outgoing half holds nothing, then the extra 200 steps let the last blocks in
    // flight reach B's program.
    ASSERT_TRUE(l.run([&] { return l.pairA->out() && l.pairA->out()->buffered() == 0; }, 20000));
    // The condition is never true, so this just runs the 200 steps.
    l.run([] { return false; }, 200);
    const std::string& got = l.progB.got;
    const std::string& src = l.progA.toSend;
    ASSERT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), n);
    EXPECT_GT(l.pairA->out()->droppedBytes(), 0);
    // What arrived is the source with holes, in order: every run is found further on.
    size_t at = 0, g = 0;
    // Each pass takes up to 16 bytes of what arrived, finds them in the source no earlier than the
    // last match, then extends the match. For example, if got is src[0,100) followed by
    // src[5000,5100), the first pass matches 100 bytes at 0 and the second finds the probe at
    // 5000; a run that appears only earlier in the source fails the assert, which catches data
    // going back.
    while (g < got.size()) {
        // Near the end of got, the probe shrinks to the bytes that remain.
        const size_t probe = std::min<size_t>(16, got.size() - g);
        // The search starts at at, never at zero, which is what enforces increasing order.
        const auto it = std::search(src.begin() + static_cast<std::ptrdiff_t>(at), src.end(), got.begin() + static_cast<std::ptrdiff_t>(g),
                                    got.begin() + static_cast<std::ptrdiff_t>(g + probe));
        ASSERT_NE(it, src.end()) << "bytes at " << g << " are not later in the source";
        at = static_cast<size_t>(it - src.begin());
        while (g < got.size() && at < src.size() && got[g] == src[at]) ++g, ++at;
    }
    // The newest data made it.
    EXPECT_EQ(got.substr(got.size() - 1000), src.substr(n - 1000));
}

// B's pair is left not ready, so A's blocks are refused; after setReady they must be sent again,
// and the full 200000 bytes must arrive unchanged.
TEST(PipeChannels, blocksBeforeThePairIsReadyAreRefusedAndSentAgainLater) {
    EnginePair p(4096);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    PipeLink l(p);
    l.readyB = false;
    l.progA.toSend = randomBytes(200000, 8);
    ASSERT_TRUE(l.open());
    // Three refusals within 5000 steps show that A keeps retrying rather than giving up.
    ASSERT_TRUE(l.run([&] { return p.b().countRep(rep_erPipeOver) >= 3; }, 5000));
    EXPECT_TRUE(l.progB.got.empty());
    // Readiness is given only after nothing has been delivered, so every byte has to come from
    // blocks sent again.
    l.pairB->setReady(nowDateTime());
    ASSERT_TRUE(l.run([&] { return l.progB.got.size() >= 200000; }));
    EXPECT_TRUE(l.progB.got == l.progA.toSend);
}

// Bits are flipped only on A's writes, so only the A to B direction carrying the stream is
// damaged, and B's buffered reception must still produce the exact bytes.
TEST(PipeChannels, bufferedReceptionDeliversTheStreamUnchanged) {
    EnginePair p(8192);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    line.a().faults().flipEveryNthWrite(9);
    PipeLink l(p);
    l.bufferedB = true;
    const size_t n = 1u << 20;
    l.progA.toSend = randomBytes(n, 9);
    ASSERT_TRUE(l.open());
    ASSERT_TRUE(l.run([&] { return l.progB.got.size() >= n; }));
    EXPECT_TRUE(l.progB.got == l.progA.toSend);
}

// With B's program not reading, the pipe's data backs up, yet a file sent on the same link must
// still be fully received.
TEST(PipeChannels, aProgramThatNeverReadsHoldsUpOnlyItsOwnChannel) {
    EnginePair p(8192);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    PipeLink l(p);
    l.progA.toSend = randomBytes(4u << 20, 10);
    ASSERT_TRUE(l.open());
    // This is set before any step runs, so B's program never reads the pipe until it is switched
    // back.
    l.progB.reads = false;
    // Waits until B has an incoming half, then 300 more steps let the channel fill and stall.
    ASSERT_TRUE(l.run([&] { return l.pairB && l.pairB->in(); }));
    l.run([] { return false; }, 300);
    const std::string src = makeDataFile(p.root() + "/out", "f.bin", 200000, 11);
    std::string err;
    ASSERT_TRUE(p.a().sendStream("f", "", nullptr, err, src, 3)) << err;
    // Completion of the file on B is measured while the pipe is still stalled.
    ASSERT_TRUE(l.run([&] { return p.b().doneRecv.size() == 1; }));
    EXPECT_LT(l.progA.sent, l.progA.toSend.size());  // the pipe is held up, the file is not
    // Once it reads, everything arrives.
    l.progB.reads = true;
    ASSERT_TRUE(l.run([&] { return l.progB.got.size() == l.progA.toSend.size(); }));
    EXPECT_TRUE(l.progB.got == l.progA.toSend);
}

// Each case opens a separate pipe on A, with no line connected, and checks the priority that the
// outgoing half ends up with for the given value.
TEST(PipeChannels, pipePrioritiesRunFivePointsAheadOfFiles) {
    EnginePair p;
    // given is the priority passed to sendPipe; expected is what the outgoing half must report.
    struct Case {
        int32_t given, expected;
    } cases[] = {{5, 149}, {0, 99}, {12, 10}};
    int i = 0;
    for (const auto& c : cases) {
        auto srv = serverPipe(p.root() + "/pp", "pr" + std::to_string(i));
        std::shared_ptr<o_bChanPipe2> pair;
        std::string err;
        // Names are built from i so that no case reuses another's pipe or channel name.
        ASSERT_TRUE(p.a().sendPipe(srv, "pr" + std::to_string(i), 0, err, pair, c.given, 0, 0, "k" + std::to_string(i)));
        EXPECT_EQ(pair->out()->priority, c.expected) << c.given;
        ++i;
    }
    std::shared_ptr<o_bChanPipe2> dup;
    std::string err;
    // A second open that uses the name pr0 with a null server pipe is refused and leaves the pair
    // pointer empty.
    EXPECT_FALSE(p.a().sendPipe(nullptr, "pr0", 0, err, dup, 5, 0, 0, "again"));
    EXPECT_FALSE(dup);
}

// B refuses the head both when no callback is set and when the callback returns false; each case
// must produce a pipe-denied reply.
TEST(PipeChannels, aRefusedOrUnhandledPipeHeadIsAnsweredPipeDenied) {
    EnginePair p;
    BackToBackLine line;
    p.connect(line.a(), line.b());
    PipeLink l(p);
    p.b().onGetPipe = nullptr;
    ASSERT_TRUE(l.open());
    // With the callback null, the head is answered with rep_erPipeDenied.
    ASSERT_TRUE(l.run([&] { return p.b().countRep(rep_erPipeDenied) > 0; }, 2000));
    p.b().onGetPipe = [](const std::string&, const std::string&, int32_t&, std::string& err, int32_t&,
                         const std::shared_ptr<o_bChanPipe2>&, uint8_t, int32_t, int32_t) {
        err = "не принят";
        return false;
    };
    // No second open is made, so the count can only grow if A's head reaches B again and is
    // refused by the new callback.
    const size_t before = p.b().countRep(rep_erPipeDenied);
    ASSERT_TRUE(l.run([&] { return p.b().countRep(rep_erPipeDenied) > before; }, 2000));
    // A refused head leaves no channel rows on B.
    EXPECT_EQ(pipeRows(p.b()), 0);
}

// ---- block sizes while pipes are open

namespace {

// A line device that shrinks file blocks while pipe clients are served.
class ShrinkingEngine : public TestEngine {
public:
    using TestEngine::TestEngine;
    // Routes the block-size query through reducedBlockSize, so the test sees the sizes that the
    // open pipe pairs and the dispatcher switch bring about.
    int32_t maxBlockSize(bool forPipe) override { return reducedBlockSize(forPipe); }
};

}  // namespace

// Both engines use 4096-byte blocks; an open pair drops file blocks to 32 while pipe blocks stay
// at 4096, and the sizes return to 4096 after the pairs are released.
TEST(PipeChannels, fileBlocksShrinkWhileAPipePairIsOpenAndGrowBackWhenItCloses) {
    ManualClock clock;
    TempDir dir;
    ShrinkingEngine a(dir.path() + "/a", "A", 4096), b(dir.path() + "/b", "B", 4096);
    BackToBackLine line;
    a.attach(line.a());
    b.attach(line.b());
    a.setStreamChannelsAllowed(true);
    b.setStreamChannelsAllowed(true);
    a.acceptPeer("B", false);  // identified, as the link channels tell them
    b.acceptPeer("A", false);
    EXPECT_EQ(a.maxBlockSize(false), 4096);
    std::shared_ptr<o_bChanPipe2> pairB;
    b.onGetPipe = [&](const std::string&, const std::string&, int32_t&, std::string&, int32_t&,
                      const std::shared_ptr<o_bChanPipe2>& pr, uint8_t, int32_t, int32_t) {
        pairB = pr;
        return true;
    };
    auto srv = serverPipe(dir.path() + "/pp", "s");
    std::shared_ptr<o_bChanPipe2> pairA;
    std::string err;
    ASSERT_TRUE(a.sendPipe(srv, "s", 0, err, pairA, 5, 0, 0, "s"));
    // The reduction applies on A as soon as sendPipe returns, before B has even seen the head.
    EXPECT_EQ(a.maxBlockSize(false), 32);
    EXPECT_EQ(a.maxBlockSize(true), 4096);
    // Ticks in 10 ms steps, for at most 200 ticks, and stops as soon as B's callback has stored
    // the pair.
    for (int i = 0; i < 200 && !pairB; ++i) {
        a.tick();
        b.tick();
        clock.advanceMs(10);
    }
    ASSERT_TRUE(pairB);
    EXPECT_EQ(b.maxBlockSize(false), 32);
    // Without the link's stream permission only a quarter is taken off.
    b.setStreamChannelsAllowed(false);
    // 1024 is 4096 divided by four.
    EXPECT_EQ(b.maxBlockSize(false), 1024);
    b.setStreamChannelsAllowed(true);
    pairA.reset();
    pairB.reset();
    // Ticks until neither engine reports a reduction, for at most 300 ticks, so the release is
    // allowed to spread over several ticks.
    for (int i = 0; i < 300 && (a.pipeReduction() || b.pipeReduction()); ++i) {
        a.tick();
        b.tick();
        clock.advanceMs(10);
    }
    EXPECT_EQ(a.maxBlockSize(false), 4096);
    EXPECT_EQ(b.maxBlockSize(false), 4096);
    // The dispatcher's switch for registered pipe clients works on its own.
    a.setPipeClientReduction(true);
    EXPECT_EQ(a.maxBlockSize(false), 1024);
    a.setPipeClientReduction(false);
    EXPECT_EQ(a.maxBlockSize(false), 4096);
}

// ---- chat pipe

namespace {

// A chat frame is one length byte followed by the text in CP1251. A 255-character line of a letter
// that takes two bytes in UTF-8 takes 255 bytes in CP1251, which is the largest length the byte
// can hold.
void writeLine(o_OverPipe& c, const std::string& utf8) {
    std::string text = toCp1251(utf8);
    // The length is stored in a single char, so the text must be at most 255 bytes.
    std::string frame(1, static_cast<char>(text.size()));
    frame += text;
    std::string err;
    ASSERT_EQ(c.write(frame.data(), static_cast<int32_t>(frame.size()), err), static_cast<int32_t>(frame.size()))
        << err;
}

// Whole lines read so far from a chat client.
std::vector<std::string> readLines(o_OverPipe& c, std::string& pending) {
    // Reads until read returns zero or less, then cuts complete frames from pending. Bytes of a
    // frame that is not yet complete stay in pending for the next call.
    std::string err;
    char buf[4096];
    for (;;) {
        const int32_t r = c.read(buf, sizeof buf, err);
        if (r <= 0) break;
        pending.append(buf, static_cast<size_t>(r));
    }
    std::vector<std::string> lines;
    // A frame is complete only when its length byte and all n text bytes are present. The uint8_t
    // cast keeps lengths above 127 from turning negative.
    while (!pending.empty() && pending.size() >= 1u + static_cast<uint8_t>(pending[0])) {
        const size_t n = static_cast<uint8_t>(pending[0]);
        lines.push_back(fromCp1251(pending.substr(1, n)));
        pending.erase(0, 1 + n);
    }
    return lines;
}

}  // namespace

// A line written to A's chat pipe is held on B until B's program connects, is then delivered in
// order, and B's held count returns to zero.
TEST(ChatPipe, aLineWrittenIntoOneEnginesChatPipeComesOutOfTheOther) {
    EnginePair p;
    BackToBackLine line;
    p.connect(line.a(), line.b());
    const std::string dir = p.root() + "/pp";
    p.a().setChatPipeDir(dir);
    p.b().setChatPipeDir(dir);
    auto ca = clientPipe(dir, chatPipeName("A"));
    ASSERT_TRUE(ca);
    std::string longLine;
    // 255 copies of a letter that is one byte in CP1251 give the longest line a frame can carry.
    for (int i = 0; i < 255; ++i) longLine += "ж";
    writeLine(*ca, "привет");
    writeLine(*ca, longLine);
    // B's program connects only after the lines arrived: they waited for it.
    ASSERT_TRUE(p.runUntil([&] { return p.b().chatInCount() == 2; }, 2000));
    // The extra steps make sure B connects well after the lines were held, so delivery cannot
    // depend on B's client already being present.
    p.runUntil([] { return false; }, 20);
    auto cb = clientPipe(dir, chatPipeName("B"));
    ASSERT_TRUE(cb);
    std::string pending;
    std::vector<std::string> got;
    ASSERT_TRUE(p.runUntil([&] {
        for (auto& s : readLines(*cb, pending)) got.push_back(s);
        return got.size() == 2;
    }, 2000));
    EXPECT_EQ(got[0], "привет");
    EXPECT_EQ(got[1], longLine);
    // Delivered lines are no longer counted as held.
    EXPECT_EQ(p.b().chatInCount(), 0u);
}

// With no link connected, A takes at most ten lines from its chat client. A client that closes
// partway through a frame leaves that count unchanged, and the engine keeps running.
TEST(ChatPipe, tenQueuedLinesStopReadingAndAPartLineOfAGoneClientIsDropped) {
    EnginePair p;
    const std::string dir = p.root() + "/pp";
    p.a().setChatPipeDir(dir);
    auto ca = clientPipe(dir, chatPipeName("A"));
    for (int i = 0; i < 12; ++i) writeLine(*ca, "строка " + std::to_string(i));
    // Fifty ticks are enough to read all twelve lines if nothing stopped the engine.
    for (int i = 0; i < 50; ++i) p.a().chatTick();
    // No link: nothing leaves, and the engine stops taking lines at ten.
    EXPECT_EQ(p.a().chatOutCount(), 10u);
    // peekAvailable must still succeed on the client; the number of waiting bytes is not checked.
    int32_t waiting = 0;
    std::string err;
    ASSERT_TRUE(ca->peekAvailable(waiting, err));
    (void)waiting;
    // A client that goes in the middle of a line: the part is dropped, the engine goes on.
    ca.reset();
    // Ticks with the first client gone, before a new client connects under the same name.
    for (int i = 0; i < 20; ++i) p.a().chatTick();
    auto cb = clientPipe(dir, chatPipeName("A"));
    ASSERT_TRUE(cb);
    // The length byte claims 32 bytes of text, but only three follow, so four bytes are written in
    // all.
    const std::string partial = "\x20" "abc";
    ASSERT_EQ(cb->write(partial.data(), static_cast<int32_t>(partial.size()), err), 4);
    for (int i = 0; i < 20; ++i) p.a().chatTick();
    cb.reset();
    for (int i = 0; i < 20; ++i) p.a().chatTick();
    // Neither the gone client nor the incomplete frame changes the ten held lines.
    EXPECT_EQ(p.a().chatOutCount(), 10u);
}

// 130 lines sent to a B whose chat nobody reads: B holds at most kMaxChatIn, A sends them all, and
// B's block rate stays close to idle.
TEST(ChatPipe, receivedLinesThatNobodyTakesAreBoundedAndDoNotSpeedUpIdleBlocks) {
    EnginePair p;
    BackToBackLine line;
    p.connect(line.a(), line.b());
    const std::string dir = p.root() + "/pp";
    p.a().setChatPipeDir(dir);
    auto ca = clientPipe(dir, chatPipeName("A"));
    for (int i = 0; i < 130; ++i) writeLine(*ca, "l" + std::to_string(i));
    // A's outgoing count reaching zero shows that A sent everything, while B kept only up to the
    // limit.
    ASSERT_TRUE(p.runUntil([&] { return p.b().chatInCount() == o_blockDev2::kMaxChatIn && p.a().chatOutCount() == 0; }, 5000));
    p.runUntil([] { return false; }, 50);
    EXPECT_EQ(p.b().chatInCount(), o_blockDev2::kMaxChatIn);
    // Nobody reads B's chat: B stays at about one idle block a second.
    const size_t before = p.b().sent.size();
    // 500 steps of 10 ms make the five seconds.
    p.runUntil([] { return false; }, 500, 10);  // 5 seconds
    // Five seconds at about one idle block a second is five; the bound of 12 leaves slack but
    // fails if the held lines made B send faster.
    EXPECT_LE(p.b().sent.size() - before, 12u);
}

// ---- the outgoing half on its own

TEST(PipeChannels, receiptsNeverMoveTheOutgoingHalfOntoDataItNoLongerHolds) {
    // The pair is built directly without an engine, and its outgoing half is driven by hand.
    ManualClock clock;
    TempDir dir;
    // The case with no options goes back to the confirmed position 200; the no-resends case stays
    // at 300, where sending had reached.
    struct Case {
        int32_t options;
        int32_t afterStaleReRequest;  // position after a re-request below the confirmed one
    } cases[] = {{0, 200}, {kPipeNoResendsCom, 300}};
    for (const auto& c : cases) {
        auto srv = serverPipe(dir.path() + "/pp", "o", c.options);
        auto prog = clientPipe(dir.path() + "/pp", "o");
        srv->pollClient();
        o_bChanPipe2 pair(nullptr, 32768, 100, 0, 0, false, "k", "o", 10, srv);
        pair.setReady(nowDateTime());
        const std::string src = randomBytes(1000, 12);
        std::string err;
        ASSERT_EQ(prog->write(src.data(), 1000, err), 1000);
        o_bChanOutPipe& out = *pair.out();
        // noRes follows whether any option was given.
        EXPECT_EQ(out.noRes, c.options != 0);
        uint8_t buf[1024];
        int32_t pos = 0, size = 0;
        std::string text;
        // Takes the first 300 of the 1000 written bytes.
        ASSERT_TRUE(out.ChanOutToDev(buf, 300, text, false, pos, size));
        ASSERT_EQ(size, 300);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 300), src.substr(0, 300));
        // Confirming 200 leaves 1000 minus 200, which is 800 bytes held.
        out.setRepPos(200);
        out.setRepPos(100);  // an old receipt: nothing moves back
        EXPECT_EQ(out.repPos, 200);
        EXPECT_EQ(out.buffered(), 800);
        // A re-request for 100 asks for data below the confirmed position, which the half no
        // longer holds.
        out.setCurPos(100);
        EXPECT_EQ(out.position, c.afterStaleReRequest) << c.options;
        // Whatever is sent next carries the bytes of its position.
        ASSERT_TRUE(out.ChanOutToDev(buf, 100, text, false, pos, size));
        EXPECT_EQ(pos, c.afterStaleReRequest);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(size)),
                  src.substr(static_cast<size_t>(pos), static_cast<size_t>(size)));
        // A re-request past everything held skips ahead with nothing left to send.
        out.setCurPos(5000);
        EXPECT_EQ(out.repPos, 5000);
        EXPECT_EQ(out.buffered(), 0);
        // The program closes: the channel ends once nothing is left unconfirmed.
        prog.reset();
        // After the program has closed and nothing is left unconfirmed, the call still succeeds
        // but reports size -1, with closing set.
        ASSERT_TRUE(out.ChanOutToDev(buf, 100, text, false, pos, size));
        EXPECT_EQ(size, -1);
        EXPECT_TRUE(out.closing);
    }
}

// A raw peer sends the same pipe head twice; the engine accepts it once and answers both with the
// same stream id, and the fields of the head reach the callback.
TEST(PipeChannels, aRepeatedPipeHeadGetsTheSameChannelAndOpensNothingNew) {
    ManualClock clock;
    TempDir dir;
    TestEngine e(dir.path() + "/e", "E");
    BackToBackLine line;
    RawPeer peer{line.a()};
    e.attach(line.b());
    e.acceptPeer("A", false);  // the link channel took the peer's card
    int accepted = 0;
    std::shared_ptr<o_bChanPipe2> kept;
    e.onGetPipe = [&](const std::string& name, const std::string&, int32_t&, std::string&, int32_t&,
                      const std::shared_ptr<o_bChanPipe2>& pr, uint8_t prty, int32_t v2, int32_t v1) {
        ++accepted;
        EXPECT_EQ(name, "трубка");
        EXPECT_EQ(prty, 99);
        EXPECT_EQ(v1, 7);
        EXPECT_EQ(v2, 9);
        kept = pr;
        return true;
    };
    // The head carries priority 99, a back channel of 12, a length of 7 and a second value of 9;
    // the callback checks that length arrives as v1 and pipeValue2 as v2.
    o_strmHead head;
    head.kind = kStrmKindPipe;
    head.prty = 99;
    head.backChId = 12;
    head.length = 7;
    head.pipeValue2 = 9;
    head.name = "трубка";
    // kStrmHeadSize zero bytes, which writeStrmHead then fills in.
    std::string rec(kStrmHeadSize, '\0');
    ASSERT_TRUE(writeStrmHead(reinterpret_cast<uint8_t*>(rec.data()), head));
    // Sends the head, ticks 30 times, and returns the stream id from a position request at 0; it
    // returns -1 if no such request arrives.
    auto openOnce = [&] {
        o_blockHead h;
        h.sndType = snd_StrmHead;
        peer.send(h, rec);
        int id = -1;
        for (int i = 0; i < 30; ++i) {
            e.tick();
            clock.advanceMs(i == 0 ? 1100 : 10);
            for (auto& b : peer.receive())
                if (b.h.repType == rep_ReqPos && b.h.repPos == 0) id = b.h.repStrmID;
        }
        return id;
    };
    // An id of at least 10 is required, so an id of -1, meaning no reply, fails here.
    const int first = openOnce();
    ASSERT_GE(first, 10);
    // The repeated head must get the same id without another call to the callback.
    EXPECT_EQ(openOnce(), first);
    EXPECT_EQ(accepted, 1);
    ASSERT_TRUE(kept);
    // The outgoing half uses the peer's back channel 12; the incoming half uses the id the engine
    // assigned.
    EXPECT_EQ(kept->out()->number, 12);
    EXPECT_EQ(kept->in()->number, first);
    EXPECT_EQ(pipeRows(e), 2);
}

// With buffered reception and no-resends on B, and B's program not reading, A's side still
// empties; B drops data while the socket is full and keeps the start of the stream.
TEST(PipeChannels, bufferedReceptionForANoResendsProgramDropsWhileItsSocketIsFull) {
    EnginePair p(8192);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    PipeLink l(p);
    l.bufferedB = true;
    l.optionsB = kPipeNoResendsCom | kPipeNoResendsTcp;
    const size_t n = 4u << 20;
    l.progA.toSend = randomBytes(n, 13);
    // Set before open, so B's program reads nothing while A sends.
    l.progB.reads = false;
    ASSERT_TRUE(l.open());
    // B's program does not read, yet A's program gets everything off its hands.
    ASSERT_TRUE(l.run([&] { return l.progA.allWritten() && l.pairA->out()->buffered() == 0; }));
    ASSERT_TRUE(l.pairB && l.pairB->in());
    // Dropping is counted on B's incoming half, where the buffering happens.
    EXPECT_GT(l.pairB->in()->droppedBytes(), 0);
    l.progB.reads = true;
    l.run([] { return false; }, 300);
    const std::string& got = l.progB.got;
    const std::string& src = l.progA.toSend;
    ASSERT_GT(got.size(), 0u);
    // Some data was dropped, so fewer than n bytes arrive, but the first 4096 are the start of the
    // stream in order.
    EXPECT_LT(got.size(), n);
    // The first bytes B's program read are the start of the stream, in order.
    EXPECT_EQ(got.substr(0, 4096), src.substr(0, 4096));
}
