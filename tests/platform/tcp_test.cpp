// TCP sockets on the loopback interface: look-up, dual-stack listening, the connection events,
// refused connections, partial sends and closing from inside a handler.
#include "platform/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/poll_set.h"

namespace {

// Waits on the set until done() holds (at most about five seconds).
bool pump(pl_pollSet& set, const std::function<bool()>& done) {
    // The deadline is on the steady clock, so a stepped wall clock cannot shorten or stretch the
    // wait; each round checks done() and then waits on the set for up to 10 ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        set.wait(10);
    }
    // One last check after the deadline, so a condition that became true during the final wait
    // still counts.
    return done();
}

// A server on the loopback address keeping every connection it accepts.
struct LoopServer {
    pl_pollSet& set;
    pl_tcpServer server;
    // These shared pointers keep the accepted connections open;
    // AnUnkeptConnectionIsClosedAndThePeerSeesTheEnd shows that a handler keeping none makes the
    // peer see the end at once.
    std::vector<std::shared_ptr<pl_tcpConn>> accepted;
    // Port 0 lets the system choose a free port, which is read back with server.port(); the
    // default address listens on IPv4 loopback only.
    explicit LoopServer(pl_pollSet& s, const std::string& addr = "127.0.0.1") : set(s), server(s) {
        int err = 0;
        EXPECT_TRUE(server.open(0, err, addr)) << err;
        server.onClientConnect = [this](const std::shared_ptr<pl_tcpConn>& c) {
            accepted.push_back(c);
        };
    }
};

// Listens on ::1 with port 0 and closes at once; if listening fails, the IPv6 cases below are
// skipped on this host.
bool hasIpv6Loopback() {
    int err = 0;
    int fd = plTcpListenOn("::1", 0, err);
    if (fd < 0) return false;
    plTcpClose(fd);
    return true;
}

}  // namespace

TEST(TcpLookup, NumericAddressesResolveToTheirOwnFamily) {
    std::vector<plTcpAddress> out;
    int code = -1;
    ASSERT_TRUE(plTcpLookup("127.0.0.1", 15000, out, code));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].family, AF_INET);
    // The IPv6 lookup is only checked when it succeeds, so the test also passes on hosts without
    // IPv6.
    if (plTcpLookup("::1", 15000, out, code)) {
        EXPECT_EQ(out[0].family, AF_INET6);
    }
}

TEST(TcpLookup, AnUnknownNameGivesALookUpCodeNotAnErrno) {
    std::vector<plTcpAddress> out;
    int code = 0;
    EXPECT_FALSE(plTcpLookup("no-such-host.invalid", 1, out, code));
    EXPECT_TRUE(out.empty());
    // Without a resolver the answer is "try again" instead of "not found"; both are look-up codes.
    EXPECT_GE(code, kLookupHostNotFound);
    EXPECT_LE(code, kLookupNoData);
}

TEST(TcpSocketErrorKinds, HaveTheirLoggedNames) {
    const std::vector<std::pair<int, std::string>> cases = {
        {eeGeneral, "eeGeneral"},       {eeSend, "eeSend"},
        {eeReceive, "eeReceive"},       {eeConnect, "eeConnect"},
        {eeDisconnect, "eeDisconnect"}, {eeAccept, "eeAccept"},
        {eeLookup, "eeLookup"},         {9, "ee9"},
    };
    // A kind with no name of its own is logged as "ee" followed by its number, as 9 gives "ee9".
    for (auto& [kind, name] : cases) EXPECT_EQ(socketErrorKindName(kind), name);
}

TEST(TcpConnection, ConnectsExchangesBytesAndReportsThePeersEndOnce) {
    pl_pollSet set;
    LoopServer srv(set);
    auto client = pl_tcpConn::create(set);
    std::vector<std::string> events;
    client->onLookup = [&] { events.push_back("lookup"); };
    client->onConnecting = [&] { events.push_back("connecting"); };
    client->onConnect = [&] { events.push_back("connect"); };
    int disconnects = 0;
    client->onDisconnect = [&] { ++disconnects; };
    std::string got;
    client->onRead = [&] {
        char buf[100];
        const size_t n = client->receive(buf, sizeof buf);
        got.append(buf, n);
    };
    ASSERT_TRUE(client->open("127.0.0.1", srv.server.port()));
    // open returns before the connection is made; it stays in the connecting state until the set
    // is pumped.
    EXPECT_EQ(client->state(), pl_tcpConn::State::connecting);
    // Both conditions are needed because the client's connect and the server's accept are reported
    // by separate events.
    ASSERT_TRUE(pump(set, [&] { return client->connected() && srv.accepted.size() == 1; }));
    EXPECT_EQ(events, (std::vector<std::string>{"lookup", "connecting", "connect"}));
    auto& server = srv.accepted[0];
    EXPECT_EQ(client->remoteAddress(), "127.0.0.1");
    EXPECT_EQ(client->remotePort(), srv.server.port());
    EXPECT_EQ(server->remoteAddress(), "127.0.0.1");
    // The server sees the client's local port, the one the system picked for the outgoing socket.
    EXPECT_EQ(server->remotePort(), plTcpLocalPort(client->fd()));

    EXPECT_EQ(server->send("hello", 5), 5);
    ASSERT_TRUE(pump(set, [&] { return got == "hello"; }));
    EXPECT_EQ(client->send("back", 4), 4);
    ASSERT_TRUE(pump(set, [&] { return server->available() == 4; }));

    server->close();
    ASSERT_TRUE(pump(set, [&] { return disconnects > 0; }));
    // The extra 20 ms gives a second disconnect report a chance to appear, so the count of 1 below
    // checks that the end is reported once.
    set.wait(20);
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(client->active());
    // The peer stays known for the log line written after the end.
    EXPECT_EQ(client->remoteAddress(), "127.0.0.1");
}

TEST(TcpConnection, BytesSentJustBeforeTheEndAreReadBeforeTheDisconnect) {
    pl_pollSet set;
    LoopServer srv(set);
    auto client = pl_tcpConn::create(set);
    std::string got, order;
    client->onRead = [&] {
        char buf[100];
        got.append(buf, client->receive(buf, sizeof buf));
        order += "r";
    };
    client->onDisconnect = [&] { order += "d"; };
    ASSERT_TRUE(client->open("127.0.0.1", srv.server.port()));
    ASSERT_TRUE(pump(set, [&] { return client->connected() && !srv.accepted.empty(); }));
    srv.accepted[0]->send("last words", 10);
    srv.accepted[0]->close();
    // This waits for the connection to become inactive rather than for the disconnect handler, so
    // the order string is checked only after the end has been fully handled.
    ASSERT_TRUE(pump(set, [&] { return !client->active(); }));
    EXPECT_EQ(got, "last words");
    // The data may arrive in several reads, so only the first and last events are checked: at
    // least one read comes first and the disconnect comes last.
    EXPECT_EQ(order.back(), 'd');
    EXPECT_EQ(order.front(), 'r');
}

TEST(TcpConnection, ARefusedConnectionIsAConnectErrorWithoutDisconnect) {
    pl_pollSet set;
    int port = 0;
    {
        int err = 0;
        // Listening on port 0 and then closing leaves a port number that nobody listens on, so the
        // connect below is refused with ECONNREFUSED.
        int fd = plTcpListenOn("127.0.0.1", 0, err);
        ASSERT_GE(fd, 0);
        port = plTcpLocalPort(fd);
        plTcpClose(fd);
    }
    auto client = pl_tcpConn::create(set);
    int kind = -1, code = 0, disconnects = 0;
    client->onError = [&](int k, int& c) {
        kind = k;
        code = c;
        c = 0;
    };
    client->onDisconnect = [&] { ++disconnects; };
    client->open("127.0.0.1", port);
    ASSERT_TRUE(pump(set, [&] { return kind >= 0; }));
    EXPECT_EQ(kind, eeConnect);
    EXPECT_EQ(code, ECONNREFUSED);
    EXPECT_FALSE(client->active());
    EXPECT_EQ(disconnects, 0);
    // An empty set shows that the refused connection removed its socket from the poll set.
    EXPECT_EQ(set.size(), 0u);
}

TEST(TcpConnection, ALookUpFailureIsReportedAsLookUpError) {
    pl_pollSet set;
    auto client = pl_tcpConn::create(set);
    int kind = -1;
    client->onError = [&](int k, int&) { kind = k; };
    // A failed lookup is reported before open returns: open gives false and onError has already
    // run, with no pumping.
    EXPECT_FALSE(client->open("no-such-host.invalid", 1));
    EXPECT_EQ(kind, eeLookup);
    EXPECT_FALSE(client->active());
}

TEST(TcpConnection, ASendTheSocketCannotTakeWhollyReportsWhatItTookAndLaterWritability) {
    pl_pollSet set;
    LoopServer srv(set);
    auto client = pl_tcpConn::create(set);
    int writable = 0;
    client->onWrite = [&] { ++writable; };
    ASSERT_TRUE(client->open("127.0.0.1", srv.server.port()));
    ASSERT_TRUE(pump(set, [&] { return client->connected() && !srv.accepted.empty(); }));
    // Small buffers on both ends make the 1 MiB sends fill the socket quickly; 64 tries bound the
    // loop at 64 MiB.
    plTcpSetSendBuffer(client->fd(), 4096);
    plTcpSetReceiveBuffer(srv.accepted[0]->fd(), 4096);
    const std::string chunk(1 << 20, 'x');
    long total = 0, r = 0;
    bool partial = false;
    for (int i = 0; i < 64; ++i) {
        r = client->send(chunk.data(), chunk.size());
        if (r < 0) break;
        total += r;
        partial = partial || r < static_cast<long>(chunk.size());
    }
    EXPECT_TRUE(partial);
    EXPECT_LT(r, 0);  // full: nothing taken now
    // The set has not been waited on since the sends, so no writability can have been reported
    // yet.
    EXPECT_EQ(writable, 0);
    // The peer reads everything; the sender hears that it may go on.
    long drained = 0;
    ASSERT_TRUE(pump(set, [&] {
        char buf[65536];
        // Each pump round drains up to 64 KiB from the server side; it finishes only when every
        // byte taken is read and onWrite has run at least once.
        drained += static_cast<long>(srv.accepted[0]->receive(buf, sizeof buf));
        return writable > 0 && drained == total;
    }));
}

TEST(TcpConnection, AHandlerMayCloseAndReleaseItsOwnConnection) {
    pl_pollSet set;
    LoopServer srv(set);
    auto client = pl_tcpConn::create(set);
    std::weak_ptr<pl_tcpConn> weak = client;
    int disconnects = 0;
    client->onRead = [&] {
        client->close();
        // The handler reaches client by reference, so this reset drops the last owner while the
        // connection's own handler is still on the stack; the weak pointer expiring shows it was
        // released afterwards.
        client.reset();  // the last owner goes while the handler runs
    };
    client->onDisconnect = [&] { ++disconnects; };
    ASSERT_TRUE(client->open("127.0.0.1", srv.server.port()));
    ASSERT_TRUE(pump(set, [&] { return client->connected() && !srv.accepted.empty(); }));
    srv.accepted[0]->send("x", 1);
    ASSERT_TRUE(pump(set, [&] { return weak.expired(); }));
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(set.size(), 2u);  // the listener and the accepted connection remain
}

TEST(TcpServer, ADualStackListenerServesIpv4AndIpv6PeersWithPlainAddresses) {
    pl_pollSet set;
    pl_tcpServer server(set);
    int err = 0;
    ASSERT_TRUE(server.open(0, err)) << err;
    std::vector<std::shared_ptr<pl_tcpConn>> accepted;
    server.onClientConnect = [&](const std::shared_ptr<pl_tcpConn>& c) { accepted.push_back(c); };
    std::vector<std::string> hosts = {"127.0.0.1"};
    // The IPv6 client is added only when this host can listen on ::1.
    if (hasIpv6Loopback()) hosts.push_back("::1");
    std::vector<std::shared_ptr<pl_tcpConn>> clients;
    for (auto& h : hosts) {
        clients.push_back(pl_tcpConn::create(set));
        ASSERT_TRUE(clients.back()->open(h, server.port()));
    }
    ASSERT_TRUE(pump(set, [&] { return accepted.size() == hosts.size(); }));
    std::vector<std::string> seen;
    for (auto& c : accepted) seen.push_back(c->remoteAddress());
    std::sort(seen.begin(), seen.end());
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(seen, hosts);
}

TEST(TcpServer, AnUnkeptConnectionIsClosedAndThePeerSeesTheEnd) {
    pl_pollSet set;
    pl_tcpServer server(set);
    int err = 0;
    ASSERT_TRUE(server.open(0, err, "127.0.0.1"));
    int accepts = 0;
    server.onAccept = [&] { ++accepts; };
    // The handler takes the connection without storing it, so nothing keeps it and the client is
    // told the connection ended.
    server.onClientConnect = [](const std::shared_ptr<pl_tcpConn>&) {};
    auto client = pl_tcpConn::create(set);
    int disconnects = 0;
    client->onDisconnect = [&] { ++disconnects; };
    ASSERT_TRUE(client->open("127.0.0.1", server.port()));
    // The single disconnect confirms the server side closed; onAccept is counted separately to
    // show the accept itself happened once.
    ASSERT_TRUE(pump(set, [&] { return disconnects == 1; }));
    EXPECT_EQ(accepts, 1);
}

TEST(TcpServer, APortInUseCannotBeOpenedTwice) {
    pl_pollSet set;
    pl_tcpServer a(set), b(set);
    int err = 0;
    ASSERT_TRUE(a.open(0, err, "127.0.0.1"));
    // The second listener asks for the exact port the first holds on the same address, so it fails
    // with EADDRINUSE and stays inactive.
    EXPECT_FALSE(b.open(a.port(), err, "127.0.0.1"));
    EXPECT_EQ(err, EADDRINUSE);
    EXPECT_FALSE(b.active());
}
