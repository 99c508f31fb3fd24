// Encrypted links end to end: real linkSvc processes with pinned keys, a relay on the path that
// keeps every byte, a cut in the middle of the transfer, and the sites that must get nothing
// (a key nobody pinned, a pinned key under another object's name, a client in clear on the TLS
// port, a pinned object on the plain port) while a plain object keeps working beside them, and a
// site's key replaced while its service runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/data_tree.h"
#include "common/ini_file.h"
#include "engine_pair.h"
#include "site_deliveries.h"
#include "site_process.h"
#include "site_sandbox.h"
#include "tcp_relay.h"

namespace {

constexpr int kDeliveryMs = 90000;  // generous: sanitizer builds on a loaded machine

class TlsLinkTest : public ::testing::Test {
protected:
    struct Site {
        std::unique_ptr<SiteProcess> proc;
        int port = 0, tlsPort = 0;
        std::string fingerprint;
        SiteProcess* operator->() const { return proc.get(); }
        SiteProcess& operator*() const { return *proc; }
    };
    // A site with its plain and TLS ports and the objects it knows ("NAME" -> address, may be
    // empty); withKey: it makes its key.
    Site site(const std::string& name, int id, const std::vector<std::pair<std::string, std::string>>& objects,
              bool withKey = true) {
        Site s;
        s.proc = std::make_unique<SiteProcess>(sandbox.path(), name);
        s.port = SiteProcess::freePort();
        s.tlsPort = SiteProcess::freePort();
        std::string out;
        EXPECT_EQ(s->ctl({"init", name, "--id", std::to_string(id), "--tcp-port", std::to_string(s.port)}, &out), 0)
            << out;
        for (const auto& [object, address] : objects) {
            std::vector<std::string> add{"object", "add", object};
            if (!address.empty()) add.insert(add.end(), {"--ip", address});
            EXPECT_EQ(s->ctl(add, &out), 0) << out;
        }
        setIni(s, "tls", "port", std::to_string(s.tlsPort));
        if (withKey) {
            EXPECT_EQ(s->ctl({"tls", "init"}, &out), 0) << out;
            const size_t at = out.find("fingerprint ");
            s.fingerprint = at == std::string::npos ? std::string() : out.substr(at + 12, 79);
        }
        return s;
    }
    static void setIni(const Site& s, const std::string& section, const std::string& key, const std::string& value) {
        EXPECT_TRUE(iniWriteStr(s->programDir() + "/linkSvc.ini", section, key, value));
    }
    static void trust(const Site& s, const std::string& name, const std::string& fingerprint) {
        std::string out;
        EXPECT_EQ(s->ctl({"tls", "trust", name, fingerprint}, &out), 0) << out;
    }
    static std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }
    std::string data(const std::string& name, size_t size) {
        return makeDataFile(sandbox.path(), name, size, static_cast<uint32_t>(size));
    }
    SiteSandbox sandbox{{.logLevel = 0, .programDir = "test", .mainLog = ""}};
};

}  // namespace

// Paced and streaming: the same delivery over the same TLS sessions.
class TlsDeliveryTest : public TlsLinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TlsDeliveryTest, PinnedSitesDeliverThroughACutWhileTheRelayReadsNothing) {
    Site b = site("BETA", 2, {{"ALPHA", ""}});
    // ALPHA's address for BETA names the plain port; the TLS call goes to the relay instead,
    // as the object's own TLS port says.
    Site a = site("ALPHA", 1, {{"BETA", loopback(b.port)}});
    if (GetParam()) {
        setIni(a, "common", "tcpStreaming", "yes");
        setIni(b, "common", "tcpStreaming", "yes");
    }
    TcpRelay relay(b.tlsPort);
    relay.record();
    relay.cutAfter(2 * 1024 * 1024);
    setIni(a, "tls ports", "BETA", std::to_string(relay.port()));
    trust(a, "BETA", b.fingerprint);
    trust(b, "ALPHA", a.fingerprint);
    const std::string title = "QuarterlyFiguresForTheBoard";
    const std::string f = data("secret.bin", 5 * 1024 * 1024);
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", title, f}), 0);
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(a->start());

    // While the link is up, the operator sees it encrypted, with the key at the other end.
    std::string status;
    EXPECT_TRUE(waitFor([&] { return a->ctl({"status"}, &status) == 0 &&
                                     status.find("encrypted (TLS), peer key " + b.fingerprint) != std::string::npos; },
                        kDeliveryMs)) << status;
    ASSERT_TRUE(waitFor([&] { return deliveredAt(*a); }, kDeliveryMs)) << a->log() << b->log();
    auto atB = receivedMessages(*b);
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_TRUE(attachmentEquals(atB[0], f, sandbox.path() + "/x"));
    EXPECT_EQ(relay.cuts(), 1);
    EXPECT_GE(relay.connections(), 2);
    EXPECT_NE(b->log().find("возобновление с поз="), std::string::npos) << "resumed, not sent again";
    EXPECT_NE(b->log().find("соединение зашифровано (TLS), ключ удаленного объекта " + a.fingerprint),
              std::string::npos);

    const std::string seen = relay.recorded();
    EXPECT_GT(seen.size(), 5u * 1024 * 1024) << "the whole transfer went through the relay";
    std::string original;
    ASSERT_TRUE(readWholeFile(f, original));
    EXPECT_EQ(seen.find(title), std::string::npos);
    for (size_t at : {size_t{4096}, original.size() / 2, original.size() - 100})
        EXPECT_EQ(seen.find(original.substr(at, 48)), std::string::npos) << at;
    if (GetParam()) {
        EXPECT_NE(a->log().find("ТСР: потоковый режим"), std::string::npos);
    }
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, TlsDeliveryTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "streaming" : "paced"; });

TEST_F(TlsLinkTest, SitesWithoutTheRightKeyGetNothingWhileAPlainObjectWorksBeside) {
    // BETA pinned ALPHA's real key (held by nobody here) and GAMMA's; a message waits for ALPHA.
    Site b = site("BETA", 2, {{"ALPHA", ""}, {"GAMMA", ""}, {"DELTA", ""}});
    const std::string realAlpha = "A1A1:A1A1:A1A1:A1A1:A1A1:A1A1:A1A1:A1A1:A1A1:A1A1:A1A1:A1A1:A1A1:A1A1:A1A1:A1A1";
    trust(b, "ALPHA", realAlpha);
    const std::string waiting = data("for-alpha.bin", 20000);
    ASSERT_EQ(b->ctl({"send", "--to", "ALPHA", "--title", "ForAlphaOnly", waiting}), 0);
    const auto queuedAtB = queuedFiles(*b);
    ASSERT_EQ(queuedAtB.size(), 1u);
    ASSERT_TRUE(b->start());

    // Each row: a site calling itself ALPHA, and the line BETA writes when it refuses it.
    enum Kind { unpinnedKey, keyOfAnotherObject, clearOnTlsPort, clearOnPlainPort };
    const struct {
        const char* what;
        Kind kind;
        std::string says;
    } rows[] = {
        {"a key nobody pinned", unpinnedKey, "отвергнут ключ TLS клиента"},
        {"GAMMA's pinned key under ALPHA's name", keyOfAnotherObject, "закреплен не за этим объектом"},
        {"a client in clear on the TLS port", clearOnTlsPort, "согласование TLS с"},
        {"ALPHA in clear on the plain port", clearOnPlainPort, "соединение без шифрования не принимается"},
    };
    const std::string attempt = data("from-impostor.bin", 3000);
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const bool tls = row.kind == unpinnedKey || row.kind == keyOfAnotherObject;
        const int callPort = row.kind == clearOnPlainPort ? b.port : b.tlsPort;
        Site imp;
        imp.proc = std::make_unique<SiteProcess>(sandbox.path() + "/row" + std::to_string(++n), "ALPHA");
        std::string out;
        ASSERT_EQ(imp->ctl({"init", "ALPHA", "--id", "1", "--tcp-port", std::to_string(SiteProcess::freePort())}, &out), 0);
        ASSERT_EQ(imp->ctl({"object", "add", "BETA", "--ip", loopback(callPort)}, &out), 0);
        if (tls) {
            ASSERT_EQ(imp->ctl({"tls", "init"}, &out), 0) << out;
            imp.fingerprint = out.substr(out.find("fingerprint ") + 12, 79);
            trust(imp, "BETA", b.fingerprint);
            setIni(imp, "tls ports", "BETA", std::to_string(callPort));
        }
        if (row.kind == keyOfAnotherObject) trust(b, "GAMMA", imp.fingerprint);
        ASSERT_EQ(imp->ctl({"send", "--to", "BETA", "--title", "Impostor", attempt}), 0);
        const size_t errBefore = SiteProcess::files(b->path([] { return inpErrDir(); })).size();
        const size_t logBefore = b->log().size();
        ASSERT_TRUE(imp->start());
        ASSERT_TRUE(waitFor([&] { return b->log().find(row.says, logBefore) != std::string::npos; }, kDeliveryMs))
            << b->log().substr(logBefore);
        if (row.kind == unpinnedKey) {
            EXPECT_NE(b->log().find(imp.fingerprint, logBefore), std::string::npos) << "the refused key is named";
        }
        if (row.kind == keyOfAnotherObject || row.kind == clearOnPlainPort) {
            EXPECT_EQ(SiteProcess::files(b->path([] { return inpErrDir(); })).size(), errBefore + 1) << "the card is kept aside";
        }
        EXPECT_EQ(imp->stop(), 0);
        EXPECT_TRUE(receivedMessages(*imp).empty());
        EXPECT_EQ(queuedFiles(*b), queuedAtB) << "nothing of BETA's queue left";
        EXPECT_TRUE(receivedMessages(*b).empty());
    }

    // A site without keys, unpinned, on the plain port.
    Site d = site("DELTA", 4, {{"BETA", loopback(b.port)}}, false);
    ASSERT_EQ(d->ctl({"send", "--to", "BETA", "--title", "Plain", attempt}), 0);
    ASSERT_TRUE(d->start());
    ASSERT_TRUE(waitFor([&] { return deliveredAt(*d); }, kDeliveryMs)) << d->log() << b->log();
    EXPECT_EQ(receivedMessages(*b).size(), 1u);
    EXPECT_EQ(queuedFiles(*b), queuedAtB);
    EXPECT_EQ(d->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

// "siteCtl tls init --force" while the service runs: the service takes the new key at the
// reconfiguration signal init gives, and a site that pinned only the new key gets through.
TEST_F(TlsLinkTest, AKeyReplacedWhileTheServiceRunsIsTheOneTheNextCallerSees) {
    Site b = site("BETA", 2, {{"ALPHA", ""}});
    Site a = site("ALPHA", 1, {{"BETA", loopback(b.port)}});
    setIni(a, "tls ports", "BETA", std::to_string(b.tlsPort));
    trust(b, "ALPHA", a.fingerprint);
    ASSERT_TRUE(b->start());
    // A signal given before the service has read its settings is taken with them at the start.
    ASSERT_TRUE(waitFor([&] { return b->log().find("Начало работы") != std::string::npos; }, kDeliveryMs));
    std::string out;
    ASSERT_EQ(b->ctl({"tls", "init", "--force"}, &out), 0) << out;
    const std::string fresh = out.substr(out.find("fingerprint ") + 12, 79);
    ASSERT_NE(fresh, b.fingerprint);
    ASSERT_TRUE(waitFor([&] { return b->log().find("TLS: новый ключ узла " + fresh) != std::string::npos; },
                        kDeliveryMs))
        << b->log();
    trust(a, "BETA", fresh);
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "AfterTheNewKey", data("after.bin", 20000)}), 0);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(waitFor([&] { return deliveredAt(*a); }, kDeliveryMs)) << a->log() << b->log();
    EXPECT_NE(b->log().find("соединение зашифровано (TLS), ключ удаленного объекта " + a.fingerprint),
              std::string::npos);
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}
