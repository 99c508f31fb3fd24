// Tells the service manager how the service is doing: that it is ready, what it is doing, and
// that its loop is alive (the watchdog). The manager passes its socket in NOTIFY_SOCKET (a path,
// or an abstract name written with a leading "@") and the watchdog interval in WATCHDOG_USEC
// (for the process WATCHDOG_PID names, or any when unset). Without NOTIFY_SOCKET nothing is sent.
#pragma once

#include <cstdint>
#include <string>

class pl_serviceNotify {
public:
    // Reads the environment once. It stays set: a service that starts itself afresh in the same
    // process keeps talking to the manager.
    pl_serviceNotify();
    ~pl_serviceNotify();
    pl_serviceNotify(const pl_serviceNotify&) = delete;
    pl_serviceNotify& operator=(const pl_serviceNotify&) = delete;

    bool active() const { return !address_.empty(); }
    // The watchdog interval in microseconds, 0 when the manager watches nothing.
    uint64_t watchdogUsec() const { return watchdogUsec_; }

    // One datagram of "KEY=value" lines; false with the reason when it could not be sent.
    bool send(const std::string& state, std::string& errorText);
    bool ready(const std::string& status, std::string& errorText);
    bool stopping(std::string& errorText);
    // Sends STATUS= only when the text differs from the last one sent.
    bool status(const std::string& text, std::string& errorText);
    // Called on every pass of the loop that must stay alive: pings the watchdog when half its
    // interval has gone by since the last ping (nowMs: a monotonic millisecond count).
    bool loopPass(uint64_t nowMs, std::string& errorText);

private:
    std::string address_;  // sun_path bytes, a leading NUL for an abstract name
    int fd_ = -1;
    uint64_t watchdogUsec_ = 0;
    uint64_t lastPingMs_ = 0;
    bool pinged_ = false;
    std::string lastStatus_;
};

// Whether standard error is the service manager's journal stream (JOURNAL_STREAM names its
// device and inode): only then do lines with a priority prefix mean something there.
bool stderrIsJournalStream();
