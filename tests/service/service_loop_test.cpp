// The worker loop's pace: an idle site sleeps until its next full step instead of waking every
// few milliseconds, and whatever needs it wakes it at once (a queued message, a connection), after
// which it keeps the short beat of a working link.
#include <gtest/gtest.h>

#include "common/data_tree.h"
#include "model/channel_config.h"
#include "model/channel_status.h"
#include "model/transport_objects.h"
#include "service/service_host.h"
#include "site_process.h"
#include "test_clock.h"
#include "site_sandbox.h"

namespace {

class ServiceLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        o_TrobLocal own;
        own.setName("ALPHA");
        own.ID = 1;
        own.time = 45000;
        std::string err;
        ASSERT_TRUE(own.saveLocal("", err)) << err;
        ASSERT_TRUE(writeSelfID(1, err)) << err;
        o_ioList channels;
        bool wasEmpty = false;
        ASSERT_TRUE(loadChannels(channelCfgFile(), channels, err, wasEmpty)) << err;
        port = SiteProcess::freePort();
        for (int i = 0; i < channels.count(); ++i)
            if (auto* c = dynamic_cast<o_chDescription*>(channels.item(i)); c && c->kind == chKind::tcp) c->portNo = port;
        ASSERT_TRUE(saveChannels(channelCfgFile(), channels, err)) << err;
        host = std::make_unique<Tsv144_mdmDialer>(set);
        host->startUp();
        host->buildChannels();
    }
    void TearDown() override {
        if (host) host->shutDown();
    }
    // Passes of the loop as run() makes them, the clock moving by what each wait allowed.
    void passes(int n) {
        for (int i = 0; i < n; ++i) {
            clock.advanceMs(static_cast<uint32_t>(std::max(host->waitMs(), 1)));
            set.wait(0);
            bool allIdle = false, restart = false, planned = false;
            host->serviceStep(allIdle, restart, planned);
            ASSERT_FALSE(restart);
        }
    }

    TestClock clock;
    SiteSandbox sandbox{{.logLevel = 12, .programDir = "bin", .mainLog = "test.log"}};
    pl_pollSet set;
    int port = 0;
    std::unique_ptr<Tsv144_mdmDialer> host;
};

TEST_F(ServiceLoopTest, AnIdleSiteSleepsUntilItsNextStepAndWakesForWork) {
    passes(400);
    // Nothing connected, nothing queued, nothing arrived for a while: no 10 ms beat.
    EXPECT_GT(host->waitMs(), 100);

    // A message queued by another program wakes the loop, and the full step it brings forward
    // comes within the short news interval.
    signalSendScan();
    EXPECT_GT(set.wait(2000), 0) << "the queued message did not wake the loop";
    EXPECT_LE(host->waitMs(), int(Tsv144_mdmDialer::kNewsFullStepMs) + 1);
    passes(300);
    EXPECT_GT(host->waitMs(), 100);

    // A site calling in wakes it, and the new link is served at the short beat.
    const int caller = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_GT(set.wait(2000), 0) << "the connection did not wake the loop";
    bool allIdle = false, restart = false, planned = false;
    host->serviceStep(allIdle, restart, planned);
    EXPECT_LE(host->waitMs(), 10);
    ::close(caller);
}

TEST_F(ServiceLoopTest, TrafficCountsCarryOnFromTheFileAndReachItAtAStepAndAtTheStop) {
    const auto today = [] {
        o_trafficDay file;
        std::string err;
        file.loadTraffic(err);
        DateTimeParts p;
        decodeDateTime(nowDateTime(), p);
        return file.count(p.year, p.month, p.day, trafficCounter::received);
    };
    // What the service counted before a restart.
    o_trafficDay before;
    std::string err;
    for (int i = 0; i < 5; ++i) before.countTraffic(trafficCounter::received);
    ASSERT_TRUE(before.saveTraffic(err)) << err;

    for (int i = 0; i < 3; ++i) host->delivery().count(trafficCounter::received);
    EXPECT_EQ(today(), 5) << "a count rewrote the counters file at once";
    passes(10);
    EXPECT_EQ(today(), 8);

    // Counted just before a stop: written on the way out.
    host->delivery().count(trafficCounter::received);
    host->shutDown();
    host.reset();
    EXPECT_EQ(today(), 9);
}

}  // namespace
