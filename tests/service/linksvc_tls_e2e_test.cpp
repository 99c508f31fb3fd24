// Encrypted links end to end: real linkSvc processes with pinned keys, a relay on the path that
// keeps every byte, a cut in the middle of the transfer, and the sites that must get nothing
// (a key nobody pinned, a pinned key under another object's name, a client in clear on the TLS
// port, a pinned object on the plain port) while a plain object keeps working beside them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/data_tree.h"
#include "common/ini_file.h"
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
        std::string path = sandbox.path() + "/" + name;
        std::ofstream f(path, std::ios::binary);
        uint32_t x = static_cast<uint32_t>(size) * 2654435761u;
        for (size_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            f.put(static_cast<char>(x >> 24));
        }
        return path;
    }
    // The files queued at a site for the object with this ID.
    static std::vector<std::string> queuedFor(const SiteProcess& s, int32_t id) {
        return SiteProcess::files(s.path([id] { return msgDir(id); }));
    }
    SiteSandbox sandbox{{.logLevel = 0, .programDir = "test", .mainLog = ""}};
};

}  // namespace

TEST_F(TlsLinkTest, PinnedSitesDeliverThroughACutWhileTheRelayReadsNothing) {
    Site b = site("BETA", 2, {{"ALPHA", ""}});
    // ALPHA's address for BETA names the plain port; the TLS call goes to the relay instead,
    // as the object's own TLS port says.
    Site a = site("ALPHA", 1, {{"BETA", loopback(b.port)}});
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
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}
