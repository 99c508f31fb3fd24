// siteCtl tls against a temporary site: the key made once and kept, pins written to the
// service's ini file, and the mistakes an operator makes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "data_tree.h"
#include "devices/tls_settings.h"
#include "file_helpers.h"
#include "ini_file.h"
#include "site_sandbox.h"
#include "siteCtl.h"

namespace {

// Return code and captured output of one siteCtl run.
struct CtlResult {
    int code;
    std::string out, err;
};

// SetUp creates the site ALPHA and the transport object BETA before each test, because trust needs
// a known object other than this site.
class SiteCtlTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(run({"init", "ALPHA"}).code, 0);
        ASSERT_EQ(run({"object", "add", "BETA", "--ip", "127.0.0.1:15000"}).code, 0);
    }
    CtlResult run(const CtlArgs& args) {
        std::ostringstream out, err;
        const int code = siteCtlMain(args, out, err);
        return {code, out.str(), err.str()};
    }
    // Returns the 79 characters after "fingerprint ", the length of 32 bytes written as 16
    // colon-separated groups of 4 hex digits (16·4 + 15 = 79). Returns empty if the word is
    // absent.
    static std::string fingerprintIn(const std::string& text) {
        const size_t at = text.find("fingerprint ");
        return at == std::string::npos ? std::string() : text.substr(at + 12, 79);
    }
    // Permission bits only. A file that cannot be stat'ed yields 0, so a missing file fails the
    // 0600 check.
    static unsigned modeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }
    // Reads the TLS settings the service would load from its ini file, with 14459 as the plain
    // port. Any read error fails the calling test.
    o_tlsSettings settings() {
        std::string err;
        auto s = readTlsSettings(joinPath(programDir(), "linkSvc.ini"), 14459, err);
        EXPECT_EQ(err, "");
        return s;
    }
    SiteSandbox sandbox{{.programDir = "bin", .mainLog = ""}};
};

}  // namespace

// tls show exits with 1 before a key exists. The key and certificate must be owner-only (0600),
// and the ini file must then enable TLS on the port one above the plain one with the new
// fingerprint.
TEST_F(SiteCtlTlsTest, InitMakesAPrivateKeyOnceAndShowTellsItsFingerprint) {
    EXPECT_EQ(run({"tls", "show"}).code, 1) << "no key yet";
    checkReconfigure();  // whatever the site's set-up signalled
    const CtlResult made = run({"tls", "init"});
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string fp = fingerprintIn(made.out);
    std::string norm;
    ASSERT_TRUE(plTlsParseFingerprint(fp, norm)) << made.out;
    EXPECT_EQ(modeOf(tlsKeyFile()), 0600u);
    EXPECT_EQ(modeOf(tlsCertFile()), 0600u);
    EXPECT_EQ(fingerprintIn(run({"tls", "show"}).out), fp);
    auto s = settings();
    ASSERT_TRUE(s.enabled());
    EXPECT_EQ(s.context->fingerprint(), fp);
    EXPECT_EQ(s.port, 14460) << "the plain port + 1";
    // A running service takes a key made or replaced at its reconfiguration.
    EXPECT_TRUE(checkReconfigure()) << "the new key is signalled";

    // A second init must not quietly replace the key other sites pinned.
    const CtlResult again = run({"tls", "init"});
    // The refusal must leave the key and its fingerprint as they were. Only --force replaces them,
    // and it signals the change again.
    EXPECT_EQ(again.code, 1);
    EXPECT_FALSE(checkReconfigure()) << "nothing changed, nothing signalled";
    EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
    EXPECT_EQ(fingerprintIn(run({"tls", "show"}).out), fp);
    const CtlResult forced = run({"tls", "init", "--force"});
    ASSERT_EQ(forced.code, 0) << forced.err;
    EXPECT_NE(fingerprintIn(forced.out), fp);
    EXPECT_EQ(fingerprintIn(run({"tls", "show"}).out), fingerprintIn(forced.out));
    EXPECT_TRUE(checkReconfigure());
}

// The fingerprint is typed with a space and mixed case, and the object is named in lower case. It
// is stored normalised to upper-case colon groups under "BETA", and forget removes it again.
TEST_F(SiteCtlTlsTest, TrustPinsAKnownObjectsKeyAndForgetUnpinsIt) {
    const std::string typed = "00112233445566778899aabbccddeeff 00112233445566778899AABBCCDDEEFF";
    ASSERT_EQ(run({"tls", "trust", "beta", typed}).code, 0);
    const std::string fp = "0011:2233:4455:6677:8899:AABB:CCDD:EEFF:0011:2233:4455:6677:8899:AABB:CCDD:EEFF";
    EXPECT_EQ(settings().pinOf("BETA"), fp);
    EXPECT_EQ(iniReadStr(joinPath(programDir(), "linkSvc.ini"), kTlsKeysSection, "BETA", ""), fp)
        << "kept under the object's own spelling";
    EXPECT_EQ(run({"tls", "forget", "BETA"}).code, 0);
    EXPECT_EQ(settings().pinOf("BETA"), "");
}

// Code 2 marks malformed input (bad fingerprint, missing argument, unknown subcommand). Code 1
// marks well-formed requests the site's state refuses (unknown object, the site itself, nothing to
// forget).
TEST_F(SiteCtlTlsTest, MistakesAreRefusedWithoutTouchingThePins) {
    const std::string good(64, 'a');
    const struct {
        CtlArgs args;
        int code;
        std::string says;
    } cases[] = {
        {{"tls", "trust", "BETA", "abcd"}, 2, "not a fingerprint"},
        {{"tls", "trust", "BETA", good.substr(1) + "x"}, 2, "not a fingerprint"},
        {{"tls", "trust", "GAMMA", good}, 1, "no transport object"},
        {{"tls", "trust", "ALPHA", good}, 1, "is this site"},
        {{"tls", "forget", "BETA"}, 1, "no key is pinned"},
        {{"tls", "trust", "BETA"}, 2, "usage"},
        {{"tls", "rotate"}, 2, "usage"},
    };
    for (const auto& c : cases) {
        const CtlResult r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[1] << " " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // No refused case may have written a pin, so the pin list is still empty.
    EXPECT_TRUE(settings().pins.empty());
}
