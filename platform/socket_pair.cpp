// Local stream socket pairs over the POSIX socket calls.
#include "socket_pair.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// A null errorText is left alone; otherwise it gets "what: reason".
void setError(std::string* errorText, const char* what, int err) {
    if (errorText) *errorText = std::string(what) + ": " + std::strerror(err);
}
}  // namespace

// On failure both descriptors become -1, so plSocketClose on them afterwards does nothing.
bool plSocketPair(int fds[2], std::string* errorText) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        setError(errorText, "socketpair", errno);
        fds[0] = fds[1] = -1;
        return false;
    }
    return true;
}

size_t plSocketRead(int fd, uint8_t* buf, size_t cap, bool& closed, std::string* errorText) {
    closed = false;
    if (fd < 0) {
        closed = true;
        return 0;
    }
    // A zero cap returns 0 with closed false without asking the socket, so it cannot reveal an
    // ended peer.
    if (cap == 0) return 0;
    for (;;) {
        const ssize_t r = ::recv(fd, buf, cap, 0);
        if (r > 0) return static_cast<size_t>(r);
        if (r == 0) {
            closed = true;
            return 0;
        }
        if (errno == EINTR) continue;
        // Nothing waiting reads as 0 with closed false; only closed tells this apart from the end
        // of the stream.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        setError(errorText, "recv", errno);
        closed = true;
        return 0;
    }
}

size_t plSocketWrite(int fd, const uint8_t* data, size_t n, bool& closed, std::string* errorText) {
    closed = false;
    if (fd < 0) {
        closed = true;
        return 0;
    }
    if (n == 0) return 0;
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error here instead of SIGPIPE; the
        // count returned may be short of n.
        const ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
        if (r >= 0) return static_cast<size_t>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        setError(errorText, "send", errno);
        closed = true;
        return 0;
    }
}

size_t plSocketAvailable(int fd) {
    int n = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

bool plSocketAtEnd(int fd) {
    if (fd < 0) return true;
    uint8_t c;
    for (;;) {
        // Peeks one byte without taking it: a byte means not at the end, 0 means the peer's end,
        // EAGAIN means open but empty, and any other error counts as the end.
        const ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r > 0) return false;
        if (r == 0) return true;
        if (errno == EINTR) continue;
        return !(errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void plSocketShutdown(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Taken by reference so the caller's copy is reset and cannot be closed twice.
void plSocketClose(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
