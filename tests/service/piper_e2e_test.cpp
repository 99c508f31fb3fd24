// The remote call dispatcher between two real linkSvc processes over loopback TCP, used through
// siteCtl: "answer ECHO -- cat" at one site, "call" from the other relays 5 MB through it and
// back while a message shares the link; "calls" shows the handler.
#include <gtest/gtest.h>
#include <fcntl.h>

#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "model/messages.h"
#include "model/transport_objects.h"
#include "site_process.h"
#include "site_sandbox.h"
#include "tcp_relay.h"

namespace {

constexpr int kCallMs = 180000;  // generous: sanitizer builds on a loaded machine

// siteCtl of a site as a background process with its standard input and output on files.
class CtlProcess {
public:
    CtlProcess(const SiteProcess& site, const std::vector<std::string>& args, const std::string& in,
               const std::string& out) {
        pid_ = fork();
        if (pid_ == 0) {
            ::setenv(kProgramDirEnv, site.programDir().c_str(), 1);
            const int i = ::open(in.c_str(), O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(i, 0);
            ::dup2(o, 1);
            const int e = ::open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(e, 2);
            std::vector<std::string> all{SiteProcess::program("siteCtl")};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~CtlProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code once it ended within the time, else -1.
    int wait(int timeoutMs) {
        int code = -1;
        waitFor([&] {
            int status = 0;
            if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            return true;
        }, timeoutMs);
        return code;
    }
    void terminate() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }

private:
    pid_t pid_ = -1;
};

class PiperE2eTest : public ::testing::Test {
protected:
    std::unique_ptr<SiteProcess> site(const std::string& name, int id, int port, const std::string& other,
                                      const std::string& address, int number) {
        auto s = std::make_unique<SiteProcess>(sandbox.path(), name);
        std::string out;
        EXPECT_EQ(s->ctl({"init", name, "--id", std::to_string(id), "--tcp-port", std::to_string(port)}, &out), 0)
            << out;
        std::vector<std::string> add{"object", "add", other, "--number", std::to_string(number)};
        if (!address.empty()) add.insert(add.end(), {"--ip", address});
        EXPECT_EQ(s->ctl(add, &out), 0) << out;
        return s;
    }
    std::string data(const std::string& name, size_t size, uint32_t seed) {
        const std::string path = sandbox.path() + "/" + name;
        std::string bytes(size, '\0');
        uint32_t x = seed * 2654435761u;
        for (auto& c : bytes) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        writeWholeFile(path, bytes);
        return path;
    }

    SiteSandbox sandbox{{.logLevel = 0, .programDir = "test", .mainLog = ""}};
};

}  // namespace

TEST_F(PiperE2eTest, ACallThroughAnEchoingCommandCarriesFiveMegabytesBothWaysBesideAMessage) {
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort();
    auto a = site("ALPHA", 1, pa, "BETA", "127.0.0.1:" + std::to_string(pb), 7);
    auto b = site("BETA", 2, pb, "ALPHA", "", 3);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());

    // The service pipe is there once the dispatcher has written its (empty) list of calls.
    ASSERT_TRUE(waitFor([&] { return b->ctl({"calls"}) == 0 && a->ctl({"calls"}) == 0; }, 30000)) << b->log();
    const std::string empty = data("empty", 0, 1);
    CtlProcess echo(*b, {"answer", "ECHO", "--", "cat"}, empty, sandbox.path() + "/echo.out");
    std::string calls;
    ASSERT_TRUE(waitFor([&] {
        b->ctl({"calls"}, &calls);
        return calls.find("\"ECHO\"") != std::string::npos;
    }, 30000)) << calls << b->log() << SiteProcess::read(sandbox.path() + "/echo.out.err");

    const std::string message = data("message.bin", 2000000, 2);
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "Рядом с вызовом", message}), 0);
    const std::string input = data("input.bin", 5 * 1024 * 1024, 3);
    const std::string output = sandbox.path() + "/output.bin";
    CtlProcess call(*a, {"call", "BETA", "ECHO", "--priority", "2"}, input, output);
    const int code = call.wait(kCallMs);
    std::string got, want, errText;
    readWholeFile(output, got);
    readWholeFile(input, want);
    readWholeFile(output + ".err", errText);
    ASSERT_EQ(code, 0) << errText << a->log() << b->log();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);

    // The message went over the same link.
    const std::string own = b->path([] { return msgDir(readSelfID()); });
    ASSERT_TRUE(waitFor([&] {
        for (const auto& n : SiteProcess::files(own)) {
            o_msh m;
            std::string err;
            if (m.load(joinPath(own, n), err) && !m.isReceipt() && m.name == "Рядом с вызовом") return true;
        }
        return false;
    }, kCallMs)) << a->log();
    echo.terminate();
    EXPECT_EQ(echo.wait(15000), 0);
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
    EXPECT_NE(a->log().find("Исходящий вызов по номеру 700"), std::string::npos);
    EXPECT_NE(b->log().find("Входящий запрос для обработчика ECHO"), std::string::npos);
}

// The link under a call breaks: the call ends at both sites, the caller's siteCtl says why and
// exits with a failure, and the answering command ends.
TEST_F(PiperE2eTest, ACallWhoseLinkIsCutEndsOnBothSides) {
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort();
    TcpRelay relay(pb);
    relay.cutAfter(1024 * 1024);
    auto a = site("ALPHA", 1, pa, "BETA", "127.0.0.1:" + std::to_string(relay.port()), 7);
    auto b = site("BETA", 2, pb, "ALPHA", "", 3);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(waitFor([&] { return b->ctl({"calls"}) == 0 && a->ctl({"calls"}) == 0; }, 30000)) << b->log();
    const std::string empty = data("empty", 0, 1);
    CtlProcess echo(*b, {"answer", "ECHO", "--", "cat"}, empty, sandbox.path() + "/echo.out");
    std::string calls;
    ASSERT_TRUE(waitFor([&] {
        b->ctl({"calls"}, &calls);
        return calls.find("\"ECHO\"") != std::string::npos;
    }, 30000)) << calls;

    const std::string input = data("input.bin", 8 * 1024 * 1024, 3);
    CtlProcess call(*a, {"call", "BETA", "ECHO"}, input, sandbox.path() + "/output.bin");
    const int code = call.wait(60000);
    std::string errText;
    readWholeFile(sandbox.path() + "/output.bin.err", errText);
    EXPECT_EQ(relay.cuts(), 1);
    EXPECT_EQ(code, 1) << errText << a->log() << b->log();
    EXPECT_NE(errText.find("siteCtl call: "), std::string::npos) << errText;
    // At the answering site the call is gone once its command ended.
    EXPECT_TRUE(waitFor([&] {
        b->ctl({"calls"}, &calls);
        return calls.find("\"ECHO\"") != std::string::npos && calls.find("  call ") == std::string::npos;
    }, 60000)) << calls << b->log();
    echo.terminate();
    EXPECT_EQ(echo.wait(15000), 0);
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}
