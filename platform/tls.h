// TLS for the TCP links, over OpenSSL: the site's key pair with its self-signed certificate,
// the key's fingerprint, one context per site and one non-blocking session per connection.
//
// Trust is by pinned key only: a session never consults a CA store or the certificate's names
// and dates. Its verification hands the peer key's fingerprint to the caller's allow function
// and goes on only when that says yes; TLS 1.3 then proves that the peer holds the key. Both
// sides must present a certificate.
//
// The fingerprint is the SHA-256 of the certificate's public key (its SubjectPublicKeyInfo in
// DER), written as 16 groups of 4 upper-case hex digits joined by ":", so that two people can
// read it to each other and a shell takes it as one word.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// A site's key and certificate, both PEM.
struct plTlsIdentity {
    std::string keyPem;
    std::string certPem;
};

// A new Ed25519 key pair and a self-signed certificate for it (commonName as subject and
// issuer, valid for 100 years: the pin, not the date, decides).
bool plTlsMakeIdentity(const std::string& commonName, plTlsIdentity& out, std::string& errorText);
// The fingerprint of a PEM certificate's key; empty with errorText when it cannot be read.
std::string plTlsCertFingerprint(const std::string& certPem, std::string& errorText);
// Takes a fingerprint as people type it: 64 hex digits in either case, optionally grouped by
// ":", "-" or blanks. its written form in normalized; false when the text is not one.
bool plTlsParseFingerprint(std::string_view text, std::string& normalized);

// One site's TLS 1.3 settings and identity, for both the calling and the answering side.
class pl_tlsContext {
  public:
    // False with errorText when the key or certificate is unreadable or they do not match.
    static std::shared_ptr<pl_tlsContext> create(const plTlsIdentity& identity, std::string& errorText);
    ~pl_tlsContext();
    pl_tlsContext(const pl_tlsContext&) = delete;
    pl_tlsContext& operator=(const pl_tlsContext&) = delete;

    SSL_CTX* handle() const { return ctx_; }
    // The fingerprint of the site's own key.
    const std::string& fingerprint() const { return fingerprint_; }

  private:
    pl_tlsContext() = default;
    SSL_CTX* ctx_ = nullptr;
    std::string fingerprint_;
};

// What a session call came to.
enum class plTlsStatus {
    done,       // the handshake completed, or bytes moved
    wantRead,   // wait until the socket is readable, then call again
    wantWrite,  // wait until the socket is writable, then call again
    closed,     // the peer ended the stream
    failed,     // a protocol error, a refused key, a socket error: the connection is over
};

// One connection's TLS state over a connected non-blocking socket. The socket stays the
// caller's: the session neither closes it nor raises SIGPIPE on it.
class pl_tlsSession {
  public:
    // allow: called once with the peer key's fingerprint during the handshake.
    using Allow = std::function<bool(const std::string& fingerprint)>;
    enum class Role { calling, answering };

    static std::unique_ptr<pl_tlsSession> create(std::shared_ptr<pl_tlsContext> context, Role role, Allow allow,
                                                 std::string& errorText);
    ~pl_tlsSession();
    pl_tlsSession(const pl_tlsSession&) = delete;
    pl_tlsSession& operator=(const pl_tlsSession&) = delete;

    // The socket the session talks through (before the first handshake call).
    void attach(int fd);
    // Moves the handshake on; done once it completed.
    plTlsStatus handshake();
    bool established() const { return established_; }
    // Bytes read or written (> 0), or 0 with status saying why nothing moved. A write may take
    // less than n; a write that wanted the socket must be repeated with at least the same bytes
    // at the front of the buffer (the buffer itself may move).
    size_t read(void* buf, size_t n, plTlsStatus& status);
    size_t write(const void* data, size_t n, plTlsStatus& status);
    // Decrypted bytes waiting inside the session.
    size_t pending() const;
    // Whether the session holds input it has not handed out yet (decrypted or not); at most
    // kReadBuffer bytes of it.
    bool hasBuffered() const;
    // The session reads the socket ahead in pieces this large (fewer reads than two per record).
    static constexpr size_t kReadBuffer = 65536;
    // Records are gathered and sent together, up to this many bytes in one send: the bytes a
    // write took may wait in the session until flush or a later write sends them.
    static constexpr size_t kWriteBuffer = 131072;
    // Sends what the session gathered: done once all left, wantWrite when the socket took only
    // part (call again when it is writable), failed on a socket error.
    plTlsStatus flush();
    // Whether gathered bytes still wait for the socket.
    bool hasUnsent() const;
    // How many sends the session made on its socket (for the benches and tests).
    size_t socketSends() const;
    // Sends the closing alert, best effort, once; never after a failure.
    void shutdown();

    Role role() const { return role_; }
    // The peer key's fingerprint as soon as the handshake showed it (also for a refused key).
    const std::string& peerFingerprint() const { return peerFingerprint_; }
    // True when the handshake failed because allow refused the peer's key.
    bool keyRefused() const { return keyRefused_; }
    // Why the last call failed, for the log.
    const std::string& errorText() const { return errorText_; }

    // The context's certificate check: the peer's key against the session's allow function.
    static int verify(X509_STORE_CTX* store, void* arg);
    // The state of the session's socket BIO: the descriptor and the gathered records.
    struct Socket;

  private:
    pl_tlsSession() = default;
    plTlsStatus statusOf(int result);

    std::shared_ptr<pl_tlsContext> context_;
    std::unique_ptr<Socket> socket_;
    SSL* ssl_ = nullptr;
    Role role_ = Role::calling;
    Allow allow_;
    bool established_ = false, failed_ = false, shutDown_ = false, keyRefused_ = false;
    std::string peerFingerprint_, errorText_;
};
