// TCP sockets for the worker loop: plain non-blocking calls, an event-driven connection object
// and a listening server, both dispatched from a pl_pollSet on the worker thread.
//
// Error numbers: the calls give errno values; host look-up failures give the socket layer's
// look-up codes 11001..11004 instead (kLookupHostNotFound ...), which never collide with errno
// values, so one number reaches the device's error texts in both cases.
//
// Host look-up is synchronous (getaddrinfo): numeric addresses resolve at once, names wait for
// the resolver on the worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "poll_set.h"
#include "tls.h"

// Look-up failures, numbered as the sites have always logged them.
enum : int {
    kLookupHostNotFound = 11001,  // no such name
    kLookupTryAgain = 11002,      // temporary resolver failure
    kLookupNoRecovery = 11003,    // permanent resolver failure
    kLookupNoData = 11004,        // the name has no address of the wanted kind
};

// Socket error kinds, as the devices log them ("eeGeneral" .. "eeLookup").
enum plSocketErrorKind : int {
    eeGeneral = 0,
    eeSend = 1,
    eeReceive = 2,
    eeConnect = 3,
    eeDisconnect = 4,
    eeAccept = 5,
    eeLookup = 6,
};
// "eeGeneral" .. "eeLookup"; others "ee" and the number.
std::string socketErrorKindName(int kind);

// One resolved address (IPv4 or IPv6), kept as raw sockaddr bytes.
struct plTcpAddress {
    std::vector<uint8_t> raw;  // a sockaddr_in or sockaddr_in6
    int family = 0;
};

// ---- plain calls

// Resolves host (name or numeric, IPv4 or IPv6) for port. On failure errorCode is a look-up code
// (11001..11004) or an errno value.
bool plTcpLookup(const std::string& host, int port, std::vector<plTcpAddress>& out, int& errorCode);
// Starts a non-blocking connection; returns the descriptor (close-on-exec) or -1 with err. The
// connection completes when the descriptor turns writable; plTcpConnectResult tells how it went.
int plTcpConnectStart(const plTcpAddress& address, int& err);
// 0 once connected, otherwise the errno the connection attempt ended with.
int plTcpConnectResult(int fd);
// Listens on every local address of the port: one dual-stack IPv6 socket where the system has
// IPv6, otherwise IPv4 only. Port 0 takes a free port (plTcpLocalPort tells which).
int plTcpListen(int port, int& err, int backlog = 16);
// Listens on one address only (tests bind to the loopback address).
int plTcpListenOn(const std::string& address, int port, int& err, int backlog = 16);
// Accepts one waiting connection, non-blocking and close-on-exec; -1 with err = EAGAIN when
// none waits.
int plTcpAccept(int listenFd, int& err);
// Sends without blocking and without SIGPIPE. Returns the bytes taken; negative when nothing
// could be taken now (err = EAGAIN) or on an error (err says which).
long plTcpSend(int fd, const void* data, size_t n, int& err);
// The same for several pieces in one call, taken in order (at most IOV_MAX pieces).
long plTcpSendv(int fd, const iovec* pieces, int count, int& err);
// Receives up to n bytes: the count, 0 when the peer has ended the stream, negative when nothing
// is waiting (err = EAGAIN) or on an error.
long plTcpReceive(int fd, void* buf, size_t n, int& err);
// Bytes waiting to be read (0 on error).
size_t plTcpAvailable(int fd);
// Closes and sets fd to -1; nothing for -1.
void plTcpClose(int& fd);
// The peer's address as text ("192.168.1.5", "fe80::1"); IPv4 peers on a dual-stack socket show
// as IPv4. Empty when the socket is not connected.
std::string plTcpRemoteAddress(int fd);
int plTcpRemotePort(int fd);
// The peer's host name (reverse look-up); its address text when it has none.
std::string plTcpRemoteHost(int fd);
int plTcpLocalPort(int fd);
// Socket buffer sizes (the kernel may round them).
bool plTcpSetSendBuffer(int fd, int bytes);
bool plTcpSetReceiveBuffer(int fd, int bytes);

// ---- event-driven connection

// One client or accepted connection. Events come from the poll set between waits, on the
// worker thread; every handler may close the connection, and the object stays alive until the
// handler returns even when its last owner lets it go meanwhile.
//
// With a TLS session (open or adopt given one) the connection stays "connecting" through the
// handshake and is connected, with onConnect, only once both keys were proven; a failed
// handshake is an eeConnect error (EPROTO, tlsError says why). Once connected, send, receive
// and available carry the plain bytes inside TLS, so the users above do not change.
class pl_tcpConn : public std::enable_shared_from_this<pl_tcpConn> {
  public:
    enum class State { closed, connecting, connected };

    static std::shared_ptr<pl_tcpConn> create(pl_pollSet& set);
    ~pl_tcpConn();
    pl_tcpConn(const pl_tcpConn&) = delete;
    pl_tcpConn& operator=(const pl_tcpConn&) = delete;

    // Client: looks host up (onLookup first), then starts connecting (onConnecting). The outcome
    // arrives as onConnect or as onError(eeConnect / eeLookup); every resolved address is tried
    // in turn before a connection error is reported. False when it failed at once (the error
    // event has then already fired). An open connection is closed first.
    bool open(const std::string& host, int port, std::unique_ptr<pl_tlsSession> tls = nullptr);
    // Server side: takes an accepted, connected descriptor. Without TLS it is connected at
    // once (no onConnect); with TLS the handshake starts at the next wait of the poll set (so
    // the handlers can be set first) and onConnect tells when it is done.
    void adopt(int fd, std::unique_ptr<pl_tlsSession> tls = nullptr);
    // Ends the connection; an open one (connecting or connected) fires onDisconnect.
    void close();

    State state() const { return state_; }
    bool connected() const { return state_ == State::connected; }
    bool active() const { return state_ != State::closed; }
    int fd() const { return fd_; }

    // With TLS: the plain bytes at hand plus the encrypted bytes waiting inside the session and
    // on the socket (at most), so a reader takes everything that came in one go, as it does in
    // clear (a receive may then get less: the records' own bytes).
    size_t available() const;
    // Up to n waiting bytes; 0 when nothing is waiting or the connection is not up. End of
    // stream and errors are reported through the events, not here.
    size_t receive(void* buf, size_t n);
    // TLS: input the session holds without the socket being readable, or an end or error that
    // a receive met, is handled as if the socket had turned readable. For the owner's regular
    // step; nothing without TLS.
    void serviceTls();
    // Bytes taken; negative when nothing could be taken (full buffer, not connected, error).
    // When less than n was taken, onWrite fires once the socket can take more.
    long send(const void* data, size_t n);
    // The pieces in order in one system call, as send otherwise: the count taken may end
    // inside any piece.
    long sendv(const iovec* pieces, int count);

    // What open was given (the client socket's host and port).
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    // The peer, kept after the connection ends until the next open/adopt.
    const std::string& remoteAddress() const { return remoteAddress_; }
    int remotePort() const { return remotePort_; }
    std::string remoteHost() const;

    // TLS: whether the connection (the current one, or the last until the next open/adopt)
    // runs inside TLS, the peer key's fingerprint (also of a key the handshake refused),
    // whether the handshake failed on the peer's key, and the handshake's failure text.
    bool usesTls() const { return tls_ != nullptr; }
    bool encrypted() const { return encrypted_; }
    bool handshaking() const { return handshaking_; }
    const std::string& peerFingerprint() const { return peerFingerprint_; }
    bool keyRefused() const { return keyRefused_; }
    const std::string& tlsError() const { return tlsError_; }

    std::function<void()> onLookup, onConnecting, onConnect, onDisconnect, onRead, onWrite;
    // kind: plSocketErrorKind; code: errno or look-up code. The handler may set code to 0 to
    // mark the error handled (the connection acts the same either way).
    std::function<void(int kind, int& code)> onError;

  private:
    explicit pl_tcpConn(pl_pollSet& set) : set_(set) {}
    void handle(short revents);
    bool tryNextAddress();
    void registerFd(short events);
    void dropFd();
    void becomeConnected();
    void peerGone();
    void fireError(int kind, int code);
    // What a send of wanted bytes that returned r (err) means: an error event, or a wish to hear
    // when the socket can take the rest.
    long sent(long r, int err, size_t wanted);
    void startTls();
    void continueHandshake();
    void handleTls(short revents);
    void pullTls();
    void noteTlsRead(plTlsStatus st);
    void updateEvents();
    long sendTls(const void* data, size_t n);

    pl_pollSet& set_;
    int fd_ = -1;
    int token_ = 0;
    State state_ = State::closed;
    bool wantWrite_ = false;
    std::string host_;
    int port_ = 0;
    std::vector<plTcpAddress> addrs_;
    size_t nextAddr_ = 0;
    int lastConnectErr_ = 0;
    std::string remoteAddress_;
    int remotePort_ = 0;
    std::unique_ptr<pl_tlsSession> tls_;
    std::vector<uint8_t> tlsIn_;
    size_t tlsInPos_ = 0;
    bool handshaking_ = false, readWantsWrite_ = false, encrypted_ = false, keyRefused_ = false;
    bool tlsAttention_ = false;  // a read met the end or an error (tlsEnd_): reported next
    plTlsStatus tlsEnd_ = plTlsStatus::done;
    std::string peerFingerprint_, tlsError_;
};

// ---- listening server

class pl_tcpServer {
  public:
    explicit pl_tcpServer(pl_pollSet& set) : set_(set) {}
    ~pl_tcpServer();
    pl_tcpServer(const pl_tcpServer&) = delete;
    pl_tcpServer& operator=(const pl_tcpServer&) = delete;

    // Listens on the port (every local address; bindAddress limits it to one). False with an
    // errno in err.
    bool open(int port, int& err, const std::string& bindAddress = {});
    void close();
    bool active() const { return fd_ >= 0; }
    // The port actually listened on (the free port chosen for port 0).
    int port() const { return port_; }

    // When accept fails for want of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) the
    // waiting connection stays in the queue and the socket stays readable: the server stops
    // waiting for it (onError reports why) until resumeAccept, so that the loop does not spin.
    bool acceptPaused() const { return paused_; }
    void resumeAccept();

    // Set: every accepted connection starts its TLS handshake with the session this makes
    // (onClientConnect then gets it still connecting; its onConnect tells when it is done).
    std::function<std::unique_ptr<pl_tlsSession>()> makeTls;

    // A connection was accepted: it is connected and registered; the handler sets its events
    // and keeps it (a connection nobody keeps is closed when the handler returns).
    std::function<void(const std::shared_ptr<pl_tcpConn>&)> onClientConnect;
    std::function<void()> onAccept;
    std::function<void(int kind, int& code)> onError;

  private:
    void handle(short revents);
    bool paused_ = false;

    pl_pollSet& set_;
    int fd_ = -1;
    int token_ = 0;
    int port_ = 0;
};
