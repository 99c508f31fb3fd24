// A site run as real programs, for the end-to-end tests: its own program folder and data tree,
// set up with the siteCtl program, and linkSvc started and stopped as a child process.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/data_tree.h"

// Polls the condition every 50 ms until it holds or the time is up.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

class SiteProcess {
public:
    SiteProcess(const std::string& root, const std::string& name)
        : name_(name), base_(root + "/" + name), bin_(base_ + "/bin") {
        std::filesystem::create_directories(bin_);
    }
    ~SiteProcess() {
        if (pid_ > 0) stop(SIGKILL);
    }
    SiteProcess(const SiteProcess&) = delete;
    SiteProcess& operator=(const SiteProcess&) = delete;

    static std::string program(const std::string& name) {
        return std::string(SITENET_BINARY_DIR) + (name == "linkSvc" ? "/service/" : "/tools/") + name;
    }
    // A TCP port nobody listens on right now.
    static int freePort() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        ::close(fd);
        return ntohs(a.sin_port);
    }

    // Runs siteCtl for this site; its exit code, with standard output and error in out.
    int ctl(const std::vector<std::string>& args, std::string* out = nullptr) const {
        std::string log = base_ + "/ctl.out";
        pid_t pid = fork();
        if (pid == 0) {
            ::setenv(kProgramDirEnv, bin_.c_str(), 1);
            FILE* f = std::freopen(log.c_str(), "w", stdout);
            (void)f;
            ::dup2(1, 2);
            std::vector<std::string> all{program("siteCtl")};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (out) *out = read(log);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts linkSvc in the foreground as a child process, with the restart switch: a service
    // ends itself to be started afresh (when a new object called in, for one), and in these
    // tests no service manager is there to do it.
    bool start(const std::vector<std::string>& switches = {"/selfrestart"}) {
        pid_ = fork();
        if (pid_ == 0) {
            ::setenv(kProgramDirEnv, bin_.c_str(), 1);
            const std::string out = base_ + "/linkSvc.out";
            FILE* f = std::freopen(out.c_str(), "a", stdout);
            (void)f;
            ::dup2(1, 2);
            std::vector<std::string> all{program("linkSvc")};
            all.insert(all.end(), switches.begin(), switches.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        return pid_ > 0;
    }
    // Sends the signal and waits for the end: the exit code, or 128 + the signal that ended it,
    // or -1 when it did not end in time (it is then killed).
    int stop(int sig = SIGTERM, int timeoutMs = 15000) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        int code = -1;
        waitFor([&] { return exited(code); }, timeoutMs);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        return code;
    }
    // True when the child ended (its code in code).
    bool exited(int& code) {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
    }
    pid_t pid() const { return pid_; }

    const std::string& name() const { return name_; }
    const std::string& programDir() const { return bin_; }
    std::string tree() const { return base_ + "/tsMdm"; }
    // A path of this site's data tree, through the data tree's own functions.
    std::string path(const std::function<std::string()>& of) const {
        const char* old = std::getenv(kProgramDirEnv);
        const std::string saved = old ? old : "";
        ::setenv(kProgramDirEnv, bin_.c_str(), 1);
        std::string p = of();
        if (old)
            ::setenv(kProgramDirEnv, saved.c_str(), 1);
        else
            ::unsetenv(kProgramDirEnv);
        return p;
    }
    // The plain files of a folder, names only.
    static std::vector<std::string> files(const std::string& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.is_regular_file(ec)) names.push_back(e.path().filename().string());
        return names;
    }
    // Every daily log of the service, concatenated.
    std::string log() const {
        std::string all;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(base_ + "/servLogs", ec)) all += read(e.path().string());
        return all + read(base_ + "/linkSvc.out");
    }
    static std::string read(const std::string& file) {
        std::ifstream f(file, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    std::string name_, base_, bin_;
    pid_t pid_ = -1;
};

// A site set up with siteCtl in root that knows one peer, reached by TCP on loopback at peerPort.
inline std::unique_ptr<SiteProcess> siteKnowing(const std::string& root, const std::string& name, int id, int port,
                                                const std::string& peer, int peerPort) {
    auto s = std::make_unique<SiteProcess>(root, name);
    std::string out;
    EXPECT_EQ(s->ctl({"init", name, "--id", std::to_string(id), "--tcp-port", std::to_string(port)}, &out), 0) << out;
    EXPECT_EQ(s->ctl({"object", "add", peer, "--ip", "127.0.0.1:" + std::to_string(peerPort)}, &out), 0) << out;
    return s;
}
