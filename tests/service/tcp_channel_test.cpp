// TCP link channels on 127.0.0.1: two sites call, identify each other and let files flow; the
// identification limits; the trust settings that refuse strangers.
#include <gtest/gtest.h>

#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "engine_pair.h"
#include "link_sites.h"
#include "platform/tcp.h"

namespace {

class TcpChannelTest : public ::testing::Test {
protected:
    std::string logText() const { return sandbox.logText(); }
    bool logHas(const std::string& text) const { return logText().find(text) != std::string::npos; }
    bool run(const std::vector<LinkSite*>& sites, const std::function<bool()>& done, int passes = 4000,
             uint32_t stepMs = 10) {
        return runSites(clock, set, sites, done, passes, stepMs);
    }

    // The site-wide streaming setting, and optionally one for a remote object, in the site's ini.
    static void setStreaming(LinkSite& s, const char* siteWide, const char* object = nullptr,
                             const char* value = nullptr) {
        s.use();
        IniFile ini(programIniPath());
        ini.load();
        ini.writeValue("common", "tcpStreaming", siteWide);
        if (object) ini.writeValue("tcpStreaming", object, value);
        ini.save();
    }

    TestClock clock;
    SiteSandbox sandbox{{.logLevel = 12, .programDir = "bin", .mainLog = "test.log"}};
    pl_pollSet set;
};

bool identified(o_mdmAny* c) { return c && c->phase() == IdentPhase::confirmed && c->sendUnblocked; }

}  // namespace

TEST_F(TcpChannelTest, TwoSitesIdentifyEachOtherUnblockSendingAndCarryAFile) {
    LinkSite b(sandbox.path(), "BETA", 2, set);
    ASSERT_TRUE(b.start());
    LinkSite a(sandbox.path(), "ALPHA", 1, set);
    a.addObject("Beta", 3, b.address());  // B's own card says "BETA": the same object
    ASSERT_TRUE(a.start());
    a.services.callIndex = a.list.indexOfNameCI("Beta");
    ASSERT_GE(a.services.callIndex, 0);

    ASSERT_TRUE(run({&a, &b}, [&] { return identified(a.client()) && identified(b.served()); }));
    EXPECT_EQ(a.client()->peerName, "BETA");
    EXPECT_EQ(b.served()->peerName, "ALPHA");
    EXPECT_TRUE(a.client()->confirmSent);
    EXPECT_TRUE(b.served()->confirmSent);
    // B met ALPHA first: a new object with an even ID beside its own 2, its card stored as the
    // direct record, and the workstation told to reload.
    const int alpha = b.list.indexOfNameCI("ALPHA");
    ASSERT_GE(alpha, 0);
    const int32_t alphaID = b.list.at(alpha)->ID;
    EXPECT_EQ(alphaID % 2, 0);
    EXPECT_NE(alphaID, 2);
    b.use();
    EXPECT_TRUE(fileExists(trobInfoFile(alphaID, recKind::direct)));
    EXPECT_TRUE(checkReconfigure());
    EXPECT_EQ(b.list.at(alpha)->ipAddrSeen, "127.0.0.1");
    a.use();
    EXPECT_TRUE(fileExists(trobInfoFile(3, recKind::direct)));
    EXPECT_EQ(a.list.count(), 1);  // no second object for "BETA"
    EXPECT_TRUE(logHas("Подключение к новому объекту ALPHA, присвоен ИД=" + std::to_string(alphaID)));
    EXPECT_TRUE(logHas("разблокирована отправка файлов"));

    // Files flow once sending is unblocked.
    const std::string file = makeDataFile(sandbox.path() + "/out", "1msg.msh", 20000, 3);
    a.services.toSend.push_back(file);
    ASSERT_TRUE(run({&a, &b}, [&] { return !b.services.received.empty(); }));
    EXPECT_EQ(b.services.received[0].name, "1msg.msh");
    EXPECT_TRUE(sameFileContent(file, b.services.received[0].dataPath));

    // The status file shows the peer.
    o_chStatRec rec;
    std::vector<o_chStat> rows;
    std::string err;
    a.use();
    ASSERT_TRUE(readStatus(1, false, rec, rows, err)) << err;
    EXPECT_EQ(rec.peerName, "BETA");
    EXPECT_EQ(rec.chType, chTCP);

    // With nothing left to do the connection ends after the free-wait ticks.
    ASSERT_TRUE(run({&a, &b}, [&] { return logHas("нечего отправлять/принимать, конец связи"); }, 6000));
}

TEST_F(TcpChannelTest, NoCardForNineTriesEndsTheConnection) {
    // B's engine takes our cards but never sends one of its own.
    LinkSite b(sandbox.path(), "BETA", 2, set);
    std::vector<std::shared_ptr<o_devTCP>> held;
    std::string err;
    b.use();
    ASSERT_TRUE(b.module.startTCP(nullptr, "c", "BETA", nullptr,
                                  [&](const std::shared_ptr<o_devTCP>& d) { held.push_back(d); }, 0, "in",
                                  inpTmpDir(), inpDir(), 64000, err));
    LinkSite a(sandbox.path(), "ALPHA", 1, set);
    a.addObject("BETA", 3, b.address());
    ASSERT_TRUE(a.start());
    a.services.callIndex = 0;
    auto stepB = [&] {
        b.use();
        b.module.stepIfDue();
    };
    ASSERT_TRUE(runSites(clock, set, {&a}, [&] {
        stepB();
        return logHas("Нет визитной карточки, соединение завершается");
    }, 20000, 50));
    EXPECT_TRUE(logHas("Запрос визитной карточки, попытка 9"));
    EXPECT_FALSE(logHas("Запрос визитной карточки, попытка 10"));
}

TEST_F(TcpChannelTest, TcpIdentificationEndsAfter120Seconds) {
    // A peer that accepts the connection and then says nothing: our card never completes.
    pl_tcpServer silent(set);
    int e = 0;
    ASSERT_TRUE(silent.open(0, e, "127.0.0.1"));
    std::vector<std::shared_ptr<pl_tcpConn>> held;
    silent.onClientConnect = [&](const std::shared_ptr<pl_tcpConn>& c) { held.push_back(c); };
    LinkSite a(sandbox.path(), "ALPHA", 1, set);
    a.addObject("BETA", 3, "127.0.0.1:" + std::to_string(silent.port()));
    ASSERT_TRUE(a.start());
    a.services.callIndex = 0;
    ASSERT_TRUE(run({&a}, [&] { return a.client()->phase() == IdentPhase::cardOut; }));
    const MonoTime start = a.client()->identStart;
    ASSERT_TRUE(run({&a}, [&] { return logHas("Тайм-аут установления соединения"); }, 4000, 100));
    EXPECT_GT(monoNow() - start, 120 * kOneSecond);
    EXPECT_LT(monoNow() - start, 122 * kOneSecond);
    EXPECT_LT(a.client()->cardCount, 9);
}

// Anybody can open a connection to us: one that never sends a card holds its place 30 s only.
TEST_F(TcpChannelTest, AnAcceptedConnectionHas30SecondsToBeIdentified) {
    LinkSite b(sandbox.path(), "BETA", 2, set);
    ASSERT_TRUE(b.start());
    auto idle = pl_tcpConn::create(set);
    ASSERT_TRUE(idle->open("127.0.0.1", b.module.serverPort()));
    ASSERT_TRUE(run({&b}, [&] { return b.served() && b.served()->phase() == IdentPhase::cardOut; }));
    const MonoTime start = b.served()->identStart;
    ASSERT_TRUE(run({&b}, [&] { return logHas("Тайм-аут установления соединения"); }, 4000, 100));
    EXPECT_GT(monoNow() - start, 30 * kOneSecond);
    EXPECT_LT(monoNow() - start, 32 * kOneSecond);
}

TEST_F(TcpChannelTest, StrangersAreRefusedByTheTrustSettingsAndGetNothing) {
    struct Case {
        const char* caller;        // the name the calling site claims
        bool refuseUnknown, checkAddress;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"ALPHA", false, true, "Отвергнута визитка объекта ALPHA с адреса 127.0.0.1"},
        {"GAMMA", true, false, "Отвергнута визитка объекта GAMMA, которого нет в списке объектов"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller);
        const std::string root = sandbox.path() + "/r" + std::to_string(++round);
        LinkSite b(root, "BETA", 2, set);
        // B knows ALPHA at another address and holds a file for it.
        b.addObject("ALPHA", 5, "10.1.2.3:14459");
        b.ctx.settings.refuseUnknownObjects = c.refuseUnknown;
        b.ctx.settings.checkTcpAddress = c.checkAddress;
        ASSERT_TRUE(b.start());
        b.services.toSend.push_back(makeDataFile(root + "/out", "1secret.msh", 1000, 5));
        LinkSite a(root, c.caller, 1, set);
        a.addObject("BETA", 3, b.address());
        ASSERT_TRUE(a.start());
        a.services.callIndex = 0;
        ASSERT_TRUE(run({&a, &b}, [&] { return logHas(c.logLine); }));
        ASSERT_TRUE(run({&a, &b}, [&] { return b.channels.count() == 1 || !b.served() || b.served()->terminated; }));
        EXPECT_TRUE(b.services.sendNextPeers.empty());
        EXPECT_EQ(b.services.toSend.size(), 1u);
        EXPECT_TRUE(a.services.received.empty());
        b.use();
        // The card went to the input error folder; ALPHA's record was not replaced.
        EXPECT_FALSE(std::filesystem::is_empty(inpErrDir()));
        EXPECT_FALSE(fileExists(trobInfoFile(5, recKind::direct)));
        EXPECT_EQ(b.list.count(), 1);
    }
}

// Streaming set per remote object: each side streams to the other as its own ini file says for
// that object, once the card named it; a file crosses between the two modes.
TEST_F(TcpChannelTest, StreamingFollowsTheRemoteObjectOnceItsCardIsKnown) {
    LinkSite b(sandbox.path(), "BETA", 2, set);
    setStreaming(b, "no", "alpha", "yes");
    ASSERT_TRUE(b.start());
    LinkSite a(sandbox.path(), "ALPHA", 1, set);
    setStreaming(a, "yes", "Beta", "no");
    a.addObject("Beta", 3, b.address());
    ASSERT_TRUE(a.start());
    a.services.callIndex = a.list.indexOfNameCI("Beta");
    ASSERT_TRUE(run({&a, &b}, [&] { return identified(a.client()) && identified(b.served()); }));
    auto streams = [](o_mdmAny* c) { return static_cast<o_devTCP*>(c->device())->streaming(); };
    EXPECT_FALSE(streams(a.client()));
    EXPECT_TRUE(streams(b.served()));
    EXPECT_TRUE(logHas("ТСР: потоковый режим включен для ALPHA"));
    EXPECT_TRUE(logHas("ТСР: потоковый режим выключен для Beta"));

    const std::string toB = makeDataFile(sandbox.path() + "/out", "1msg.msh", 300000, 4);
    const std::string toA = makeDataFile(sandbox.path() + "/out", "2msg.msh", 300000, 5);
    a.services.toSend.push_back(toB);
    b.services.toSend.push_back(toA);
    ASSERT_TRUE(run({&a, &b}, [&] { return !b.services.received.empty() && !a.services.received.empty(); }));
    EXPECT_TRUE(sameFileContent(toB, b.services.received[0].dataPath));
    EXPECT_TRUE(sameFileContent(toA, a.services.received[0].dataPath));
}

TEST_F(TcpChannelTest, ASecondLinkOfAnIdentifiedSiteIsRefusedByItsCardAndTheFirstGoesOn) {
    LinkSite b(sandbox.path(), "BETA", 2, set);
    ASSERT_TRUE(b.start());
    // The same site twice behind one address: its second program calls while the first is linked.
    LinkSite a(sandbox.path(), "ALPHA", 1, set), again(sandbox.path() + "/again", "ALPHA", 1, set);
    for (LinkSite* s : {&a, &again}) {
        s->own->id2 = 7;
        s->addObject("Beta", 3, b.address());
        ASSERT_TRUE(s->start());
        s->services.callIndex = s->list.indexOfNameCI("Beta");
    }
    again.services.callIndex = -1;
    ASSERT_TRUE(run({&a, &b, &again}, [&] { return identified(a.client()) && identified(b.served()); }));
    again.services.callIndex = again.list.indexOfNameCI("Beta");
    ASSERT_TRUE(run({&a, &b, &again}, [&] { return logHas("объект ALPHA уже подключен"); }));
    EXPECT_TRUE(logHas("Отвергнута визитка объекта ALPHA с адреса 127.0.0.1: объект уже подключен через "));
    EXPECT_TRUE(identified(a.client()));
    EXPECT_TRUE(identified(b.served()));
}

// A paced link acts on what happens on it without waiting for the service's full step: the next
// queued file follows the end of the last one, and an answer queued when a file is taken (as a
// receipt for a message is) goes back, while only the small and the TCP steps run.
TEST_F(TcpChannelTest, APacedLinkSendsTheNextFileAndTheAnswersBetweenFullSteps) {
    LinkSite b(sandbox.path(), "BETA", 2, set);
    ASSERT_TRUE(b.start());
    LinkSite a(sandbox.path(), "ALPHA", 1, set);
    a.addObject("BETA", 3, b.address());
    ASSERT_TRUE(a.start());
    a.services.callIndex = 0;
    ASSERT_TRUE(run({&a, &b}, [&] { return identified(a.client()) && identified(b.served()); }));
    ASSERT_FALSE(static_cast<o_devTCP*>(a.client()->device())->streaming());

    const std::string out = sandbox.path() + "/out";
    std::vector<std::string> files, answers;
    for (int i = 1; i <= 3; ++i) files.push_back(makeDataFile(out, std::to_string(i) + "msg.msh", 4096, i));
    a.services.toSend = files;
    b.services.onReceived = [&](const o_receivedStream&) {
        const int n = static_cast<int>(answers.size()) + 1;
        answers.push_back(makeDataFile(out, "5kw" + std::to_string(n) + ".msh", 300, 10 + n));
        b.services.toSend.push_back(answers.back());
    };
    a.step();  // the one full step: the first file is offered
    ASSERT_TRUE(runAsService(clock, set, {&a, &b}, [&] {
        return b.services.received.size() == files.size() && a.services.received.size() == files.size();
    }, 0));
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(sameFileContent(files[i], b.services.received[i].dataPath)) << i;
        EXPECT_TRUE(sameFileContent(answers[i], a.services.received[i].dataPath)) << i;
    }
}

// What the other side waits for goes back as soon as it comes: on a paced link only data waits for
// the TCP step (25 ms at the default pacing), a streaming one sends it at once. A small message
// reaches the other site within the case's bound of being offered, and messages with a receipt
// each way for every one of them flow at 20 a second or more. Measured on the test clock, which
// moves only between passes.
TEST_F(TcpChannelTest, SmallMessagesFlowAtTheRateOfTheLinksSteps) {
    struct Case {
        bool streaming;
        uint32_t firstMs, perMessageMs;
    };
    for (const Case& c : {Case{false, 60, 50}, Case{true, 20, 50}}) {
        SCOPED_TRACE(c.streaming ? "streaming" : "paced");
        const std::string dir = sandbox.path() + (c.streaming ? "/streaming" : "/paced");
        LinkSite b(dir, "BETA", 2, set);
        setStreaming(b, c.streaming ? "yes" : "no");
        ASSERT_TRUE(b.start());
        LinkSite a(dir, "ALPHA", 1, set);
        setStreaming(a, c.streaming ? "yes" : "no");
        a.addObject("BETA", 3, b.address());
        ASSERT_TRUE(a.start());
        a.services.callIndex = 0;
        ASSERT_TRUE(run({&a, &b}, [&] { return identified(a.client()) && identified(b.served()); }));
        ASSERT_EQ(static_cast<o_devTCP*>(a.client()->device())->streaming(), c.streaming);
        // The link settles: the hold-back after recent traffic does not help the figures below.
        clock.advanceMs(2000);
        runAsService(clock, set, {&a, &b}, [] { return false; }, 0, 50);

        const std::string out = dir + "/out";
        constexpr int kMessages = 10;
        std::vector<std::string> files, answers;
        for (int i = 1; i <= kMessages; ++i)
            files.push_back(makeDataFile(out, std::to_string(i) + "msg.msh", 4096, i));
        a.services.toSend = files;
        std::vector<uint32_t> receivedAt;
        b.services.onReceived = [&](const o_receivedStream&) {
            receivedAt.push_back(clock.ms);
            const int n = static_cast<int>(answers.size()) + 1;
            answers.push_back(makeDataFile(out, "5kw" + std::to_string(n) + ".msh", 300, 10 + n));
            b.services.toSend.push_back(answers.back());
        };
        const uint32_t start = clock.ms;
        a.step();  // the one full step: the first file is offered
        ASSERT_TRUE(runAsService(clock, set, {&a, &b}, [&] {
            return b.services.received.size() == files.size() && a.services.received.size() == files.size();
        }, 0, 4000));
        const uint32_t took = clock.ms - start;
        ASSERT_FALSE(receivedAt.empty());
        EXPECT_LE(receivedAt.front() - start, c.firstMs);
        EXPECT_LE(took, kMessages * c.perMessageMs) << "ms for " << kMessages << " messages and their receipts";
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_TRUE(sameFileContent(files[i], b.services.received[i].dataPath)) << i;
            EXPECT_TRUE(sameFileContent(answers[i], a.services.received[i].dataPath)) << i;
        }
    }
}

// A card taken is confirmed at once: the confirmation does not wait out the pause between two
// tries of our own card (a second), on either side of the connection.
TEST_F(TcpChannelTest, ACardTakenIsConfirmedWithoutWaitingOutThePauseBetweenCardTries) {
    LinkSite b(sandbox.path(), "BETA", 2, set);
    ASSERT_TRUE(b.start());
    LinkSite a(sandbox.path(), "ALPHA", 1, set);
    a.addObject("BETA", 3, b.address());
    ASSERT_TRUE(a.start());
    a.services.callIndex = 0;
    MonoTime confirmedA = 0, confirmedB = 0;
    auto note = [](o_mdmAny* c, MonoTime& at) {
        if (at == 0 && c && c->confirmSent) at = monoNow();
    };
    ASSERT_TRUE(runAsService(clock, set, {&a, &b}, [&] {
        note(a.client(), confirmedA);
        note(b.served(), confirmedB);
        return confirmedA > 0 && confirmedB > 0;
    }, 300));
    const struct {
        const char* side;
        MonoTime cardTaken, confirmed;
    } sides[] = {{"caller", a.client()->cardReceived, confirmedA}, {"called", b.served()->cardReceived, confirmedB}};
    for (const auto& s : sides) {
        SCOPED_TRACE(s.side);
        ASSERT_GT(s.cardTaken, 0);
        // Within one full step of the service, never the rest of the second.
        EXPECT_LE(s.confirmed - s.cardTaken, 0.31 * kOneSecond);
    }
}
