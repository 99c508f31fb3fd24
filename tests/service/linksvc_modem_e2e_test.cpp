// linkSvc end to end over switched lines: two service processes whose dial-up channels sit on
// modems of the modemEmu program and call each other through its emulated exchange, the line
// carrying data at the modem's speed.
#include <gtest/gtest.h>

#include <fstream>

#include "site_deliveries.h"
#include "site_process.h"
#include "site_sandbox.h"

namespace {

constexpr int kDeliveryMs = 180000;  // generous: sanitizer builds on a loaded machine, modems ring first

// The modemEmu program run as a child: modems with telephone numbers behind symlinked ptys.
class ModemEmuProcess {
public:
    ModemEmuProcess(const std::vector<std::pair<std::string, std::string>>& modems, const std::string& out)
        : out_(out) {
        std::vector<std::string> all{std::string(SITENET_BINARY_DIR) + "/tests/modemEmu",
                                     "--ring-interval", "1000", "--no-answer", "60000", "--speed", "115200",
                                     "--throttle"};
        for (const auto& [number, path] : modems) {
            all.push_back("--modem");
            all.push_back(number + "=" + path);
        }
        pid_ = fork();
        if (pid_ == 0) {
            FILE* f = std::freopen(out.c_str(), "w", stdout);
            (void)f;
            ::dup2(1, 2);
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~ModemEmuProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!waitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 15000)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ModemEmuProcess(const ModemEmuProcess&) = delete;
    ModemEmuProcess& operator=(const ModemEmuProcess&) = delete;

    std::string output() const { return SiteProcess::read(out_); }

private:
    std::string out_;
    pid_t pid_ = -1;
};

class LinkSvcModemTest : public ::testing::Test {
protected:
    // A site whose dial-up channel on COM3 is the modem behind modemPath, knowing the other site
    // by its telephone number only.
    std::unique_ptr<SiteProcess> site(const std::string& name, int id, const std::string& modemPath,
                                      const std::string& other, const std::string& otherPhone) {
        auto s = std::make_unique<SiteProcess>(sandbox.path(), name);
        std::string out;
        EXPECT_EQ(s->ctl({"init", name, "--id", std::to_string(id), "--tcp-port",
                          std::to_string(SiteProcess::freePort())},
                         &out),
                  0)
            << out;
        std::ofstream(s->programDir() + "/linkSvc.ini") << "[ports]\nCOM3=" << modemPath << "\n";
        EXPECT_EQ(s->ctl({"channel", "add", "dialup", "COM3"}, &out), 0) << out;
        EXPECT_EQ(s->ctl({"object", "add", other, "--phone", otherPhone}, &out), 0) << out;
        return s;
    }
    std::string data(const std::string& name, size_t size) {
        std::string path = sandbox.path() + "/" + name;
        std::ofstream f(path, std::ios::binary);
        uint32_t x = 2463534242u;
        for (size_t i = 0; i < size; ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            f.put(static_cast<char>(x));
        }
        return path;
    }
    SiteSandbox sandbox{{.logLevel = 0, .programDir = "test", .mainLog = ""}};
};

}  // namespace

// Each site's messages wait until that site dials: A calls B first; B, whose modem's call has
// just ended, then calls A on the same modem.
TEST_F(LinkSvcModemTest, TwoServicesCallEachOtherOverDialUpModemsAndDeliverWithReceipts) {
    const std::string modemA = sandbox.path() + "/modemA", modemB = sandbox.path() + "/modemB";
    ModemEmuProcess emu({{"100", modemA}, {"200", modemB}}, sandbox.path() + "/modemEmu.out");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(modemA) && std::filesystem::exists(modemB); }, 30000))
        << emu.output();

    auto a = site("ALPHA", 1, modemA, "BETA", "200");
    auto b = site("BETA", 2, modemB, "ALPHA", "100");
    const std::string fa = data("there.bin", 150000), fb = data("back.bin", 40000);
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "По модему", fa}), 0);
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(a->start());

    ASSERT_TRUE(waitFor([&] { return deliveredAt(*a); }, kDeliveryMs)) << a->log() << b->log() << emu.output();
    auto atB = receivedMessages(*b);
    ASSERT_EQ(atB.size(), 1u) << b->log();
    EXPECT_EQ(atB[0].sourObj, "ALPHA");
    EXPECT_TRUE(attachmentEquals(atB[0], fa, sandbox.path() + "/x1"));

    // The first call over (each side logs the end of its connection), so that B has to dial.
    auto callEnded = [](const SiteProcess& s) { return s.log().find("COM3:  - ") != std::string::npos; };
    ASSERT_TRUE(waitFor([&] { return callEnded(*a) && callEnded(*b); }, kDeliveryMs)) << a->log() << b->log();
    ASSERT_EQ(b->ctl({"send", "--to", "ALPHA", "--title", "Обратно", fb}), 0);
    ASSERT_TRUE(waitFor([&] { return deliveredAt(*b); }, kDeliveryMs)) << a->log() << b->log() << emu.output();
    auto atA = receivedMessages(*a);
    ASSERT_EQ(atA.size(), 1u) << a->log();
    EXPECT_EQ(atA[0].sourObj, "BETA");
    EXPECT_TRUE(attachmentEquals(atA[0], fb, sandbox.path() + "/x2"));
    // Both dialled: A's modem for the first call, B's for the second.
    EXPECT_NE(a->log().find("вызов BETA, т.200"), std::string::npos) << a->log();
    EXPECT_NE(b->log().find("вызов ALPHA, т.100"), std::string::npos) << b->log();
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}
