// TLS over the event-driven TCP connection on loopback: identities and fingerprints, pinned
// keys both ways, the refusals (a key nobody pinned, the wrong key for the called side, a client
// in clear), and a large transfer through partial sends and read-ahead.
#include "platform/tls.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/poll_set.h"
#include "platform/tcp.h"

namespace {

bool pump(pl_pollSet& set, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        set.wait(10);
    }
    return done();
}

struct Site {
    plTlsIdentity id;
    std::shared_ptr<pl_tlsContext> ctx;
    explicit Site(const std::string& name) {
        std::string err;
        EXPECT_TRUE(plTlsMakeIdentity(name, id, err)) << err;
        ctx = pl_tlsContext::create(id, err);
        EXPECT_TRUE(ctx) << err;
    }
    std::unique_ptr<pl_tlsSession> session(pl_tlsSession::Role role, const std::string& allowed) const {
        std::string err;
        auto s = pl_tlsSession::create(ctx, role, [allowed](const std::string& fp) { return fp == allowed; }, err);
        EXPECT_TRUE(s) << err;
        return s;
    }
};

// A TLS listener on loopback that answers with one site's key and records what it accepted
// and how every handshake ended.
struct TlsServer {
    pl_pollSet& set;
    pl_tcpServer server;
    std::vector<std::shared_ptr<pl_tcpConn>> conns;
    int connected = 0, failed = 0;
    std::string lastRefusedKey;
    TlsServer(pl_pollSet& s, const Site& site, const std::string& allowed) : set(s), server(s) {
        int err = 0;
        EXPECT_TRUE(server.open(0, err, "127.0.0.1")) << err;
        server.makeTls = [&site, allowed] { return site.session(pl_tlsSession::Role::answering, allowed); };
        server.onClientConnect = [this](const std::shared_ptr<pl_tcpConn>& c) {
            pl_tcpConn* raw = c.get();
            c->onConnect = [this] { ++connected; };
            c->onError = [this, raw](int, int&) {
                ++failed;
                if (raw->keyRefused()) lastRefusedKey = raw->peerFingerprint();
            };
            conns.push_back(c);
        };
    }
    // A client calling this listener through session; up turns true once its handshake is done.
    // Null when the call cannot be placed.
    std::shared_ptr<pl_tcpConn> call(std::unique_ptr<pl_tlsSession> session, bool& up) {
        auto c = pl_tcpConn::create(set);
        c->onConnect = [&up] { up = true; };
        if (!c->open("127.0.0.1", server.port(), std::move(session))) return nullptr;
        return c;
    }
};

}  // namespace

TEST(TlsIdentity, EachKeyHasItsOwnReadableFingerprintThatTheContextAgreesWith) {
    Site a("ALPHA"), b("BETA");
    std::string err;
    const std::string fa = plTlsCertFingerprint(a.id.certPem, err);
    ASSERT_EQ(fa.size(), 16u * 4 + 15) << err;
    for (size_t i = 0; i < fa.size(); ++i) EXPECT_EQ(fa[i] == ':', i % 5 == 4) << fa;
    EXPECT_EQ(fa, a.ctx->fingerprint());
    EXPECT_NE(fa, b.ctx->fingerprint());
    EXPECT_TRUE(plTlsCertFingerprint("not a certificate", err).empty());
    // A key and a certificate of different sites do not make a context.
    EXPECT_FALSE(pl_tlsContext::create({a.id.keyPem, b.id.certPem}, err));
}

TEST(TlsIdentity, FingerprintsAreTakenAsPeopleTypeThem) {
    const std::string hex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
    const std::string want = "0123:4567:89AB:CDEF:0123:4567:89AB:CDEF:0123:4567:89AB:CDEF:0123:4567:89AB:CDEF";
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {hex, true},
        {want, true},
        {"0123 4567 89ab cdef 0123-4567-89AB-CDEF 0123456789abcdef 0123456789ABCDEF", true},
        {hex.substr(1), false},
        {hex + "0", false},
        {hex.substr(1) + "G", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::string got;
        EXPECT_EQ(plTlsParseFingerprint(c.text, got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, want);
        }
    }
}

TEST(TlsConnection, PinnedKeysBothWaysCarryAMegabyteBothDirectionsIntact) {
    pl_pollSet set;
    Site a("ALPHA"), b("BETA");
    TlsServer server(set, b, a.ctx->fingerprint());
    bool clientUp = false;
    auto client = server.call(a.session(pl_tlsSession::Role::calling, b.ctx->fingerprint()), clientUp);
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->connected()) << "connected only after the handshake";
    ASSERT_TRUE(pump(set, [&] { return clientUp && server.connected == 1; }));
    auto served = server.conns.at(0);
    EXPECT_TRUE(client->encrypted());
    EXPECT_EQ(client->peerFingerprint(), b.ctx->fingerprint());
    EXPECT_EQ(served->peerFingerprint(), a.ctx->fingerprint());

    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    // Each side sends as the devices do: from the front of its buffer, the rest on onWrite.
    struct End {
        std::shared_ptr<pl_tcpConn> conn;
        std::string out, in;
    };
    End ends[2] = {{client, data, {}}, {served, data, {}}};
    for (End& e : ends) {
        auto push = [&e] {
            while (!e.out.empty()) {
                const long n = e.conn->send(e.out.data(), e.out.size());
                if (n <= 0) break;
                e.out.erase(0, static_cast<size_t>(n));
            }
        };
        e.conn->onWrite = push;
        e.conn->onRead = [&e] {
            char buf[7000];  // smaller than a record: the rest waits inside the session
            while (size_t n = e.conn->receive(buf, sizeof buf)) e.in.append(buf, n);
        };
        push();
    }
    ASSERT_TRUE(pump(set, [&] { return ends[0].in.size() == data.size() && ends[1].in.size() == data.size(); }))
        << ends[0].in.size() << " " << ends[1].in.size();
    EXPECT_TRUE(ends[0].in == data);
    EXPECT_TRUE(ends[1].in == data);

    bool gone = false;
    served->onDisconnect = [&] { gone = true; };
    client->close();
    EXPECT_TRUE(pump(set, [&] { return gone; }));
}

// A reader that takes a little per event leaves input inside the session and in the read-ahead
// while the socket has nothing more to report: the owner's regular service hands it on.
TEST(TlsConnection, InputLeftInsideTheSessionReachesASlowReaderThroughTheRegularService) {
    pl_pollSet set;
    Site a("ALPHA"), b("BETA");
    TlsServer server(set, b, a.ctx->fingerprint());
    bool clientUp = false;
    auto client = server.call(a.session(pl_tlsSession::Role::calling, b.ctx->fingerprint()), clientUp);
    ASSERT_TRUE(client);
    ASSERT_TRUE(pump(set, [&] { return clientUp && server.connected == 1; }));
    auto served = server.conns.at(0);
    std::string got;
    served->onRead = [&] {
        char buf[1000];
        got.append(buf, served->receive(buf, sizeof buf));
    };
    const std::string data(200000, 'x');
    ASSERT_EQ(client->send(data.data(), data.size()), static_cast<long>(data.size()));
    ASSERT_TRUE(pump(set, [&] {
        served->serviceTls();
        return got.size() == data.size();
    })) << got.size();
}

// A record holds at most 16 KiB: a device's queue of blocks handed over in one call leaves in a
// few socket sends of several records each, not one send per record, and arrives whole.
TEST(TlsConnection, BlocksHandedOverTogetherLeaveInFewSocketSends) {
    pl_pollSet set;
    Site a("ALPHA"), b("BETA");
    TlsServer server(set, b, a.ctx->fingerprint());
    auto session = a.session(pl_tlsSession::Role::calling, b.ctx->fingerprint());
    const pl_tlsSession* tls = session.get();
    bool clientUp = false;
    auto client = server.call(std::move(session), clientUp);
    ASSERT_TRUE(client);
    ASSERT_TRUE(pump(set, [&] { return clientUp && server.connected == 1; }));
    auto served = server.conns.at(0);
    std::string got;
    served->onRead = [&] {
        char buf[65536];
        while (size_t n = served->receive(buf, sizeof buf)) got.append(buf, n);
    };
    // Room for everything at once, so that only the gathering decides the count.
    ASSERT_TRUE(plTcpSetSendBuffer(client->fd(), 1 << 21));

    std::vector<std::string> blocks;
    std::vector<iovec> pieces;
    for (int i = 0; i < 4; ++i) blocks.push_back(std::string(64512, static_cast<char>('a' + i)));
    for (auto& blk : blocks) pieces.push_back({blk.data(), blk.size()});
    const size_t total = 4 * 64512;  // 16 records
    const size_t before = tls->socketSends();
    ASSERT_EQ(client->sendv(pieces.data(), static_cast<int>(pieces.size())), static_cast<long>(total));
    EXPECT_LE(tls->socketSends() - before, 4u);
    ASSERT_TRUE(pump(set, [&] { return got.size() == total; })) << got.size();
    EXPECT_TRUE(got == blocks[0] + blocks[1] + blocks[2] + blocks[3]);
}

TEST(TlsConnection, AKeyThatIsNotTheOnePinnedEndsTheHandshakeOnThatSide) {
    Site a("ALPHA"), b("BETA"), c("GAMMA");
    const struct {
        const char* what;
        const Site& caller;
        std::string serverAllows, callerAllows;
        bool serverRefuses;  // else the caller refuses the server's key
    } cases[] = {
        {"a caller whose key the server did not pin", c, a.ctx->fingerprint(), b.ctx->fingerprint(), true},
        {"a server that is not the key the caller pinned", a, a.ctx->fingerprint(), c.ctx->fingerprint(), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        pl_pollSet set;
        TlsServer server(set, b, k.serverAllows);
        auto client = pl_tcpConn::create(set);
        bool clientUp = false, clientFailed = false, clientGone = false;
        client->onConnect = [&] { clientUp = true; };
        client->onDisconnect = [&] { clientGone = true; };
        client->onError = [&](int kind, int&) { clientFailed = clientFailed || kind == eeConnect || kind == eeReceive; };
        ASSERT_TRUE(client->open("127.0.0.1", server.server.port(),
                                 k.caller.session(pl_tlsSession::Role::calling, k.callerAllows)));
        ASSERT_TRUE(pump(set, [&] { return server.failed == 1 && (clientFailed || clientGone); }));
        EXPECT_EQ(server.connected, 0);
        if (k.serverRefuses) {
            EXPECT_EQ(server.lastRefusedKey, k.caller.ctx->fingerprint());
        } else {
            EXPECT_TRUE(client->keyRefused());
            EXPECT_EQ(client->peerFingerprint(), b.ctx->fingerprint());
            EXPECT_FALSE(clientUp);
        }
        EXPECT_FALSE(client->connected());
    }
}

TEST(TlsConnection, AClientInClearOnTheTlsPortIsEndedWithoutAByteForIt) {
    pl_pollSet set;
    Site b("BETA");
    TlsServer server(set, b, "");
    auto client = pl_tcpConn::create(set);
    bool gone = false;
    std::string got;
    client->onDisconnect = [&] { gone = true; };
    client->onRead = [&] {
        char buf[4096];
        while (size_t n = client->receive(buf, sizeof buf)) got.append(buf, n);
    };
    ASSERT_TRUE(client->open("127.0.0.1", server.server.port()));
    ASSERT_TRUE(pump(set, [&] { return client->connected(); }));
    const std::string card = "a card in clear, long enough to look like a record header\r\n";
    client->send(card.data(), card.size());
    ASSERT_TRUE(pump(set, [&] { return gone && server.failed == 1; }));
    EXPECT_EQ(server.connected, 0);
    EXPECT_EQ(got.find("card"), std::string::npos);
}
