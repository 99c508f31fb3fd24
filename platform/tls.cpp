// TLS over OpenSSL: identity, fingerprints, the context and the non-blocking session.
#include "tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The library's error queue as one text (and emptied, so that the next call starts clean).
std::string sslErrors(const char* what) {
    // Each call to ERR_get_error removes one entry, so the loop ends with the queue empty; the
    // first entry follows what after ": " and later ones after "; ", giving "what: first; second".
    std::string text = what;
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += text == what ? ": " : "; ";
        text += buf;
    }
    return text;
}

std::string fingerprintOf(X509* cert) {
    unsigned char* der = nullptr;
    // The digest covers the DER of the certificate's public-key structure, not the whole
    // certificate, so a new certificate made for the same key keeps the same fingerprint.
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (len <= 0) return {};
    unsigned char digest[32];
    unsigned int dlen = 0;
    const bool ok = EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    // An empty result is how callers tell failure; anything but a full 32-byte SHA-256 digest
    // counts as one.
    if (!ok || dlen != sizeof digest) return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    // A colon goes before every even byte after the first, so each group holds two bytes as four
    // hex digits: bytes AB 12 CD give "AB12:CD", and 32 bytes give 16 groups joined by 15 colons.
    for (unsigned i = 0; i < dlen; ++i) {
        if (i > 0 && i % 2 == 0) text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

}  // namespace

// The records a session wrote and the socket has not taken yet, sent together: one send per
// record (16 KiB at most) would cost a system call for every 16 KiB, several times what a link
// in clear makes for the same bytes.
struct pl_tlsSession::Socket {
    int fd = -1;
    size_t sends = 0;
    std::vector<char> out;
    size_t sent = 0;  // the front of out the socket already took

    // Records appended by bioWrite but not yet taken by the socket; the taken prefix is only
    // erased on the next append.
    size_t unsent() const { return out.size() - sent; }
    // 1 when everything went, 0 when the socket took only part (or nothing) for now, -1 on an
    // error (errno says which).
    int sendOut() {
        // Keeps sending until the socket refuses; sends counts every attempt, including ones that
        // end in EAGAIN, and EINTR simply retries.
        while (sent < out.size()) {
            ++sends;
            // MSG_DONTWAIT keeps this non-blocking whatever the descriptor's flags; MSG_NOSIGNAL
            // turns a vanished peer into EPIPE instead of SIGPIPE.
            const ssize_t r = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && errno == EINTR) continue;
            // EAGAIN leaves sent where it got to, so the next call resumes at the first byte the
            // socket did not take.
            if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
            sent += static_cast<size_t>(r);
        }
        // The buffer is reset only once fully sent, so out and sent never describe bytes already
        // gone.
        out.clear();
        sent = 0;
        return 1;
    }
};

namespace {

// A socket BIO that sends with MSG_NOSIGNAL: a peer that went away must end the connection,
// not the process (OpenSSL's own socket BIO writes with write(), which raises SIGPIPE).
int bioWrite(BIO* b, const char* data, int n) {
    BIO_clear_retry_flags(b);
    auto* sock = static_cast<pl_tlsSession::Socket*>(BIO_get_data(b));
    const size_t size = static_cast<size_t>(n);
    // Records stay queued until the buffer would overflow or a flush comes; only then is the
    // socket tried, and a hard send error is returned without a retry flag, which OpenSSL reports
    // as a syscall error.
    if (sock->unsent() + size > pl_tlsSession::kWriteBuffer && sock->sendOut() < 0) return -1;
    // Still too full after trying: the retry flag makes the library report want-write and offer
    // the same record again later.
    if (sock->unsent() + size > pl_tlsSession::kWriteBuffer) {
        BIO_set_retry_write(b);
        return -1;
    }
    // Drops the prefix the socket already took before appending, so out holds only unsent bytes
    // plus the new record.
    if (sock->sent > 0) {
        sock->out.erase(sock->out.begin(), sock->out.begin() + static_cast<std::ptrdiff_t>(sock->sent));
        sock->sent = 0;
    }
    sock->out.insert(sock->out.end(), data, data + size);
    return n;
}

int bioRead(BIO* b, char* buf, int n) {
    BIO_clear_retry_flags(b);
    const int fd = static_cast<pl_tlsSession::Socket*>(BIO_get_data(b))->fd;
    for (;;) {
        const ssize_t r = ::recv(fd, buf, static_cast<size_t>(n), MSG_DONTWAIT);
        // A return of 0 is the peer's end of stream and is passed through as such.
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        // Only EAGAIN becomes want-read; any other error returns -1 with no retry flag and errno
        // left for statusOf.
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
        return -1;
    }
}

long bioCtrl(BIO* b, int cmd, long, void*) {
    auto* sock = static_cast<pl_tlsSession::Socket*>(BIO_get_data(b));
    // Reporting the unsent bytes tells the library that written records are still waiting.
    if (cmd == BIO_CTRL_WPENDING) return static_cast<long>(sock->unsent());
    if (cmd != BIO_CTRL_FLUSH) return 0;
    // The handshake and the alerts flush what they wrote; a socket that cannot take it all now
    // makes them wait for it to turn writable.
    BIO_clear_retry_flags(b);
    // Every other control command reports 0, as unsupported; a flush that leaves bytes behind sets
    // retry-write so the caller waits for the socket to turn writable.
    const int r = sock->sendOut();
    if (r == 0) BIO_set_retry_write(b);
    return r > 0 ? 1 : -1;
}

int bioCreate(BIO* b) {
    // Without the init flag the library would refuse to read or write through the BIO.
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = nullptr;
    static std::once_flag once;
    // The method table is built once per process and shared by every session's BIO.
    std::call_once(once, [] {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sitenet socket");
        BIO_meth_set_write(method, bioWrite);
        BIO_meth_set_read(method, bioRead);
        BIO_meth_set_ctrl(method, bioCtrl);
        BIO_meth_set_create(method, bioCreate);
    });
    return method;
}

}  // namespace

bool plTlsMakeIdentity(const std::string& commonName, plTlsIdentity& out, std::string& errorText) {
    ERR_clear_error();
    // Ed25519 signs with no separate digest, which is why X509_sign below is given a null digest.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* cert = key ? X509_new() : nullptr;
    bool ok = cert != nullptr;
    if (ok) {
        unsigned char serial[16];
        ok = RAND_bytes(serial, sizeof serial) == 1;
        // Clearing the top bit keeps the 16-byte serial a positive DER integer.
        serial[0] &= 0x7f;  // a positive number
        BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
        ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
        BN_free(bn);
    }
    if (ok) {
        X509_NAME* name = X509_get_subject_name(cert);
        // Version value 2 means an X.509 v3 certificate; it is valid from now for 36525 days, and
        // issuer equals subject, so it is self-signed.
        ok = X509_set_version(cert, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
             X509_time_adj_ex(X509_getm_notAfter(cert), 36525, 0, nullptr) &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
             X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1 &&
             X509_sign(cert, key, nullptr) > 0;
    }
    if (ok) {
        BIO* k = BIO_new(BIO_s_mem());
        BIO* c = BIO_new(BIO_s_mem());
        // Both PEM texts are written to memory buffers; out is only changed when both succeed.
        ok = k && c && PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
             PEM_write_bio_X509(c, cert) == 1;
        if (ok) {
            char* p = nullptr;
            long n = BIO_get_mem_data(k, &p);
            out.keyPem.assign(p, static_cast<size_t>(n));
            n = BIO_get_mem_data(c, &p);
            out.certPem.assign(p, static_cast<size_t>(n));
        }
        BIO_free(k);
        BIO_free(c);
    }
    // The error queue is read before the frees so the text holds the reasons from the failed
    // steps.
    if (!ok) errorText = sslErrors("не удалось создать ключ TLS");
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

namespace {

X509* certFromPem(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // Only the first certificate in the text is read; a text without one gives null.
    X509* cert = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return cert;
}

EVP_PKEY* keyFromPem(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return key;
}

}  // namespace

std::string plTlsCertFingerprint(const std::string& certPem, std::string& errorText) {
    ERR_clear_error();
    X509* cert = certFromPem(certPem);
    std::string fp = cert ? fingerprintOf(cert) : std::string();
    X509_free(cert);
    if (fp.empty()) errorText = sslErrors("сертификат TLS не читается");
    return fp;
}

bool plTlsParseFingerprint(std::string_view text, std::string& normalized) {
    std::string digits;
    for (char c : text) {
        // Colons, dashes, spaces and tabs are skipped, so "ab12-cd34..." and "AB12:CD34..."
        // normalize alike; any other non-hex character rejects the text.
        if (c == ':' || c == '-' || c == ' ' || c == '\t') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Exactly 64 hex digits, a SHA-256 digest; normalized is left untouched on any rejection.
    if (digits.size() != 64) return false;
    normalized.clear();
    // Groups of four digits joined by colons match what fingerprintOf produces, so normalized
    // texts compare directly with peer fingerprints.
    for (size_t i = 0; i < digits.size(); i += 4) {
        if (i > 0) normalized += ':';
        normalized += digits.substr(i, 4);
    }
    return true;
}

// ---- context

std::shared_ptr<pl_tlsContext> pl_tlsContext::create(const plTlsIdentity& identity, std::string& errorText) {
    ERR_clear_error();
    std::shared_ptr<pl_tlsContext> c(new pl_tlsContext());
    X509* cert = certFromPem(identity.certPem);
    EVP_PKEY* key = keyFromPem(identity.keyPem);
    c->ctx_ = SSL_CTX_new(TLS_method());
    // Only TLS 1.3 is allowed, both minimum and maximum; the key must match the certificate.
    bool ok = cert && key && c->ctx_ && SSL_CTX_set_min_proto_version(c->ctx_, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(c->ctx_, TLS1_3_VERSION) == 1 &&
              SSL_CTX_use_certificate(c->ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(c->ctx_, key) == 1 &&
              SSL_CTX_check_private_key(c->ctx_) == 1;
    if (ok) {
        c->fingerprint_ = fingerprintOf(cert);
        // Both sides show a certificate; what is accepted is decided by verify alone.
        SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        // Replaces chain building entirely: pl_tlsSession::verify decides each peer by its key
        // fingerprint.
        SSL_CTX_set_cert_verify_callback(c->ctx_, &pl_tlsSession::verify, nullptr);
        // Every connection proves both keys afresh: no tickets, no resumed sessions.
        SSL_CTX_set_num_tickets(c->ctx_, 0);
        SSL_CTX_set_session_cache_mode(c->ctx_, SSL_SESS_CACHE_OFF);
        // The devices send from the front of a buffer they move after a partial send.
        SSL_CTX_set_mode(c->ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // A peer that drops the connection without the closing alert is a cut line, which the
        // block protocol resumes like any other; it is not an error of its own.
        SSL_CTX_set_options(c->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
        // Read-ahead lets the library take more socket bytes than one record, so decrypted or
        // undecrypted input can wait inside the session while the socket is no longer readable.
        SSL_CTX_set_read_ahead(c->ctx_, 1);
        SSL_CTX_set_default_read_buffer_len(c->ctx_, pl_tlsSession::kReadBuffer);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    // An empty own fingerprint also fails creation, even if every setup call succeeded.
    if (!ok || c->fingerprint_.empty()) {
        errorText = sslErrors("ключ или сертификат TLS не подходят");
        return nullptr;
    }
    return c;
}

// Sessions hold the context through context_, so this runs only after every SSL made from it is
// freed.
pl_tlsContext::~pl_tlsContext() { SSL_CTX_free(ctx_); }

// ---- session

std::unique_ptr<pl_tlsSession> pl_tlsSession::create(std::shared_ptr<pl_tlsContext> context, Role role, Allow allow,
                                                     std::string& errorText) {
    ERR_clear_error();
    if (!context) {
        errorText = "нет контекста TLS";
        return nullptr;
    }
    std::unique_ptr<pl_tlsSession> s(new pl_tlsSession());
    s->ssl_ = SSL_new(context->handle());
    if (!s->ssl_) {
        errorText = sslErrors("SSL_new");
        return nullptr;
    }
    s->context_ = std::move(context);
    s->role_ = role;
    s->allow_ = std::move(allow);
    // The SSL carries its session so that the verify callback can find allow_ and record the
    // fingerprint.
    SSL_set_app_data(s->ssl_, s.get());
    if (role == Role::calling)
        SSL_set_connect_state(s->ssl_);
    else
        SSL_set_accept_state(s->ssl_);
    return s;
}

pl_tlsSession::~pl_tlsSession() { SSL_free(ssl_); }

// One BIO serves both directions; the SSL owns it and frees it in SSL_free, which runs in the
// destructor body before socket_ is destroyed, so the BIO never points at a freed Socket.
void pl_tlsSession::attach(int fd) {
    socket_ = std::make_unique<Socket>();
    socket_->fd = fd;
    BIO* b = BIO_new(socketMethod());
    BIO_set_data(b, socket_.get());
    SSL_set_bio(ssl_, b, b);
}

int pl_tlsSession::verify(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<pl_tlsSession*>(SSL_get_app_data(ssl)) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!self || !leaf) return 0;
    // The fingerprint is kept before the decision, so a refused key can still be shown.
    self->peerFingerprint_ = fingerprintOf(leaf);
    // A key is accepted only when its fingerprint was computed and an allow function exists and
    // approves it.
    if (!self->peerFingerprint_.empty() && self->allow_ && self->allow_(self->peerFingerprint_)) return 1;
    // keyRefused_ lets statusOf explain the failed handshake as a refused key rather than a
    // generic TLS error.
    self->keyRefused_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

plTlsStatus pl_tlsSession::statusOf(int result) {
    const int e = SSL_get_error(ssl_, result);
    switch (e) {
        case SSL_ERROR_WANT_READ:
            return plTlsStatus::wantRead;
        case SSL_ERROR_WANT_WRITE:
            return plTlsStatus::wantWrite;
        case SSL_ERROR_ZERO_RETURN:
            return plTlsStatus::closed;
        // errno was zeroed before the call, so a nonzero value is a real socket error, and zero
        // means the connection ended without one.
        case SSL_ERROR_SYSCALL:
            failed_ = true;
            errorText_ = sslErrors(errno ? std::strerror(errno) : "соединение прервано");
            return plTlsStatus::failed;
        default:
            failed_ = true;
            errorText_ = sslErrors(keyRefused_ ? "ключ удаленной стороны не доверен" : "ошибка TLS");
            return plTlsStatus::failed;
    }
}

plTlsStatus pl_tlsSession::handshake() {
    // established_ and failed_ are sticky: once either is set, later calls return at once without
    // touching OpenSSL.
    if (established_) return plTlsStatus::done;
    if (failed_) return plTlsStatus::failed;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
        established_ = true;
        return plTlsStatus::done;
    }
    const plTlsStatus s = statusOf(r);
    // An end during the handshake is a failed handshake, whoever ended it.
    if (s == plTlsStatus::closed) {
        failed_ = true;
        errorText_ = "соединение закрыто во время согласования TLS";
        return plTlsStatus::failed;
    }
    return s;
}

size_t pl_tlsSession::read(void* buf, size_t n, plTlsStatus& status) {
    status = failed_ ? plTlsStatus::failed : plTlsStatus::done;
    // A zero-byte request returns 0 with status done and no library call.
    if (failed_ || n == 0) return 0;
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    // On success got is the byte count; otherwise status says whether to wait for reading,
    // writing, or whether the stream ended or failed.
    const int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return got;
    status = statusOf(r);
    return 0;
}

size_t pl_tlsSession::write(const void* data, size_t n, plTlsStatus& status) {
    status = failed_ ? plTlsStatus::failed : plTlsStatus::done;
    if (failed_ || n == 0) return 0;
    ERR_clear_error();
    errno = 0;
    size_t put = 0;
    const int r = SSL_write_ex(ssl_, data, n, &put);
    // With partial writes enabled, put may be below n; the rest must be offered again from the
    // moved buffer.
    if (r == 1) return put;
    status = statusOf(r);
    return 0;
}

// SSL_pending counts only decrypted bytes ready now; hasBuffered below also counts raw input read
// ahead.
size_t pl_tlsSession::pending() const { return ssl_ && !failed_ ? static_cast<size_t>(SSL_pending(ssl_)) : 0; }

plTlsStatus pl_tlsSession::flush() {
    if (failed_) return plTlsStatus::failed;
    if (!socket_) return plTlsStatus::done;
    // Cleared so that a failed send leaves its own errno for the error text.
    errno = 0;
    const int r = socket_->sendOut();
    if (r > 0) return plTlsStatus::done;
    if (r == 0) return plTlsStatus::wantWrite;
    failed_ = true;
    errorText_ = std::strerror(errno);
    return plTlsStatus::failed;
}

bool pl_tlsSession::hasUnsent() const { return socket_ && socket_->unsent() > 0; }

size_t pl_tlsSession::socketSends() const { return socket_ ? socket_->sends : 0; }

bool pl_tlsSession::hasBuffered() const { return ssl_ && !failed_ && SSL_has_pending(ssl_) == 1; }

void pl_tlsSession::shutdown() {
    // Runs at most once and only on an established, unfailed session.
    if (shutDown_ || failed_ || !established_) return;
    shutDown_ = true;
    // What the peer was sent last goes before the closing alert (best effort: the socket may
    // be full).
    if (flush() == plTlsStatus::failed) return;
    ERR_clear_error();
    // The result is ignored and the error queue cleared again, so the closing alert leaves nothing
    // for later calls to misread.
    SSL_shutdown(ssl_);
    ERR_clear_error();
}
