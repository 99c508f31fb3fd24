// One TCP device over a real loopback connection: address parsing, output batching, partial
// sends that keep their rest, and input that was there before the connection was ours.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/file_helpers.h"
#include "common/diag_log.h"
#include "common/data_tree.h"
#include "devices/tcp_device.h"
#include "platform/poll_set.h"
#include "platform/tcp.h"
#include "site_sandbox.h"
#include "test_clock.h"

namespace {

// A program folder of its own (the engine's chat pipe lives in its data tree) and a log file.
class TcpDeviceTest : public ::testing::Test {
  protected:
    std::string logText() const { return sandbox.logText(); }
    // A device serving one end of a fresh loopback connection; peer is the other end.
    std::unique_ptr<o_devTCP> connectedDevice() {
        auto dev = std::make_unique<o_devTCP>(nullptr, sandbox.path() + "/inTemp",
                                              sandbox.path() + "/inp", 0, "2", "1", "dev");
        dev->setServerSide(true);
        serveNewConnection(*dev);
        return dev;
    }
    // A fresh loopback connection for the device: accepted is its end, peer the other.
    void serveNewConnection(o_devTCP& dev) {
        pl_tcpServer server(set);
        int err = 0;
        EXPECT_TRUE(server.open(0, err, "127.0.0.1"));
        accepted.reset();
        server.onClientConnect = [&](const std::shared_ptr<pl_tcpConn>& c) { accepted = c; };
        peer = pl_tcpConn::create(set);
        EXPECT_TRUE(peer->open("127.0.0.1", server.port()));
        pump([&] { return accepted && peer->connected(); });
        dev.setSocket(accepted);
        accepted->onWrite = [d = &dev] { d->onWritable(); };
    }
    bool pump(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            set.wait(10);
        }
        return done();
    }
    std::string peerReadAll() {
        std::string got;
        char buf[65536];
        for (size_t n; (n = peer->receive(buf, sizeof buf)) > 0;) got.append(buf, n);
        return got;
    }

    SiteSandbox sandbox{{.logLevel = 19, .programDir = "Soft/Bin", .mainLog = "test.log"}};
    pl_pollSet set;
    std::shared_ptr<pl_tcpConn> accepted, peer;
};

std::vector<uint8_t> block(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

}  // namespace

TEST(TcpAddress, HostAndPortAreSplitAsTheChannelListWritesThem) {
    struct Case {
        std::string address;
        bool ok;
        std::string host;
        int port;
    };
    const std::vector<Case> cases = {
        {"host", true, "host", 14511},
        {"host:15000", true, "host", 15000},
        {"  10.0.0.7\t: 15000 ; extra", true, "10.0.0.7", 15000},
        {"mail-gw.site.example:15000,2", true, "mail-gw.site.example", 15000},
        {":host:2000", true, "host", 2000},
        {"host:port", true, "host", 14511},
        {"host:99999", true, "host", 14511},
        {"[::1]:15001", true, "::1", 15001},
        {"[fe80::1]", true, "fe80::1", 14511},
        {"my host", false, "", 14511},
        {"my_host:15000", false, "", 14511},
        {"хост", false, "", 14511},
        {"", false, "", 14511},
        {"[::1;rm]:1", false, "", 14511},
    };
    for (const auto& c : cases) {
        std::string host, err;
        int port = 0;
        EXPECT_EQ(o_devTCP::parseAddress(c.address, 14511, host, port, err), c.ok) << c.address;
        EXPECT_EQ(host, c.host) << c.address;
        if (c.ok)
            EXPECT_EQ(port, c.port) << c.address;
        else
            EXPECT_EQ(err, "недопустимый IP-адрес или имя компьютера") << c.address;
    }
}

TEST_F(TcpDeviceTest, ConnectRefusesABadHostAndLeavesTheDeviceFree) {
    o_devTCP dev(nullptr, sandbox.path() + "/inTemp", sandbox.path() + "/inp", 0, "2", "1", "dev");
    dev.setSocket(pl_tcpConn::create(set));
    std::string err;
    EXPECT_FALSE(dev.connect("bad_host:15000", err));
    EXPECT_EQ(err, "недопустимый IP-адрес или имя компьютера");
    EXPECT_EQ(dev.connState(), cst_free);
    EXPECT_FALSE(dev.socket()->active());
}

TEST_F(TcpDeviceTest, IsATcpDeviceWithTheTcpBlockLimits) {
    o_devTCP big(nullptr, "", "", 1 << 22, "2", "1", "big");
    EXPECT_EQ(big.deviceKind(), dk_tcp);
    EXPECT_EQ(big.connState(), cst_free);
    EXPECT_EQ(big.maxBlock(), 64512);
    o_devTCP small(nullptr, "", "", 4096, "2", "1", "small");
    EXPECT_EQ(small.maxBlock(), 4096);
}

TEST_F(TcpDeviceTest, SmallBlocksGoOutTogetherAtTheTenthWithinFourSeconds) {
    TestClock clock;
    auto dev = connectedDevice();
    dev->onConnected();
    dev->flushOut();  // the last send is now
    std::string expected;
    for (int i = 0; i < 9; ++i) {
        auto b = block(100, static_cast<uint8_t>(i));
        expected.append(b.begin(), b.end());
        ASSERT_TRUE(dev->writeBlock(std::move(b), 100));
        clock.advanceMs(300);
    }
    set.wait(20);
    EXPECT_EQ(peer->available(), 0u);
    EXPECT_EQ(dev->outCount(), 900);
    auto tenth = block(100, 9);
    expected.append(tenth.begin(), tenth.end());
    ASSERT_TRUE(dev->writeBlock(std::move(tenth), 100));
    EXPECT_EQ(dev->outCount(), 0);
    ASSERT_TRUE(pump([&] { return peer->available() == 1000; }));
    EXPECT_EQ(peerReadAll(), expected);

    // The eleventh waits again; four seconds after the last send any block goes at once.
    ASSERT_TRUE(dev->writeBlock(block(100, 10), 100));
    EXPECT_EQ(dev->outCount(), 100);
    clock.advanceMs(4000);
    ASSERT_TRUE(dev->writeBlock(block(100, 11), 100));
    EXPECT_EQ(dev->outCount(), 0);
}

TEST_F(TcpDeviceTest, OutputAboveTheBlockCountThresholdGoesAtOnce) {
    TestClock clock;
    auto dev = connectedDevice();
    dev->onConnected();
    dev->flushOut();
    // Default block count 6: up to 6 x 65536 bytes wait.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(dev->writeBlock(block(65536, 1), 65536));
    EXPECT_EQ(dev->outCount(), 6 * 65536);
    ASSERT_TRUE(dev->writeBlock(block(10, 1), 10));
    EXPECT_LT(dev->outCount(), 6 * 65536 + 10);
}

TEST_F(TcpDeviceTest, ASendTheSocketTakesOnlyInPartKeepsTheRestInOrder) {
    auto dev = connectedDevice();
    dev->onConnected();
    plTcpSetSendBuffer(accepted->fd(), 4096);
    // The peer does not read: the socket soon takes only parts of the buffer.
    std::string expected;
    int appended = 0;
    for (int i = 0; i < 200 && dev->canWrite(); ++i) {
        auto b = block(60000, static_cast<uint8_t>(i));
        expected.append(b.begin(), b.end());
        ASSERT_TRUE(dev->writeBlock(std::move(b), 60000));
        dev->flushOut();
        ++appended;
    }
    EXPECT_FALSE(dev->ready());  // more than 589824 bytes wait
    EXPECT_GT(dev->outCount(), o_devTCP::kReadyLimit);
    // Now the peer reads; the device's rest follows as the socket takes it.
    std::string got;
    ASSERT_TRUE(pump([&] {
        got += peerReadAll();
        dev->flushOut();
        return got.size() >= expected.size() && dev->outCount() == 0;
    }));
    EXPECT_TRUE(dev->ready());
    EXPECT_EQ(got.size(), expected.size()) << dev->outCount();
    EXPECT_TRUE(got == expected) << "the stream lost or reordered bytes";
    EXPECT_GT(appended, 10);
}

// The socket takes the queue of blocks in pieces that end anywhere: inside the first block,
// inside a later one, on a boundary. A tiny send buffer and a peer that reads a little now and
// then make the pieces small; blocks of 1..97 bytes put a boundary near every byte, and more
// blocks wait than one call sends.
TEST_F(TcpDeviceTest, BlocksTakenInPiecesArriveWholeAndInOrderAndTheirBuffersComeBack) {
    struct Case {
        const char* name;
        std::vector<int32_t> sizes;  // block sizes, repeated until about 400 KB are queued
        size_t peerRead;             // what the peer reads at a time
    };
    const std::vector<Case> cases = {
        {"small blocks", {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 97}, 1000},
        {"full blocks", {64512}, 4093},
        {"mixed", {64512, 1, 30001, 7, 64000, 24}, 777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dev = connectedDevice();
        dev->onConnected();
        plTcpSetSendBuffer(accepted->fd(), 4096);
        std::string expected, got;
        size_t k = 0;
        auto readSome = [&] {
            std::vector<char> buf(c.peerRead);
            const size_t n = peer->receive(buf.data(), buf.size());
            got.append(buf.data(), n);
        };
        while (expected.size() < 400000) {
            const int32_t size = c.sizes[k % c.sizes.size()];
            auto b = block(static_cast<size_t>(size) + 100, static_cast<uint8_t>(k++));  // longer buffer
            expected.append(b.begin(), b.begin() + size);
            if (!dev->canWrite()) {
                ASSERT_TRUE(pump([&] {
                    got += peerReadAll();
                    return dev->canWrite();
                }));
            }
            ASSERT_TRUE(dev->writeBlock(std::move(b), size));
            dev->flushOut();
            if (k % 50 == 0) readSome();
        }
        ASSERT_TRUE(pump([&] {
            got += peerReadAll();
            return got.size() >= expected.size() && dev->outCount() == 0;
        })) << got.size() << " of " << expected.size() << ", " << dev->outCount() << " queued";
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the stream lost or reordered bytes";
        EXPECT_EQ(dev->spareBlockCount(), std::min(k, o_blockDev2::kSpareBlocks));
    }
}

// Blocks still queued when the connection ends belong to it: the engine gets their buffers
// back, and the next connection starts with its own first block, not with a rest of the old.
TEST_F(TcpDeviceTest, AHangUpDropsTheQueuedBlocksAndTheNextConnectionStartsClean) {
    auto dev = connectedDevice();
    dev->onConnected();
    plTcpSetSendBuffer(accepted->fd(), 4096);
    plTcpSetReceiveBuffer(peer->fd(), 4096);
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(dev->writeBlock(block(60001, static_cast<uint8_t>(i)), 60001));
        dev->flushOut();
    }
    ASSERT_GT(dev->outCount(), 0);
    ASSERT_LT(dev->outCount(), 8 * 60001);  // the socket took part of the queue
    const size_t spareBefore = dev->spareBlockCount();
    dev->hangUp("test");
    EXPECT_EQ(dev->outCount(), 0);
    EXPECT_GT(dev->spareBlockCount(), spareBefore);

    serveNewConnection(*dev);
    dev->onConnected();
    const auto fresh = block(300, 99);
    ASSERT_TRUE(dev->writeBlock(std::vector<uint8_t>(fresh), 300));
    dev->flushOut();
    std::string got;
    ASSERT_TRUE(pump([&] {
        got += peerReadAll();
        return got.size() >= 300;
    }));
    EXPECT_TRUE(got == std::string(fresh.begin(), fresh.end()));
}

TEST_F(TcpDeviceTest, BytesWaitingWhenTheConnectionIsEstablishedAreDiscarded) {
    auto dev = connectedDevice();
    const std::string stale(50000, 's');
    size_t sent = 0;
    ASSERT_TRUE(pump([&] {
        if (sent < stale.size()) {
            const long r = peer->send(stale.data() + sent, stale.size() - sent);
            if (r > 0) sent += static_cast<size_t>(r);
        }
        return sent == stale.size() && accepted->available() == stale.size();
    }));
    dev->onConnected();
    EXPECT_EQ(dev->connState(), cst_connected);
    EXPECT_EQ(dev->inCount(), 0);
    EXPECT_FALSE(dev->hasInput());
    EXPECT_EQ(accepted->available(), 0u);
    EXPECT_NE(logText().find("dev: сброс входного буфера: 50000"), std::string::npos);
    EXPECT_NE(logText().find("dev: установлено соединение с 127.0.0.1:"), std::string::npos);

    peer->send("fresh", 5);
    ASSERT_TRUE(pump([&] { return accepted->available() == 5; }));
    dev->TCPReceive();
    EXPECT_EQ(dev->inCount(), 5);
    EXPECT_TRUE(dev->hasInput());
}

TEST_F(TcpDeviceTest, ThePeersEndHangsUpAndFreesTheDevice) {
    auto dev = connectedDevice();
    accepted->onDisconnect = [d = dev.get()] { d->onDisconnected(); };
    dev->onConnected();
    int hangUps = 0;
    dev->onHangUp = [&](const std::vector<std::string>&, const std::vector<std::string>&) {
        ++hangUps;
    };
    peer->close();
    ASSERT_TRUE(pump([&] { return !accepted->active(); }));
    EXPECT_EQ(hangUps, 1);
    EXPECT_EQ(dev->connState(), cst_free);
    EXPECT_TRUE(dev->peerText().empty());
    EXPECT_NE(logText().find("dev: завершение соединения с 127.0.0.1:"), std::string::npos);
    EXPECT_NE(logText().find("dev: hangUp: devTCP.onDisconnect"), std::string::npos);
}

TEST_F(TcpDeviceTest, AConnectionErrorShowsTheSocketTextAndTheErrorState) {
    o_devTCP dev(nullptr, sandbox.path() + "/inTemp", sandbox.path() + "/inp", 0, "2", "1", "dev");
    auto sock = pl_tcpConn::create(set);
    sock->onError = [&](int kind, int& code) { dev.onSocketError(kind, code); };
    dev.setSocket(sock);
    int port = 0;
    {
        int err = 0;
        int fd = plTcpListenOn("127.0.0.1", 0, err);
        port = plTcpLocalPort(fd);
        plTcpClose(fd);
    }
    std::string err;
    dev.connect("127.0.0.1:" + std::to_string(port), err);
    ASSERT_TRUE(pump([&] { return dev.connState() == cst_error; }));
    EXPECT_EQ(dev.lastErrorText(), "Отказ соединения, возможно абонент не готов");
    EXPECT_EQ(dev.lastSpeedText(), "Отказ соединения, возможно абонент не готов");
    EXPECT_NE(logText().find("dev: eeConnect: Отказ соединения, возможно абонент не готов"),
              std::string::npos);
}
