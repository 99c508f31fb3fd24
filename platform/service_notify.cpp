// The service manager's notification datagrams.
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The strerror text for an errno value, without the call that failed.
std::string errnoText(int e) { return std::strerror(e); }

// Accepts only a whole, non-empty decimal number: "12" gives 12, while "", "12x", an overflow
// (ERANGE) and a leading "-" (which strtoull would otherwise wrap round) are refused, and value is
// then left untouched.
bool parseUnsigned(const char* text, uint64_t& value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-') return false;
    value = v;
    return true;
}

}  // namespace

pl_serviceNotify::pl_serviceNotify() {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    // Only a path or an abstract name fits sun_path; anything else is ignored as if unset.
    if (socketName && (socketName[0] == '/' || socketName[0] == '@') && std::strlen(socketName) < sizeof(sockaddr_un{}.sun_path)) {
        address_ = socketName;
        // The leading "@" becomes the NUL that marks an abstract name in sun_path, so "@notify" is
        // stored as a NUL followed by "notify".
        if (address_[0] == '@') address_[0] = '\0';
    }
    uint64_t usec = 0, pid = 0;
    const char* pidText = std::getenv("WATCHDOG_PID");
    // The watchdog interval is taken only when WATCHDOG_PID is unset or names this process; a pid
    // that does not parse counts as another process, so watchdogUsec_ stays 0 and loopPass never
    // pings.
    const bool forUs = !pidText || (parseUnsigned(pidText, pid) && pid == static_cast<uint64_t>(::getpid()));
    if (forUs && parseUnsigned(std::getenv("WATCHDOG_USEC"), usec)) watchdogUsec_ = usec;
}

pl_serviceNotify::~pl_serviceNotify() {
    if (fd_ >= 0) ::close(fd_);
}

bool pl_serviceNotify::send(const std::string& state, std::string& errorText) {
    // Without a socket every notification counts as sent, so callers need not check active()
    // first.
    if (!active()) return true;
    // The socket is made on the first send and kept for the object's life; the destructor closes
    // it.
    if (fd_ < 0) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            errorText = "socket: " + errnoText(errno);
            return false;
        }
    }
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, address_.data(), address_.size());
    // A path counts its terminating NUL (to is zeroed, so it is there); an abstract name counts
    // only its own bytes, because trailing NULs would become part of the name: "/run/n" gives
    // offset+7, "@n" gives offset+2.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                               (address_[0] == '\0' ? 0 : 1));
    for (;;) {
        // MSG_DONTWAIT: a full socket queue comes back as EAGAIN and is reported as a failure
        // instead of stalling the loop.
        const ssize_t n = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&to), length);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        // An abstract name is shown with its "@" again, as it was written in NOTIFY_SOCKET.
        errorText = "sendto " + std::string(address_[0] == '\0' ? "@" + address_.substr(1) : address_) + ": " +
                    errnoText(errno);
        return false;
    }
}

bool pl_serviceNotify::ready(const std::string& status, std::string& errorText) {
    // Remembered so that a following status() with the same text sends nothing.
    lastStatus_ = status;
    return send("READY=1\nSTATUS=" + status, errorText);
}

bool pl_serviceNotify::stopping(std::string& errorText) { return send("STOPPING=1", errorText); }

bool pl_serviceNotify::status(const std::string& text, std::string& errorText) {
    if (text == lastStatus_) return true;
    lastStatus_ = text;
    return send("STATUS=" + text, errorText);
}

bool pl_serviceNotify::loopPass(uint64_t nowMs, std::string& errorText) {
    if (!active() || watchdogUsec_ == 0) return true;
    // At most one ping per half interval: WATCHDOG_USEC=120000000 gives 120000000/2000 = 60000 ms
    // between pings; the first pass always pings, since pinged_ starts false.
    if (pinged_ && nowMs - lastPingMs_ < watchdogUsec_ / 2000) return true;
    pinged_ = true;
    lastPingMs_ = nowMs;
    return send("WATCHDOG=1", errorText);
}

bool stderrIsJournalStream() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    const char* colon = std::strchr(stream, ':');
    if (!colon) return false;
    uint64_t dev = 0, ino = 0;
    // JOURNAL_STREAM holds "device:inode" in decimal; both parts must parse whole, or the answer
    // is false.
    if (!parseUnsigned(std::string(stream, colon).c_str(), dev) || !parseUnsigned(colon + 1, ino)) return false;
    struct stat st {};
    // Only a match with what descriptor 2 really is counts, so a stderr redirected elsewhere after
    // the manager set the variable is not taken for the journal.
    return ::fstat(2, &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}
