// Two socket modules joined over loopback TCP: files in both directions at once, one remote
// address served up to its limit (accept side, client side and the step's check), settings,
// connection caps, and the bounds of TLS handshakes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ini_file.h"
#include "common/file_helpers.h"
#include "common/diag_log.h"
#include "common/data_tree.h"
#include "devices/tcp_module.h"
#include "devices/tls_settings.h"
#include "platform/tls.h"
#include "engine_pair.h"
#include "site_sandbox.h"
#include "test_clock.h"

namespace {

// One site: a module with its folders; server devices are kept as the service host keeps them.
struct Site {
    Site(pl_pollSet& set, const std::string& root, const std::string& tag) : module(set) {
        std::string err;
        ok = module.startTCP(
            nullptr, tag + "_cl", tag + "-id",
            [this](const std::shared_ptr<o_devTCP>& d) { gone.push_back(d); },
            [this](const std::shared_ptr<o_devTCP>& d) { servers.push_back(d); }, 0, tag + "_srv",
            root + "/" + tag + "/inTemp", root + "/" + tag + "/inp", 0, err);
        client = module.clientDevice(0);
    }
    TDM_dTCP module;
    bool ok = false;
    std::shared_ptr<o_devTCPClient> client;
    std::vector<std::shared_ptr<o_devTCP>> servers, gone;
};

class TcpModuleTest : public ::testing::Test {
  protected:
    std::string logText() const { return sandbox.logText(); }
    // The worker loop: wait on the sockets, then every module's step when it is due.
    bool run(const std::function<bool()>& done, int seconds = 10) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            set.wait(10);
            for (auto* m : modules) m->stepIfDue();
        }
        return done();
    }
    std::string addressOf(Site& s) { return "127.0.0.1:" + std::to_string(s.module.serverPort()); }

    SiteSandbox sandbox{{.logLevel = 14, .programDir = "Soft/Bin", .mainLog = "test.log"}};
    pl_pollSet set;
    std::vector<TDM_dTCP*> modules;
};

// Exchanges business cards so that both engines take user files.
void exchangeCards(o_blockDev2& a, o_blockDev2& b) {
    std::string err;
    for (o_blockDev2* e : {&a, &b}) {
        e->setStreamChannelsAllowed(true);
        e->sendStream("-", "", std::make_shared<const std::string>("card of " + e->name()), err,
                      "-", 0);
    }
}

// What the link channels do once each card checks out.
void acceptPeers(o_blockDev2& a, o_blockDev2& b) {
    a.acceptPeer(b.name(), false);
    b.acceptPeer(a.name(), false);
}

}  // namespace

TEST_F(TcpModuleTest, TwoSitesExchangeFilesInBothDirectionsAtOnceByteForByte) {
    Site a(set, sandbox.path(), "A"), b(set, sandbox.path(), "B");
    ASSERT_TRUE(a.ok && b.ok);
    modules = {&a.module, &b.module};
    std::string err;
    ASSERT_TRUE(a.client->connect(addressOf(b), err)) << err;
    EXPECT_EQ(a.client->connState(), cst_connecting);
    ASSERT_TRUE(
        run([&] { return a.client->connState() == cst_connected && b.servers.size() == 1; }));
    o_devTCP& srv = *b.servers[0];
    EXPECT_TRUE(srv.serverSide());
    EXPECT_EQ(srv.name(), "B_srv127.0.0.1");
    EXPECT_EQ(srv.connState(), cst_connected);

    exchangeCards(*a.client, srv);
    ASSERT_TRUE(run([&] { return a.client->cardReceived() && srv.cardReceived(); }));
    acceptPeers(*a.client, srv);
    std::vector<std::string> recvA, recvB;
    // The cards (service streams, names beginning with "-") may still be finishing: only user
    // files count here.
    a.client->onRecvDone = [&](const std::string& p) {
        if (fileNameOf(p)[0] != '-') recvA.push_back(p);
    };
    srv.onRecvDone = [&](const std::string& p) {
        if (fileNameOf(p)[0] != '-') recvB.push_back(p);
    };

    const std::string fromA = makeDataFile(sandbox.path() + "/out", "a_to_b.bin", 3000000, 11);
    const std::string fromB = makeDataFile(sandbox.path() + "/out", "b_to_a.bin", 2500000, 12);
    ASSERT_TRUE(a.client->sendStream("k1", "", nullptr, err, fromA, 3)) << err;
    ASSERT_TRUE(srv.sendStream("k2", "", nullptr, err, fromB, 3)) << err;
    ASSERT_TRUE(run([&] { return recvA.size() == 1 && recvB.size() == 1; }, 60));
    EXPECT_TRUE(sameFileContent(fromA, recvB[0]));
    EXPECT_TRUE(sameFileContent(fromB, recvA[0]));
    EXPECT_EQ(fileNameOf(recvB[0]), "a_to_b.bin");

    // The client leaves: the server device hangs up, is reported gone and leaves the list.
    a.client->hangUp("test over");
    EXPECT_EQ(a.client->connState(), cst_free);
    ASSERT_TRUE(run([&] { return b.gone.size() == 1 && b.module.serverDevices().empty(); }));
    EXPECT_EQ(b.gone[0].get(), &srv);
    EXPECT_NE(logText().find("ТСР-сервер: отключился клиент 127.0.0.1:"), std::string::npos);
}

TEST_F(TcpModuleTest, ConnectionsFromOneAddressAreServedUpToTheLimitAndTheFirstGoesOn) {
    iniWriteInt("", "common", "TCPConnectionsPerAddress", 2);
    Site a(set, sandbox.path(), "A"), b(set, sandbox.path(), "B");
    modules = {&a.module, &b.module};
    std::string err;
    ASSERT_TRUE(a.client->connect(addressOf(b), err));
    ASSERT_TRUE(
        run([&] { return a.client->connState() == cst_connected && b.servers.size() == 1; }));

    // Another site behind the same address is served beside the first.
    auto neighbour = pl_tcpConn::create(set);
    ASSERT_TRUE(neighbour->open("127.0.0.1", b.module.serverPort()));
    ASSERT_TRUE(run([&] { return b.servers.size() == 2; }));
    EXPECT_EQ(b.module.connectionsWith("127.0.0.1"), 2);

    // A third is over the limit: it is closed at once.
    auto intruder = pl_tcpConn::create(set);
    int intruderEnds = 0;
    intruder->onDisconnect = [&] { ++intruderEnds; };
    ASSERT_TRUE(intruder->open("127.0.0.1", b.module.serverPort()));
    ASSERT_TRUE(run([&] { return intruderEnds == 1; }));
    EXPECT_EQ(b.servers.size(), 2u);
    EXPECT_EQ(b.module.serverDevices().size(), 2u);
    EXPECT_EQ(a.client->connState(), cst_connected);
    EXPECT_TRUE(b.servers[0]->socketConnected());
    EXPECT_TRUE(b.servers[1]->socketConnected());
    EXPECT_NE(logText().find("ТСР-сервер: этот адрес уже обслуживается: 127.0.0.1:"),
              std::string::npos);
    EXPECT_NE(logText().find(": B_srv127.0.0.1"), std::string::npos);

    // A's own server takes a site at the address A's client talks to, up to the same limit.
    auto viaClient = pl_tcpConn::create(set), overClient = pl_tcpConn::create(set);
    int overEnds = 0;
    overClient->onDisconnect = [&] { ++overEnds; };
    ASSERT_TRUE(viaClient->open("127.0.0.1", a.module.serverPort()));
    ASSERT_TRUE(run([&] { return a.servers.size() == 1; }));
    ASSERT_TRUE(overClient->open("127.0.0.1", a.module.serverPort()));
    ASSERT_TRUE(run([&] { return overEnds == 1; }));
    EXPECT_EQ(a.servers.size(), 1u);
    EXPECT_NE(logText().find("ТСР-сервер: этот адрес уже обслуживается: 127.0.0.1:"), std::string::npos);
}

TEST_F(TcpModuleTest, AtTheLimitAClientRefusesAnAddressTheServerServesAndTheStepClosesOneThatSlipsThrough) {
    iniWriteInt("", "common", "TCPConnectionsPerAddress", 1);
    Site a(set, sandbox.path(), "A"), b(set, sandbox.path(), "B");
    modules = {&a.module, &b.module};
    std::string err;
    ASSERT_TRUE(a.client->connect(addressOf(b), err));
    ASSERT_TRUE(
        run([&] { return b.servers.size() == 1 && b.servers[0]->connState() == cst_connected; }));

    // B serves 127.0.0.1 now: B's client may not call it.
    EXPECT_FALSE(b.client->connect("127.0.0.1:" + std::to_string(a.module.serverPort()), err));
    EXPECT_EQ(err, "этот адрес уже обслуживается ТСР-сервером: 127.0.0.1:" +
                       std::to_string(a.module.serverPort()));
    EXPECT_EQ(b.client->connState(), cst_free);

    // Another spelling of the same address passes that test; the step's check finds it.
    pl_tcpServer silent(set);
    int e = 0;
    ASSERT_TRUE(silent.open(0, e, "127.0.0.1"));
    std::vector<std::shared_ptr<pl_tcpConn>> held;
    silent.onClientConnect = [&](const std::shared_ptr<pl_tcpConn>& c) { held.push_back(c); };
    ASSERT_TRUE(b.client->connect("127.1:" + std::to_string(silent.port()), err)) << err;
    ASSERT_TRUE(run([&] { return !held.empty() && !b.module.clientSocket(0)->active(); }));
    EXPECT_NE(b.client->connState(), cst_connected);
    EXPECT_NE(logText().find("ТСР-клиент1: этот адрес уже обслуживается ТСР-сервером: 127.0.0.1"),
              std::string::npos);
    EXPECT_TRUE(b.servers[0]->socketConnected());
}

TEST_F(TcpModuleTest, SettingsKeepTheirRangesAndAreWrittenBack) {
    pl_pollSet s;
    TDM_dTCP m(s);
    struct Case {
        int32_t given, blockCount;
    };
    for (auto [given, expect] : std::vector<Case>{{0, 6}, {3, 3}, {-5, 3}, {12, 9}, {1, 1}}) {
        m.setBlockCount(given);
        EXPECT_EQ(m.tcpblockCount(), expect) << given;
    }
    for (auto [given, expect] : std::vector<Case>{{0, 2}, {150, 100}, {7, 7}}) {
        m.setInterval(given);
        EXPECT_EQ(m.tcpinterval(), expect) << given;
    }
    EXPECT_EQ(iniReadInt("", "common", "tcpblockCount", true, 0), 1);
    EXPECT_EQ(iniReadInt("", "common", "tcpinterval", true, 0), 7);
    EXPECT_NE(logText().find("ТСР: blockCount: 9"), std::string::npos);
    EXPECT_NE(logText().find("ТСР: interval: 100"), std::string::npos);

    // A new module starts from the written values.
    TDM_dTCP again(s);
    std::string err;
    ASSERT_TRUE(again.startTCP(nullptr, "c", "id", nullptr, nullptr, 0, "s", sandbox.path() + "/t",
                               sandbox.path() + "/i", 0, err));
    EXPECT_EQ(again.tcpblockCount(), 1);
    EXPECT_EQ(again.tcpinterval(), 7);
    EXPECT_NE(logText().find("Версия Windows: "), std::string::npos);
}

TEST_F(TcpModuleTest, TheStepRunsOnlyAfterItsInterval) {
    TestClock clock;
    TDM_dTCP m(set);
    m.setInterval(2);
    EXPECT_TRUE(m.stepIfDue());
    clock.advanceMs(24);
    EXPECT_FALSE(m.stepIfDue());
    clock.advanceMs(1);
    EXPECT_TRUE(m.stepIfDue());
    clock.ms -= 100;  // the counter went backwards (wrapped): run at once
    EXPECT_TRUE(m.stepIfDue());
}

namespace {

// Two sites joined and identified, each with its pacing or streaming; files from both sides.
struct LinkedPair {
    LinkedPair(pl_pollSet& set, const std::string& root, bool streamA, bool streamB, int interval)
        : a(set, root, "A"), b(set, root, "B") {
        for (auto [site, on] : {std::pair{&a, streamA}, std::pair{&b, streamB}}) {
            site->module.setStreaming(on);
            site->module.setInterval(interval);
        }
    }
    Site a, b;
    o_devTCP* srv = nullptr;
    std::vector<std::string> recvA, recvB;  // user files received by each side
};

}  // namespace

// A streaming site talks to a paced one in both roles, and to another streaming one: every file
// of both directions arrives once and intact, large and small alike.
TEST_F(TcpModuleTest, StreamingAndPacedSitesCarryFilesBothWaysIntact) {
    struct Case {
        bool streamA, streamB;
    };
    int round = 0;
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE("A streams " + std::to_string(c.streamA) + ", B streams " + std::to_string(c.streamB));
        const std::string root = sandbox.path() + "/r" + std::to_string(++round);
        LinkedPair p(set, root, c.streamA, c.streamB, 2);
        ASSERT_TRUE(p.a.ok && p.b.ok);
        modules = {&p.a.module, &p.b.module};
        std::string err;
        ASSERT_TRUE(p.a.client->connect(addressOf(p.b), err)) << err;
        ASSERT_TRUE(run([&] { return p.a.client->connState() == cst_connected && p.b.servers.size() == 1; }));
        o_devTCP& srv = *p.b.servers[0];
        EXPECT_EQ(p.a.client->streaming(), c.streamA);
        EXPECT_EQ(srv.streaming(), c.streamB);
        exchangeCards(*p.a.client, srv);
        ASSERT_TRUE(run([&] { return p.a.client->cardReceived() && srv.cardReceived(); }));
        acceptPeers(*p.a.client, srv);
        p.a.client->onRecvDone = [&](const std::string& f) {
            if (fileNameOf(f)[0] != '-') p.recvA.push_back(f);
        };
        srv.onRecvDone = [&](const std::string& f) {
            if (fileNameOf(f)[0] != '-') p.recvB.push_back(f);
        };
        std::vector<std::string> fromA, fromB;
        for (int k = 0; k < 9; ++k) {
            const size_t n = k == 0 ? 2500000 : 4096 + 77 * k;
            fromA.push_back(makeDataFile(root + "/outA", "a" + std::to_string(k) + ".bin", n, 100 + k));
            fromB.push_back(makeDataFile(root + "/outB", "b" + std::to_string(k) + ".bin", n, 200 + k));
            ASSERT_TRUE(p.a.client->sendStream("ka" + std::to_string(k), "", nullptr, err, fromA.back(), 3)) << err;
            ASSERT_TRUE(srv.sendStream("kb" + std::to_string(k), "", nullptr, err, fromB.back(), 3)) << err;
        }
        ASSERT_TRUE(run([&] { return p.recvA.size() >= fromB.size() && p.recvB.size() >= fromA.size(); }, 90));
        run([] { return false; }, 1);  // nothing more may come
        ASSERT_EQ(p.recvB.size(), fromA.size());
        ASSERT_EQ(p.recvA.size(), fromB.size());
        for (const auto& [sent, got] : {std::pair{&fromA, &p.recvB}, std::pair{&fromB, &p.recvA}}) {
            for (const std::string& f : *got) {
                const auto it = std::find_if(sent->begin(), sent->end(),
                                             [&](const std::string& s) { return fileNameOf(s) == fileNameOf(f); });
                ASSERT_NE(it, sent->end()) << f;
                EXPECT_TRUE(sameFileContent(*it, f)) << f;
            }
        }
        p.a.client->hangUp("round over");
        ASSERT_TRUE(run([&] { return p.b.module.serverDevices().empty(); }));
        modules.clear();
    }
}

// Streaming does not wait for the step: with a step only every 120 ms, a 3 MB file crosses a
// streaming link within two steps, while the paced link needs one step per five blocks.
TEST_F(TcpModuleTest, AStreamingLinkSendsBetweenTheSteps) {
    struct Case {
        bool streaming;
        long minSteps, maxSteps;
    };
    int round = 0;
    for (const Case c : {Case{true, 0, 2}, Case{false, 9, 1000}}) {
        SCOPED_TRACE(c.streaming ? "streaming" : "paced");
        const std::string root = sandbox.path() + "/s" + std::to_string(++round);
        LinkedPair p(set, root, c.streaming, c.streaming, 10);
        modules = {&p.a.module, &p.b.module};
        std::string err;
        ASSERT_TRUE(p.a.client->connect(addressOf(p.b), err)) << err;
        ASSERT_TRUE(run([&] { return p.a.client->connState() == cst_connected && p.b.servers.size() == 1; }));
        o_devTCP& srv = *p.b.servers[0];
        exchangeCards(*p.a.client, srv);
        ASSERT_TRUE(run([&] { return p.a.client->cardReceived() && srv.cardReceived(); }));
        acceptPeers(*p.a.client, srv);
        srv.onRecvDone = [&](const std::string& f) {
            if (fileNameOf(f)[0] != '-') p.recvB.push_back(f);
        };
        const std::string file = makeDataFile(root + "/out", "big.bin", 3000000, 5);
        ASSERT_TRUE(p.a.client->sendStream("k", "", nullptr, err, file, 3)) << err;
        long steps = 0;
        const uint64_t sentBefore = p.a.client->blocksWritten(), answersBefore = srv.blocksWritten();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (p.recvB.empty() && std::chrono::steady_clock::now() < end) {
            set.wait(10);
            steps += p.a.module.stepIfDue() ? 1 : 0;
            p.b.module.stepIfDue();
        }
        ASSERT_EQ(p.recvB.size(), 1u);
        EXPECT_TRUE(sameFileContent(file, p.recvB[0]));
        EXPECT_GE(steps, c.minSteps);
        EXPECT_LE(steps, c.maxSteps);
        // The receiver answers what came, at most a block for each block received (plus the
        // step's own); it does not fill the line with idle blocks.
        EXPECT_LE(srv.blocksWritten() - answersBefore, p.a.client->blocksWritten() - sentBefore + steps + 4);
        p.a.client->hangUp("round over");
        ASSERT_TRUE(run([&] { return p.b.module.serverDevices().empty(); }));
        modules.clear();
    }
}

TEST_F(TcpModuleTest, ANewConnectionIsNewsForTheHostOnPacedLinksToo) {
    // The host brings its full step forward on this news, and that step starts identification:
    // a paced link must not wait up to a whole step to send its card.
    LinkedPair p(set, sandbox.path(), false, false, 10);
    modules = {&p.a.module, &p.b.module};
    const uint64_t callerBefore = p.a.module.stepNews(), answererBefore = p.b.module.stepNews();
    std::string err;
    ASSERT_TRUE(p.a.client->connect(addressOf(p.b), err)) << err;
    ASSERT_TRUE(run([&] { return p.a.client->connState() == cst_connected && p.b.servers.size() == 1; }));
    EXPECT_NE(p.a.module.stepNews(), callerBefore);
    EXPECT_NE(p.b.module.stepNews(), answererBefore);
    p.a.client->hangUp("over");
    ASSERT_TRUE(run([&] { return p.b.module.serverDevices().empty(); }));
}

TEST_F(TcpModuleTest, StreamingIsSetForTheSiteAndPerObject) {
    IniFile ini(programIniPath());
    ASSERT_TRUE(ini.load());
    ini.writeValue("common", "tcpStreaming", "yes");
    ini.writeValue("tcpStreaming", "Alpha", "no");
    ini.writeValue("tcpStreaming", "Гамма", "1");
    ASSERT_TRUE(ini.save());
    TDM_dTCP m(set);
    std::string err;
    ASSERT_TRUE(m.startTCP(nullptr, "c", "id", nullptr, nullptr, 0, "s", sandbox.path() + "/t",
                           sandbox.path() + "/i", 0, err));
    EXPECT_TRUE(m.streaming());
    EXPECT_TRUE(m.clientDevice(0)->streaming());
    struct Case {
        const char* object;
        bool streaming;
    };
    for (auto [object, streaming] : std::vector<Case>{{"ALPHA", false}, {"alpha", false}, {"гамма", true}, {"Beta", true}}) {
        EXPECT_EQ(m.streamingFor(object), streaming) << object;
    }
    // A connection set apart by its object goes back to the site's setting when it ends.
    m.clientDevice(0)->setStreaming(false);
    EXPECT_FALSE(m.clientDevice(0)->streaming());
    m.clientDevice(0)->hangUp("over");
    EXPECT_TRUE(m.clientDevice(0)->streaming());
}

namespace {

// Idle connections from other machines, as a flood makes them: each from a loopback address of
// its own (127.0.0.first ...), so that the one-connection-per-address rule does not end them.
struct Flood {
    Flood(int port, int count, int first = 2) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7F000000u + static_cast<uint32_t>(first + i));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(static_cast<uint16_t>(port));
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // completes meanwhile
            fds.push_back(fd);
        }
    }
    ~Flood() { close(); }
    void close() {
        for (int fd : fds) ::close(fd);
        fds.clear();
    }
    std::vector<int> fds;
};

int connectedServers(const Site& s) {
    return static_cast<int>(std::count_if(s.module.serverDevices().begin(), s.module.serverDevices().end(),
                                          [](const auto& d) { return d->socketConnected(); }));
}

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

TEST_F(TcpModuleTest, IdleUnidentifiedConnectionsAreCappedAndARealSiteStillGetsIn) {
    Site a(set, sandbox.path(), "A"), b(set, sandbox.path(), "B");
    modules = {&a.module, &b.module};
    std::set<const o_devTCP*> identified;
    b.module.setUnidentifiedLimit(4, [&](const o_devTCP& d) { return identified.count(&d) != 0; });

    Flood flood(b.module.serverPort(), 10);
    ASSERT_TRUE(run([&] { return b.servers.size() == 10; }));
    EXPECT_EQ(connectedServers(b), 4);  // the six oldest were ended as the newer came
    EXPECT_NE(logText().find("ТСР-сервер: неопознанных соединений 4, закрывается самое раннее: 127.0.0."),
              std::string::npos);

    std::string err;
    ASSERT_TRUE(a.client->connect(addressOf(b), err)) << err;
    ASSERT_TRUE(run([&] { return a.client->connState() == cst_connected && b.servers.size() == 11; }));
    const o_devTCP* real = b.servers.back().get();
    identified.insert(real);  // its card was taken

    Flood more(b.module.serverPort(), 6, 20);
    ASSERT_TRUE(run([&] { return b.servers.size() == 17; }));
    ASSERT_TRUE(run([&] { return connectedServers(b) == 5; }));
    EXPECT_TRUE(real->socketConnected());
    EXPECT_EQ(a.client->connState(), cst_connected);
}

// At the descriptor limit accept fails while the connection stays queued: the listener must
// leave the poll set for a while instead of being reported ready on every wait.
TEST_F(TcpModuleTest, AtTheDescriptorLimitTheLoopRestsAndARealSiteGetsInAfterwards) {
    Site a(set, sandbox.path(), "A"), b(set, sandbox.path(), "B");
    modules = {&b.module};
    // One connection goes the whole way in while descriptors are plentiful. The undefined-
    // behaviour checker of the sanitized builds needs two free descriptors (a pipe) the first
    // time it meets each dynamic type; at the limit it has none and would report a false fault.
    Flood warmUp(b.module.serverPort(), 1, 200);
    ASSERT_TRUE(run([&] { return connectedServers(b) == 1; }));
    Flood flood(b.module.serverPort(), 12);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 3);  // room for two accepted connections
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    int busyWaits = 0, waits = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
        busyWaits += set.wait(10) > 0 ? 1 : 0;
        ++waits;
        b.module.stepIfDue();
    }
    const double cpu = cpuSeconds() - cpuStart;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    // A sanity bound far above a resting loop: a spinning one uses all of the half second.
    EXPECT_LT(cpu, 0.25) << waits << " waits, " << busyWaits << " busy";
    EXPECT_LT(busyWaits, 20) << waits << " waits";

    // The flood goes away; once the listener is back, a real site gets in.
    flood.close();
    modules = {&a.module, &b.module};
    std::string err;
    ASSERT_TRUE(a.client->connect(addressOf(b), err)) << err;
    ASSERT_TRUE(run([&] {
        return a.client->connState() == cst_connected &&
               std::any_of(b.servers.begin(), b.servers.end(), [](const auto& d) {
                   return d->socketConnected() && d->socket()->remoteAddress() == "127.0.0.1";
               });
    }));
}

// How many of the flood's connections the other side has ended.
int endedByPeer(const Flood& flood) {
    int n = 0;
    for (int fd : flood.fds) {
        char c;
        const ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        n += r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return n;
}

TEST_F(TcpModuleTest, StalledTlsHandshakesAreBoundedInNumberAndHoldNoSlotBeyondTheirTime) {
    plTlsIdentity id;
    std::string err;
    ASSERT_TRUE(plTlsMakeIdentity("B", id, err)) << err;
    ASSERT_TRUE(saveTlsIdentity(id, err)) << err;
    TestClock clock;
    Site b(set, sandbox.path(), "B");
    modules = {&b.module};
    ASSERT_TRUE(b.module.tlsListening());
    b.module.setUnidentifiedLimit(3, [](const o_devTCP&) { return false; });

    Flood flood(b.module.tlsServerPort(), 5);  // connected, and never a byte of a handshake
    ASSERT_TRUE(run([&] { return endedByPeer(flood) == 2 && b.module.handshakesUnderWay() == 3; }));
    EXPECT_TRUE(b.servers.empty()) << "no device before the handshake is done";
    clock.advanceMs(TDM_dTCP::kHandshakeMs - 1);
    b.module.Timer1Timer();
    EXPECT_EQ(b.module.handshakesUnderWay(), 3u);
    clock.advanceMs(1);
    b.module.Timer1Timer();
    EXPECT_EQ(b.module.handshakesUnderWay(), 0u);
    EXPECT_TRUE(run([&] { return endedByPeer(flood) == 5; }));
    EXPECT_NE(logText().find("не завершено за 20 с"), std::string::npos);
}

// A caller on another core may answer the server's first handshake step within that very step,
// so the handshake can finish as soon as it starts. Every caller must still get a link, not a
// connection nobody reads because it finished before the module had set its handlers.
TEST_F(TcpModuleTest, EveryCallerGetsALinkAlsoWhenItsHandshakeFinishesWithinTheAccept) {
    plTlsIdentity ownId, callerId;
    std::string err;
    ASSERT_TRUE(plTlsMakeIdentity("B", ownId, err)) << err;
    ASSERT_TRUE(saveTlsIdentity(ownId, err)) << err;
    ASSERT_TRUE(plTlsMakeIdentity("A", callerId, err)) << err;
    const auto callerContext = pl_tlsContext::create(callerId, err);
    ASSERT_TRUE(callerContext) << err;
    const auto ownContext = pl_tlsContext::create(ownId, err);
    ASSERT_TRUE(ownContext) << err;
    ASSERT_TRUE(iniWriteStr("", kTlsKeysSection, "A", callerContext->fingerprint()));
    Site b(set, sandbox.path(), "B");
    modules = {&b.module};
    ASSERT_TRUE(b.module.tlsListening());
    const int port = b.module.tlsServerPort();
    const std::string serverKey = ownContext->fingerprint();

    constexpr int kCallers = 30;
    for (int i = 0; i < kCallers; ++i) {
        SCOPED_TRACE("caller " + std::to_string(i));
        // The caller runs on its own thread with its own loop, answering as fast as it can.
        std::atomic<bool> stop{false}, connected{false};
        std::thread caller([&] {
            pl_pollSet callerSet;
            auto conn = pl_tcpConn::create(callerSet);
            std::string e;
            auto session = pl_tlsSession::create(
                callerContext, pl_tlsSession::Role::calling,
                [&serverKey](const std::string& fp) { return fp == serverKey; }, e);
            if (!session || !conn->open("127.0.0.1", port, std::move(session))) return;
            while (!stop) {
                callerSet.wait(2);
                if (conn->connected()) connected = true;
            }
            conn->close();
        });
        const size_t before = b.servers.size();
        const bool linked = run([&] { return b.servers.size() > before; }, 5);
        stop = true;
        caller.join();
        ASSERT_TRUE(linked) << "the handshake " << (connected ? "finished" : "did not finish")
                            << " at the caller, and the module made no link";
        ASSERT_TRUE(run([&] { return !b.servers.back()->socketConnected(); }, 5));
    }
}

// A key made or replaced ("siteCtl tls init --force") while the service runs is taken at the
// reconfiguration: the next handshake shows it, and a site that had no key starts listening.
TEST_F(TcpModuleTest, AKeyMadeWhileRunningIsTakenAtTheReload) {
    plTlsIdentity oldId, newId, callerId;
    std::string err;
    ASSERT_TRUE(plTlsMakeIdentity("B", oldId, err)) << err;
    ASSERT_TRUE(plTlsMakeIdentity("B", newId, err)) << err;
    ASSERT_TRUE(plTlsMakeIdentity("A", callerId, err)) << err;
    const auto callerContext = pl_tlsContext::create(callerId, err);
    ASSERT_TRUE(callerContext) << err;
    ASSERT_TRUE(iniWriteStr("", kTlsKeysSection, "A", callerContext->fingerprint()));
    for (const bool hadKey : {true, false}) {
        SCOPED_TRACE(hadKey ? "a key replaced" : "a first key");
        std::string e;
        if (hadKey) {
            ASSERT_TRUE(saveTlsIdentity(oldId, e)) << e;
        }
        Site b(set, sandbox.path(), hadKey ? "B1" : "B2");
        modules = {&b.module};
        ASSERT_EQ(b.module.tlsListening(), hadKey);
        ASSERT_TRUE(saveTlsIdentity(newId, e)) << e;
        b.module.reloadTlsIdentity();
        ASSERT_TRUE(b.module.tlsListening());
        // The caller takes only the key it pinned; the site's new key is the one it shows.
        auto call = [&](const plTlsIdentity& pinned) {
            std::string why;
            const std::string want = pl_tlsContext::create(pinned, why)->fingerprint();
            auto conn = pl_tcpConn::create(set);
            bool up = false, failed = false;
            conn->onConnect = [&] { up = true; };
            conn->onError = [&](int, int&) { failed = true; };
            auto session = pl_tlsSession::create(callerContext, pl_tlsSession::Role::calling,
                                                 [want](const std::string& fp) { return fp == want; }, why);
            EXPECT_TRUE(conn->open("127.0.0.1", b.module.tlsServerPort(), std::move(session)));
            EXPECT_TRUE(run([&] { return up || failed; }, 5));
            conn->close();
            return up;
        };
        EXPECT_TRUE(call(newId));
        if (hadKey) {
            EXPECT_FALSE(call(oldId));
        }
        EXPECT_NE(logText().find("TLS: новый ключ узла " + pl_tlsContext::create(newId, e)->fingerprint()),
                  std::string::npos);
        ASSERT_TRUE(eraseFile(tlsKeyFile()) && eraseFile(tlsCertFile()));
    }
}
