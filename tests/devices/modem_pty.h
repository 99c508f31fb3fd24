// Helpers of the serial device tests: a pseudo-terminal whose master side plays a modem (or the
// far end of a cable) by script, a program folder whose ini file maps COM ports to paths, the
// identity block a far side opens with, and a bounded worker loop.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ini_file.h"
#include "common/diag_log.h"
#include "common/data_tree.h"
#include "link/blocks.h"
#include "platform/poll_set.h"
#include "site_sandbox.h"

// A program folder for one test (SITENET_PROGRAM_DIR points at it while it lives) whose ini
// file maps "COM<n>" to device paths; the log is left as it is.
class ProgramFolder {
public:
    void mapPort(int n, const std::string& path) {
        IniFile ini(programIniPath());
        ini.load();
        ini.writeValue("ports", "COM" + std::to_string(n), path);
        ini.save();
    }
    const std::string& root() const { return sandbox_.programDir(); }
    const std::string& tmp() const { return sandbox_.path(); }

private:
    SiteSandbox sandbox_{{.programDir = "prog", .mainLog = ""}};
};

// The master side of a pseudo-terminal, served by a thread: every line that arrives (ending in
// a carriage return) is recorded, and the reply function's answer is written back. Used as a
// scripted modem for the command side of the modem device.
class ScriptedPty {
public:
    using Reply = std::function<std::string(const std::string& line)>;

    ScriptedPty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            char name[128];
            if (::ptsname_r(master_, name, sizeof name) == 0) slave_ = name;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPty() {
        stop_ = true;
        thread_.join();
        closeMaster();
    }
    bool ok() const { return master_ >= 0 && !slave_.empty(); }
    const std::string& slavePath() const { return slave_; }

    // The answer to each received line (defaultReply unless set).
    void setReply(Reply r) {
        std::lock_guard g(m_);
        reply_ = std::move(r);
    }
    // Bytes from the "modem" to the device.
    void send(const std::string& bytes) {
        std::lock_guard g(m_);
        if (master_ >= 0) (void)::write(master_, bytes.data(), bytes.size());
    }
    std::vector<std::string> lines() {
        std::lock_guard g(m_);
        return lines_;
    }
    // Everything received, lines or not.
    std::string received() {
        std::lock_guard g(m_);
        return all_;
    }
    // The far end goes away: the device sees its line hang up.
    void closeMaster() {
        std::lock_guard g(m_);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    // A modem answers commands with "OK", but a call command with the call's outcome, which
    // the tests send themselves.
    static std::string defaultReply(const std::string& line) {
        if (line.rfind("AT", 0) != 0) return {};
        if (line.rfind("ATD", 0) == 0 || line == "ATA") return {};
        return "OK";
    }

private:
    void run() {
        std::string part;
        while (!stop_) {
            int fd;
            {
                std::lock_guard g(m_);
                fd = master_;
            }
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 10);
            if (r <= 0) continue;
            if (!(p.revents & POLLIN)) {
                // No slave open (POLLHUP): nothing to read until the device opens it.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::lock_guard g(m_);
            all_.append(buf, static_cast<size_t>(n));
            part.append(buf, static_cast<size_t>(n));
            size_t cr;
            while ((cr = part.find('\r')) != std::string::npos) {
                std::string line = part.substr(0, cr);
                part.erase(0, cr + 1);
                if (!line.empty() && line.front() == '\n') line.erase(0, 1);
                if (line.empty()) continue;
                lines_.push_back(line);
                std::string answer = reply_ ? reply_(line) : defaultReply(line);
                if (!answer.empty() && master_ >= 0) {
                    answer = "\r\n" + answer + "\r\n";
                    (void)::write(master_, answer.data(), answer.size());
                }
            }
        }
    }

    std::mutex m_;
    int master_ = -1;
    std::string slave_;
    Reply reply_;
    std::vector<std::string> lines_;
    std::string all_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A block the far side would send first: its identity record.
inline std::string identityBlock(const std::string& first, const std::string& second) {
    uint8_t ident[kIdentSize];
    writeIdentity(ident, first, second);
    o_blockHead h;
    h.sndType = snd_iAm;
    h.blockNo = 1;
    std::vector<uint8_t> out(kBlockHeadSize + kIdentSize);
    const size_t n = buildBlock(out.data(), out.size(), h, ident, kIdentSize);
    return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

// The worker loop of a test: wait on the poll set up to 10 ms, then the ticks; at most maxSteps
// passes. True when done() held.
inline bool runLoop(pl_pollSet& set, const std::function<void()>& ticks, const std::function<bool()>& done,
                    int maxSteps = 1000) {
    for (int i = 0; i < maxSteps; ++i) {
        if (done()) return true;
        set.wait(10);
        if (ticks) ticks();
    }
    return done();
}
