// Non-blocking TCP calls, the event-driven connection and the listening server.
#include "tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Maps a getaddrinfo code to the kLookup codes; EAI_NODATA is mapped only where the system defines
// it, and EAI_ADDRFAMILY gives the same code.
int lookupCode(int gai) {
    switch (gai) {
        case EAI_NONAME:
            return kLookupHostNotFound;
#ifdef EAI_NODATA
        case EAI_NODATA:
            return kLookupNoData;
#endif
        case EAI_ADDRFAMILY:
            return kLookupNoData;
        case EAI_AGAIN:
            return kLookupTryAgain;
        case EAI_SYSTEM:
            // EAI_SYSTEM leaves the reason in errno; plTcpLookup zeroes errno before its calls, so
            // a 0 here falls back to kLookupNoRecovery.
            return errno ? errno : kLookupNoRecovery;
        default:
            return kLookupNoRecovery;
    }
}

// Address text of a sockaddr; an IPv4 address mapped into IPv6 shows as IPv4, so a peer has
// one text whichever socket kind accepted it.
bool addressText(const sockaddr_storage& ss, std::string& text, int& port) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        if (!::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf)) return false;
        port = ntohs(a.sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        port = ntohs(a.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            if (!::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf)) return false;
        } else if (!::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf)) {
            return false;
        }
    } else {
        return false;
    }
    text = buf;
    return true;
}

// Zeroes ss and resets len so every call starts clean; false for -1 or an unconnected socket,
// errno then telling why.
bool peerOf(int fd, sockaddr_storage& ss, socklen_t& len) {
    len = sizeof ss;
    std::memset(&ss, 0, sizeof ss);
    return fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

// Returns a non-blocking listening socket, or -1 with err holding the errno of the call that
// failed; the socket is closed before a failure return.
int listenSocket(int family, const sockaddr* addr, socklen_t len, bool dualStack, int backlog,
                 int& err) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
        // With IPV6_V6ONLY off, one IPv6 socket also accepts IPv4 peers, which arrive as mapped
        // addresses.
        const int v6only = dualStack ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(fd, addr, len) != 0 || ::listen(fd, backlog) != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    err = 0;
    return fd;
}

}  // namespace

// Kinds 0 to 6 name in the order of the table; any other gives "ee" and the number, e.g. 9 gives
// "ee9".
std::string socketErrorKindName(int kind) {
    static const char* const names[] = {"eeGeneral",    "eeSend",   "eeReceive", "eeConnect",
                                        "eeDisconnect", "eeAccept", "eeLookup"};
    if (kind >= 0 && kind <= 6) return names[kind];
    return "ee" + std::to_string(kind);
}

bool plTcpLookup(const std::string& host, int port, std::vector<plTcpAddress>& out,
                 int& errorCode) {
    out.clear();
    errorCode = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    errno = 0;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY) {
        // AI_ADDRCONFIG hides loopback-only hosts on a machine without a configured address.
        hints.ai_flags = 0;
        rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    }
    if (rc != 0) {
        errorCode = lookupCode(rc);
        return false;
    }
    // Only IPv4 and IPv6 results are kept, each as its raw sockaddr bytes, in the order the
    // resolver gave; open() tries them in that order.
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
        plTcpAddress a;
        a.family = p->ai_family;
        const auto* b = reinterpret_cast<const uint8_t*>(p->ai_addr);
        a.raw.assign(b, b + p->ai_addrlen);
        out.push_back(std::move(a));
    }
    ::freeaddrinfo(res);
    // A host that resolves only to other families fails with kLookupNoData.
    if (out.empty()) errorCode = kLookupNoData;
    return !out.empty();
}

// Starts the connect without waiting; EINPROGRESS is the usual outcome, so the returned socket may
// not be connected yet, and plTcpConnectResult tells once it turns writable.
int plTcpConnectStart(const plTcpAddress& address, int& err) {
    err = 0;
    int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    const int one = 1;
    // Blocks go out as whole batches already; waiting for more bytes only adds delay.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(address.raw.data()),
                  static_cast<socklen_t>(address.raw.size())) != 0 &&
        errno != EINPROGRESS) {
        err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Called when the socket signals: SO_ERROR holds the errno of a failed connect (e.g.
// ECONNREFUSED); no error and a peer means connected.
int plTcpConnectResult(int fd) {
    int e = 0;
    socklen_t len = sizeof e;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return errno;
    if (e) return e;
    sockaddr_storage ss;
    socklen_t sl;
    // Writable without an error but without a peer: still on its way.
    if (!peerOf(fd, ss, sl)) return errno == ENOTCONN ? EINPROGRESS : errno;
    return 0;
}

// Listens on every address through one dual-stack IPv6 socket; only when IPv6 itself is
// unavailable (the three errnos checked) does it fall back to IPv4 INADDR_ANY, while a failure
// such as EADDRINUSE is returned as it is.
int plTcpListen(int port, int& err, int backlog) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    int fd =
        listenSocket(AF_INET6, reinterpret_cast<sockaddr*>(&a6), sizeof a6, true, backlog, err);
    if (fd >= 0) return fd;
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL && err != EPROTONOSUPPORT) return -1;
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<uint16_t>(port));
    return listenSocket(AF_INET, reinterpret_cast<sockaddr*>(&a4), sizeof a4, false, backlog, err);
}

// The address must be a numeric literal: IPv4 is tried first, then IPv6 without dual stack; a host
// name gives EINVAL.
int plTcpListenOn(const std::string& address, int port, int& err, int backlog) {
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    if (::inet_pton(AF_INET, address.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(static_cast<uint16_t>(port));
        return listenSocket(AF_INET, reinterpret_cast<sockaddr*>(&a4), sizeof a4, false, backlog,
                            err);
    }
    if (::inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<uint16_t>(port));
        return listenSocket(AF_INET6, reinterpret_cast<sockaddr*>(&a6), sizeof a6, false, backlog,
                            err);
    }
    err = EINVAL;
    return -1;
}

int plTcpAccept(int listenFd, int& err) {
    err = 0;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // EWOULDBLOCK is folded into EAGAIN so callers compare a single value.
        err = errno == EWOULDBLOCK ? EAGAIN : errno;
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Returns the count taken, which may be short, or -1 with err EAGAIN when the buffer is full; n of
// 0 returns 0 without a call.
long plTcpSend(int fd, const void* data, size_t n, int& err) {
    err = 0;
    if (n == 0) return 0;
    for (;;) {
        const ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        err = errno == EWOULDBLOCK ? EAGAIN : errno;
        return -1;
    }
}

// All pieces go out in one sendmsg, and a short count may end in the middle of a piece.
long plTcpSendv(int fd, const iovec* pieces, int count, int& err) {
    err = 0;
    if (count <= 0) return 0;
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(pieces);
    msg.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        const ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        err = errno == EWOULDBLOCK ? EAGAIN : errno;
        return -1;
    }
}

// Returns 0 at the peer's end, -1 with EAGAIN when nothing is waiting.
long plTcpReceive(int fd, void* buf, size_t n, int& err) {
    err = 0;
    for (;;) {
        const ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        err = errno == EWOULDBLOCK ? EAGAIN : errno;
        return -1;
    }
}

size_t plTcpAvailable(int fd) {
    int n = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

void plTcpClose(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Empty when the socket has no peer or its family is neither IPv4 nor IPv6.
std::string plTcpRemoteAddress(int fd) {
    sockaddr_storage ss;
    socklen_t len;
    std::string text;
    int port = 0;
    if (!peerOf(fd, ss, len) || !addressText(ss, text, port)) return {};
    return text;
}

int plTcpRemotePort(int fd) {
    sockaddr_storage ss;
    socklen_t len;
    std::string text;
    int port = 0;
    if (!peerOf(fd, ss, len) || !addressText(ss, text, port)) return 0;
    return port;
}

std::string plTcpRemoteHost(int fd) {
    sockaddr_storage ss;
    socklen_t len;
    if (!peerOf(fd, ss, len)) return {};
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes getnameinfo fail instead of giving the numeric form when no name is found;
    // the address text is then returned.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) == 0)
        return host;
    return plTcpRemoteAddress(fd);
}

int plTcpLocalPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    // A port of 0 binds one the system picks; this reads which one it was.
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    return 0;
}

bool plTcpSetSendBuffer(int fd, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool plTcpSetReceiveBuffer(int fd, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

// ---- pl_tcpConn

std::shared_ptr<pl_tcpConn> pl_tcpConn::create(pl_pollSet& set) {
    // Connections must live in a shared_ptr: registerFd and handle use weak_from_this and
    // shared_from_this, which need an owning pointer.
    return std::shared_ptr<pl_tcpConn>(new pl_tcpConn(set));
}

pl_tcpConn::~pl_tcpConn() { dropFd(); }

// The poll callback holds only a weak pointer, so the set never keeps a released connection alive,
// and a callback after it is gone does nothing.
void pl_tcpConn::registerFd(short events) {
    std::weak_ptr<pl_tcpConn> weak = weak_from_this();
    token_ = set_.add(fd_, events, [weak](short revents) {
        // Keeps the connection alive while its handlers run, whatever they release.
        if (auto self = weak.lock()) self->handle(revents);
    });
}

// Returns to the closed state without onDisconnect; tls_ itself survives, so its error text and
// fingerprint stay readable, and close() is what releases it.
void pl_tcpConn::dropFd() {
    if (token_) set_.remove(token_);
    token_ = 0;
    if (tls_) tls_->shutdown();
    plTcpClose(fd_);
    state_ = State::closed;
    wantWrite_ = false;
    handshaking_ = false;
    readWantsWrite_ = false;
    tlsAttention_ = false;
    tlsIn_.clear();
    tlsInPos_ = 0;
}

void pl_tcpConn::fireError(int kind, int code) {
    if (onError) onError(kind, code);
}

// Callbacks come in the order onLookup, onConnecting, then later onConnect or onError; a failed
// lookup fires eeLookup before open returns false.
bool pl_tcpConn::open(const std::string& host, int port, std::unique_ptr<pl_tlsSession> tls) {
    close();
    tls_ = std::move(tls);
    encrypted_ = keyRefused_ = false;
    peerFingerprint_.clear();
    tlsError_.clear();
    host_ = host;
    port_ = port;
    remoteAddress_.clear();
    remotePort_ = 0;
    addrs_.clear();
    nextAddr_ = 0;
    lastConnectErr_ = 0;
    if (onLookup) onLookup();
    int code = 0;
    if (!plTcpLookup(host, port, addrs_, code)) {
        fireError(eeLookup, code);
        return false;
    }
    if (onConnecting) onConnecting();
    // Only the start of a connect is checked here; a failure found later moves on to the next
    // address in handle.
    if (tryNextAddress()) return true;
    // Every address failed to start: the last errno, or ECONNREFUSED when none was recorded.
    fireError(eeConnect, lastConnectErr_ ? lastConnectErr_ : ECONNREFUSED);
    return false;
}

// Each address is tried once, in order; nextAddr_ advances even on failure, so a retry from handle
// resumes after the one that failed.
bool pl_tcpConn::tryNextAddress() {
    while (nextAddr_ < addrs_.size()) {
        int err = 0;
        const int fd = plTcpConnectStart(addrs_[nextAddr_++], err);
        if (fd < 0) {
            lastConnectErr_ = err;
            continue;
        }
        fd_ = fd;
        state_ = State::connecting;
        // Writability marks the end of a connect, whether it succeeded or failed.
        registerFd(POLLOUT);
        return true;
    }
    return false;
}

// Takes an accepted socket: without TLS it is connected at once and no onConnect fires; with TLS
// the handshake runs from the loop and onConnect follows it.
void pl_tcpConn::adopt(int fd, std::unique_ptr<pl_tlsSession> tls) {
    close();
    tls_ = std::move(tls);
    encrypted_ = keyRefused_ = false;
    peerFingerprint_.clear();
    tlsError_.clear();
    host_.clear();
    port_ = 0;
    fd_ = fd;
    if (!tls_) {
        becomeConnected();
        return;
    }
    state_ = State::connecting;
    remoteAddress_ = plTcpRemoteAddress(fd_);
    remotePort_ = plTcpRemotePort(fd_);
    // The first step waits for the loop (the socket is writable at once): a caller on loopback
    // may answer within that step, and its outcome must not come before whoever adopted the
    // connection has set its handlers.
    handshaking_ = true;
    tls_->attach(fd_);
    registerFd(POLLIN | POLLOUT);
}

void pl_tcpConn::startTls() {
    handshaking_ = true;
    tls_->attach(fd_);
    continueHandshake();
}

void pl_tcpConn::continueHandshake() {
    auto keep = shared_from_this();
    const plTlsStatus st = tls_->handshake();
    if (st == plTlsStatus::wantRead || st == plTlsStatus::wantWrite) {
        // The session says which direction it waits for; the poll events follow it, so only that
        // direction wakes the handshake again.
        set_.setEvents(token_, st == plTlsStatus::wantRead ? POLLIN : POLLOUT);
        return;
    }
    handshaking_ = false;
    // Stored on success and failure alike, so a refused peer key can be reported.
    peerFingerprint_ = tls_->peerFingerprint();
    if (st == plTlsStatus::done) {
        encrypted_ = true;
        becomeConnected();
        if (onConnect) onConnect();
        return;
    }
    keyRefused_ = tls_->keyRefused();
    tlsError_ = tls_->errorText();
    // dropFd rather than close: a connection that never connected fires no onDisconnect, only
    // eeConnect with EPROTO.
    dropFd();
    fireError(eeConnect, EPROTO);
}

void pl_tcpConn::updateEvents() {
    // POLLOUT is asked for only while something waits for room: a writer, a TLS read that must
    // write first, or records held back; otherwise a writable socket would wake the loop on every
    // pass.
    const bool out = wantWrite_ || readWantsWrite_ || (tls_ && tls_->hasUnsent());
    if (token_) set_.setEvents(token_, POLLIN | (out ? POLLOUT : 0));
}

void pl_tcpConn::becomeConnected() {
    state_ = State::connected;
    remoteAddress_ = plTcpRemoteAddress(fd_);
    remotePort_ = plTcpRemotePort(fd_);
    // A connection adopted without TLS has no token yet and is registered here; otherwise the
    // events narrow to POLLIN.
    if (token_)
        set_.setEvents(token_, POLLIN);
    else
        registerFd(POLLIN);
}

void pl_tcpConn::close() {
    if (fd_ < 0) {
        tls_.reset();
        return;
    }
    // onDisconnect fires only when a socket was open and not already dropped; with no socket only
    // the session is released.
    const bool wasOpen = state_ != State::closed;
    dropFd();
    tls_.reset();
    if (wasOpen && onDisconnect) onDisconnect();
}

std::string pl_tcpConn::remoteHost() const {
    // While open the peer's name is asked for anew; after closing the address text remembered at
    // connect is returned.
    if (fd_ >= 0) return plTcpRemoteHost(fd_);
    return remoteAddress_;
}

size_t pl_tcpConn::available() const {
    if (state_ != State::connected) return 0;
    if (tls_)
        return tlsIn_.size() - tlsInPos_ + (tls_->hasBuffered() ? pl_tlsSession::kReadBuffer : 0) +
               plTcpAvailable(fd_);
    return plTcpAvailable(fd_);
}

size_t pl_tcpConn::receive(void* buf, size_t n) {
    if (state_ != State::connected || n == 0) return 0;
    if (tls_) {
        // What was read ahead, then what the session gives; an end or an error it meets is left
        // for the events (the next readable socket or serviceTls).
        size_t got = std::min(n, tlsIn_.size() - tlsInPos_);
        if (got > 0) std::memcpy(buf, tlsIn_.data() + tlsInPos_, got);
        tlsInPos_ += got;
        // The read-ahead buffer is emptied once drained, so it never grows across reads.
        if (tlsInPos_ == tlsIn_.size()) {
            tlsIn_.clear();
            tlsInPos_ = 0;
        }
        while (got < n && !tlsAttention_) {
            plTlsStatus st;
            const size_t r = tls_->read(static_cast<char*>(buf) + got, n - got, st);
            got += r;
            if (r > 0) continue;
            // The session gave nothing: noteTlsRead records why, and the loop stops.
            noteTlsRead(st);
            break;
        }
        return got;
    }
    int err = 0;
    const long r = plTcpReceive(fd_, buf, n, err);
    // In clear, an end or an error also reads as 0 here; handle finds them through the events.
    return r > 0 ? static_cast<size_t>(r) : 0;
}

long pl_tcpConn::sendTls(const void* data, size_t n) {
    size_t total = 0;
    plTlsStatus st = plTlsStatus::done;
    // Feeds the session until all is taken or it takes nothing more (put of 0).
    while (total < n) {
        const size_t put = tls_->write(static_cast<const char*>(data) + total, n - total, st);
        if (put == 0) break;
        total += put;
    }
    // The records gathered go out together; what the socket does not take now goes when it
    // turns writable, before anything else.
    if (st != plTlsStatus::failed && st != plTlsStatus::closed && tls_->flush() == plTlsStatus::failed)
        st = plTlsStatus::failed;
    if (st == plTlsStatus::failed || st == plTlsStatus::closed) {
        tlsError_ = tls_->errorText();
        fireError(eeSend, EPIPE);
        return -1;
    }
    if ((total < n || tls_->hasUnsent()) && !wantWrite_ && fd_ >= 0) {
        wantWrite_ = true;
        updateEvents();
    }
    // A TLS send that took nothing returns -1, as a plain send to a full buffer does.
    return total > 0 ? static_cast<long>(total) : -1;
}

long pl_tcpConn::send(const void* data, size_t n) {
    if (state_ != State::connected) return -1;
    if (tls_) return sendTls(data, n);
    int err = 0;
    const long r = plTcpSend(fd_, data, n, err);
    return sent(r, err, n);
}

long pl_tcpConn::sendv(const iovec* pieces, int count) {
    if (state_ != State::connected) return -1;
    if (tls_) {
        // Inside TLS the pieces become records one after the other; a piece not taken whole
        // ends the run, as a short send does.
        long total = 0;
        for (int i = 0; i < count; ++i) {
            if (pieces[i].iov_len == 0) continue;
            const long r = sendTls(pieces[i].iov_base, pieces[i].iov_len);
            // An error after earlier pieces were taken reports those bytes; sendTls has already
            // fired the error.
            if (r < 0) return total > 0 ? total : r;
            total += r;
            if (static_cast<size_t>(r) < pieces[i].iov_len) break;
        }
        return total;
    }
    size_t n = 0;
    // The total wanted, so that sent can tell a short send.
    for (int i = 0; i < count; ++i) n += pieces[i].iov_len;
    int err = 0;
    const long r = plTcpSendv(fd_, pieces, count, err);
    return sent(r, err, n);
}

// Only hard errors fire onError; EAGAIN returns -1 quietly and, like a short count (wanted 1000, r
// 600), asks for POLLOUT so onWrite tells the writer to try again.
long pl_tcpConn::sent(long r, int err, size_t wanted) {
    if (r < 0 && err != EAGAIN) {
        fireError(eeSend, err);
        return -1;
    }
    if ((r < 0 || static_cast<size_t>(r) < wanted) && !wantWrite_ && fd_ >= 0) {
        wantWrite_ = true;
        set_.setEvents(token_, POLLIN | POLLOUT);
    }
    return r;
}

void pl_tcpConn::peerGone() {
    // Bytes that arrived before the end were offered to onRead first; now the stream is over.
    close();
}

void pl_tcpConn::handle(short revents) {
    // Holds the connection through handlers that may release the owner's last reference.
    auto keep = shared_from_this();
    if (state_ == State::connecting && handshaking_) {
        // Any event advances the handshake; the session decides what it needs next.
        if (revents) continueHandshake();
        return;
    }
    if (state_ == State::connecting) {
        if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return;
        const int e = plTcpConnectResult(fd_);
        // Writable without a peer: the connect is still under way, so wait for the next event.
        if (e == EINPROGRESS) return;
        if (e == 0 && tls_) {
            // The addresses are recorded before the handshake, so they exist even if it fails.
            remoteAddress_ = plTcpRemoteAddress(fd_);
            remotePort_ = plTcpRemotePort(fd_);
            startTls();
            return;
        }
        if (e == 0) {
            becomeConnected();
            if (onConnect) onConnect();
            return;
        }
        lastConnectErr_ = e;
        dropFd();
        // The next address is tried; eeConnect fires only when none is left, with the last error.
        if (tryNextAddress()) return;
        fireError(eeConnect, e);
        return;
    }
    if (state_ != State::connected) return;
    if (tls_) {
        handleTls(revents);
        return;
    }
    // onWrite runs before reading, and a handler that closes the connection ends the pass.
    if ((revents & POLLOUT) && wantWrite_) {
        wantWrite_ = false;
        set_.setEvents(token_, POLLIN);
        if (onWrite) onWrite();
        if (state_ != State::connected) return;
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
    // Bytes waiting go to onRead, which reads them itself; this handler takes nothing.
    if (plTcpAvailable(fd_) > 0) {
        if (onRead) onRead();
        return;
    }
    char probe;
    int err = 0;
    // Nothing counted: peeking one byte tells the end (0), an error, or a byte FIONREAD did not
    // report.
    const ssize_t r = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) {
        if (onRead) onRead();
        return;
    }
    if (r < 0) {
        err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
        fireError(eeReceive, err);
        // onError's handler may already have closed; otherwise the error ends the stream.
        if (state_ != State::connected) return;
    }
    peerGone();
}

void pl_tcpConn::handleTls(short revents) {
    bool pull = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (revents & POLLOUT) {
        // A read that had to write first can go on now that the socket is writable.
        if (readWantsWrite_) {
            readWantsWrite_ = false;
            pull = true;
        }
        // Records gathered earlier go first; the writer hears of room once they are gone.
        if (tls_->hasUnsent() && tls_->flush() == plTlsStatus::failed) {
            tlsError_ = tls_->errorText();
            fireError(eeSend, EPIPE);
            if (state_ == State::connected) close();
            return;
        }
        // onWrite fires only once the held-back records are all gone, with POLLOUT dropped
        // beforehand.
        if (wantWrite_ && !tls_->hasUnsent()) {
            wantWrite_ = false;
            updateEvents();
            if (onWrite) onWrite();
            if (state_ != State::connected) return;
        }
        updateEvents();
    }
    if (pull) pullTls();
}

// Lets the owner drain what the session holds when the socket stays quiet, since poll does not
// wake for bytes already read from it; without such bytes or a pending end it returns at once.
void pl_tcpConn::serviceTls() {
    if (!tls_ || state_ != State::connected) return;
    if (!tlsAttention_ && !tls_->hasBuffered() && tlsInPos_ == tlsIn_.size()) return;
    auto keep = shared_from_this();
    pullTls();
}

void pl_tcpConn::pullTls() {
    // The reader takes most bytes straight from the session (receive); a readable socket is
    // read here up to one record when nothing decrypted is at hand, so that its end or error
    // is found whether the reader reads or not.
    if (!tlsAttention_ && tlsInPos_ == tlsIn_.size() && tls_->pending() == 0) {
        tlsIn_.clear();
        tlsInPos_ = 0;
        // 16384 bytes is the most plaintext one TLS record carries.
        uint8_t probe[16384];
        plTlsStatus st = plTlsStatus::done;
        const size_t got = tls_->read(probe, sizeof probe, st);
        tlsIn_.assign(probe, probe + got);
        noteTlsRead(st);
    }
    // Bytes that arrived before the end or the error are offered first.
    if (available() > 0 && onRead) onRead();
    // An end or error found is acted on only after the bytes before it were offered, and only if
    // onRead did not close.
    if (state_ != State::connected || !tlsAttention_) return;
    tlsAttention_ = false;
    // A failed session fires eeReceive with EPROTO and then closes with onDisconnect; a closed one
    // ends through peerGone.
    if (tlsEnd_ == plTlsStatus::failed) {
        tlsError_ = tls_->errorText();
        fireError(eeReceive, EPROTO);
        if (state_ == State::connected) close();
    } else {
        peerGone();
    }
}

void pl_tcpConn::noteTlsRead(plTlsStatus st) {
    // A wantWrite asks for POLLOUT once; closed or failed is remembered for pullTls to act on
    // after the bytes before it.
    if (st == plTlsStatus::wantWrite && !readWantsWrite_) {
        readWantsWrite_ = true;
        updateEvents();
    } else if (st == plTlsStatus::closed || st == plTlsStatus::failed) {
        tlsAttention_ = true;
        tlsEnd_ = st;
    }
}

// ---- pl_tcpServer

pl_tcpServer::~pl_tcpServer() {
    // The token is removed before the object goes, so the raw this in the callback is never used
    // afterwards.
    if (token_) set_.remove(token_);
    plTcpClose(fd_);
}

bool pl_tcpServer::open(int port, int& err, const std::string& bindAddress) {
    close();
    // An empty bindAddress listens on every address, dual stack; otherwise only on the given
    // literal.
    fd_ = bindAddress.empty() ? plTcpListen(port, err) : plTcpListenOn(bindAddress, port, err);
    if (fd_ < 0) return false;
    // Read from the socket, so a port of 0 is stored as the one actually bound.
    port_ = plTcpLocalPort(fd_);
    token_ = set_.add(fd_, POLLIN, [this](short revents) { handle(revents); });
    return true;
}

void pl_tcpServer::close() {
    if (token_) set_.remove(token_);
    token_ = 0;
    paused_ = false;
    plTcpClose(fd_);
}

void pl_tcpServer::resumeAccept() {
    // Only a server paused for lack of descriptors or memory resumes; otherwise nothing changes.
    if (!paused_) return;
    paused_ = false;
    if (token_) set_.setEvents(token_, POLLIN);
}

void pl_tcpServer::handle(short revents) {
    // A bounded batch per wait, so a flood of connections cannot starve the other sockets.
    for (int i = 0; i < 64 && fd_ >= 0; ++i) {
        int err = 0;
        int fd = plTcpAccept(fd_, err);
        if (fd < 0) {
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                paused_ = true;
                // Out of descriptors or memory: the socket stops asking for POLLIN, so the loop
                // does not spin on a connection it cannot accept, until resumeAccept.
                set_.setEvents(token_, 0);
            }
            // EAGAIN means the backlog is empty and EINTR is transient; only other errors reach
            // onError.
            if (err != EAGAIN && err != EINTR) {
                int code = err;
                if (onError) onError(eeAccept, code);
            }
            return;
        }
        // onAccept fires before the session is made, so it also counts connections a refused
        // session then closes.
        if (onAccept) onAccept();
        std::unique_ptr<pl_tlsSession> tls;
        if (makeTls && !(tls = makeTls())) {
            // A listener for TLS never serves a connection in clear.
            plTcpClose(fd);
            continue;
        }
        auto conn = pl_tcpConn::create(set_);
        // adopt leaves the handshake to the loop, so onClientConnect can set the handlers before
        // any outcome.
        conn->adopt(fd, std::move(tls));
        if (onClientConnect) onClientConnect(conn);
    }
}
