// Blocks that an incoming pipe channel refuses because its program cannot take them yet: the
// sender holds its whole buffer in one block, so no later block shows the gap, and the stream
// goes on only because the receiver asks for it again once its pipe can take data.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine_pair.h"
#include "link/local_pipe.h"
#include "link/pipe_channel.h"
#include "pipe_program.h"

namespace {

std::shared_ptr<o_OverPipe> listening(const std::string& dir, const std::string& name) {
    std::string err;
    std::shared_ptr<o_OverPipe> p(o_OverPipe::create(dir, name, err).release());
    EXPECT_TRUE(p) << err;
    return p;
}

std::unique_ptr<o_OverPipe> connected(const std::string& dir, const std::string& name) {
    std::string err;
    auto c = o_OverPipe::create(dir, name, err, 0, false, false);
    EXPECT_TRUE(c) << err;
    return c;
}

// A's program streams to B's program; B's side becomes ready only when the test says so, as
// the dispatcher marks an incoming call ready only once its handler took it.
struct LateAnswer {
    EnginePair& p;
    std::string dir;
    std::shared_ptr<o_OverPipe> srvA, srvB;
    std::shared_ptr<o_bChanPipe2> pairA, pairB;
    PipeProgram progA, progB;

    explicit LateAnswer(EnginePair& pair) : p(pair), dir(pair.root() + "/pp") {
        p.b().onGetPipe = [this](const std::string&, const std::string&, int32_t& maxBlock, std::string&, int32_t&,
                                 const std::shared_ptr<o_bChanPipe2>& pr, uint8_t, int32_t, int32_t) {
            srvB = listening(dir, "pB");
            progB.sock = connected(dir, "pB");
            srvB->pollClient();
            pr->setPipe(srvB);
            pairB = pr;
            maxBlock = 0;
            return srvB != nullptr;
        };
        srvA = listening(dir, "pA");
        progA.sock = connected(dir, "pA");
        srvA->pollClient();
    }
    bool open() {
        std::string err;
        if (!p.a().sendPipe(srvA, "pA", kPipeMaxBlock, err, pairA, 5, 0, 0, "chanA")) return false;
        pairA->setReady(monoNow());
        return true;
    }
    bool run(const std::function<bool()>& done, int maxSteps) {
        return p.runUntil(
            [&] {
                progA.pump();
                progB.pump();
                return done();
            },
            maxSteps, 10);
    }
    // The sender has sent all it holds and waits for receipts.
    bool senderHoldsNothingUnsent() const {
        const o_bChanOutPipe* out = pairA ? pairA->out() : nullptr;
        return out && out->buffered() > 0 && out->position == out->repPos + out->buffered();
    }
};

struct RefusalCase {
    const char* name;
    bool notReady;    // B's channel is not ready yet (the handler has not taken the call)
    bool notReading;  // B's program does not read, so the pipe's previous write never completes
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PipeRefusal : public ::testing::TestWithParam<RefusalCase> {};

}  // namespace

TEST_P(PipeRefusal, theStreamGoesOnOnceThePipeCanTakeDataAlthoughTheSenderSentAllItHeld) {
    const RefusalCase& c = GetParam();
    EnginePair p;  // blocks larger than a pipe channel's buffer: one block carries all it holds
    BackToBackLine line;
    p.connect(line.a(), line.b());
    LateAnswer l(p);
    const size_t n = 4u << 20;  // more than the sockets between engine and program hold
    l.progA.toSend = randomBytes(n, 21);
    l.progB.reads = !c.notReading;
    ASSERT_TRUE(l.open());
    ASSERT_TRUE(l.run([&] { return l.pairB != nullptr; }, 1000));
    if (!c.notReady) l.pairB->setReady(monoNow());

    // Everything the sender holds was refused; it waits, and nothing more crosses the line.
    ASSERT_TRUE(l.run([&] { return p.b().countRep(rep_erPipeOver) >= 1 && l.senderHoldsNothingUnsent(); }, 5000));
    l.run([] { return false; }, 300);
    ASSERT_TRUE(l.senderHoldsNothingUnsent());
    const size_t before = l.progB.got.size();
    EXPECT_LT(before, n);

    // The program becomes able to take data: the receiver asks for the rest, and all of it comes.
    if (c.notReady) l.pairB->setReady(monoNow());
    l.progB.reads = true;
    ASSERT_TRUE(l.run([&] { return l.progB.got.size() >= n; }, 100000))
        << "got " << l.progB.got.size() << " of " << n << " (before: " << before << ")";
    EXPECT_TRUE(l.progB.got == l.progA.toSend);
    EXPECT_GE(p.b().countRep(rep_ReqPos), 1u);
}

INSTANTIATE_TEST_SUITE_P(Refusals, PipeRefusal,
                         ::testing::Values(RefusalCase{"beforeTheHandlerTookTheCall", true, false},
                                           RefusalCase{"whileTheProgramDoesNotRead", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });
