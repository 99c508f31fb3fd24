// A remote side that never identifies itself: a client speaking the block protocol on a line of
// the site without ever sending a business card offers a message, a transit message and a
// receipt. Nothing of it may be filed, relayed or applied, neither while it is connected nor
// by the recovery sweep after it has gone.
#include <gtest/gtest.h>

#include "delivery_sites.h"
#include "engine_pair.h"
#include "test_clock.h"

namespace {

// A link channel over a test line, as a cable channel would be.
class LineChannel : public o_mdmAny {
public:
    LineChannel(o_linkContext& ctx, std::shared_ptr<TestEngine> e) : o_mdmAny(9, ctx, chDirectCOM) {
        dev = std::move(e);
        connectEvents();
    }
    bool openDevice() override { return true; }
    std::string addressOf(o_TrobLocal&) override { return {}; }
    std::string addressWord(bool) override { return "линия"; }
};

std::string messageBytes(o_msh& m, const std::string& dir) {
    std::string err, bytes;
    const std::string path = joinPath(dir, "m.msh");
    EXPECT_TRUE(writeMessageFile(m, path, {}, err)) << err;
    EXPECT_TRUE(readWholeFile(path, bytes));
    ::unlink(path.c_str());
    return bytes;
}

}  // namespace

TEST(UntrustedPeer, AClientWithoutACardFilesRelaysAndAcknowledgesNothingEvenAfterTheSweep) {
    TestClock clock;
    SiteSandbox sandbox{{.logLevel = 12, .programDir = "bin", .mainLog = "test.log"}};
    pl_pollSet set;
    DeliverySite s{sandbox.path(), "ALPHA", 1, set};
    s.site.addObject("Beta", 3, "127.0.0.1:1");
    s.site.addObject("Gamma", 5, "127.0.0.1:2");
    s.site.loadList();
    auto engine = std::make_shared<TestEngine>(sandbox.path() + "/line", "L", 64512);
    s.site.ctx.inputDir = engine->inputDir();
    LineChannel ch(s.site.ctx, engine);
    BackToBackLine line;
    RawPeer client{line.a()};
    engine->attach(line.b());

    // What this site sent to Beta, still waiting for its receipt.
    o_msh sent;
    const std::string sentPath = sentToBeta(sent);
    std::string before, after;
    ASSERT_TRUE(readWholeFile(sentPath, before));
    auto message = [&](const std::string& to) {
        o_msh m;
        m.setName("подделка");
        m.sourObj = "Beta";
        m.destObj = to;
        m.urgency = 4;
        m.tmSend = nowDateTime();
        m.regNo = 7;
        return messageBytes(m, sandbox.path());
    };
    const struct {
        const char* name;
        std::string bytes;
    } offers[] = {
        {"44forged.msh", message("ALPHA")},
        {"44transit.msh", message("Gamma")},
        {"42kw44sent.msh", messageBytes(*makeReceipt(sent, 4, {}, "Beta"), sandbox.path())},
    };

    auto run = [&](int rounds) {
        std::vector<RawPeer::Block> got;
        for (int i = 0; i < rounds; ++i) {
            bool restart = false;
            ch.tick(restart);
            clock.advanceMs(i == 0 ? 1100 : 50);
            for (auto& b : client.receive()) got.push_back(b);
        }
        return got;
    };
    o_blockHead head;
    head.sndType = snd_StrmHead;
    // The head of a card that never follows.
    client.send(head, RawPeer::fileHead("-", 500));
    run(10);
    for (const auto& o : offers) {
        uint8_t id = 0;
        // More often than any count of refusals could let through.
        for (int attempt = 0; attempt < 12 && !id; ++attempt) {
            client.send(head, RawPeer::fileHead(o.name, static_cast<int32_t>(o.bytes.size())));
            for (auto& b : run(10))
                if (b.h.sndType == snd_extRepInfo && b.h.repType == rep_ReqPos && b.h.repStrmID >= 10) id = b.h.repStrmID;
        }
        EXPECT_EQ(id, 0) << o.name;
        if (!id) continue;
        o_blockHead data;
        data.sndType = snd_StrmEnd;
        data.sndStrmID = id;
        client.send(data, o.bytes);
        run(10);
    }
    ch.endConnect("проверка");
    s.delivery.recoverInput();

    EXPECT_TRUE(s.files(s.ownFolder()).empty());
    EXPECT_TRUE(s.files(msgDir(5)).empty());
    EXPECT_TRUE(s.files(msgDir(3)).empty());
    ASSERT_TRUE(readWholeFile(sentPath, after));
    EXPECT_EQ(after, before);
    EXPECT_FALSE(checkNewMessage(false));
}
