// The TCP socket module: settings, client sockets and their devices, the server and its devices,
// the duplicate-address rules and the TCP step.
#include "tcp_module.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <exception>

#include "common/ini_file.h"
#include "common/date_time.h"
#include "common/diag_log.h"
#include "common/file_helpers.h"
#include "common/text.h"

namespace {

// The ini section for the module's own settings: startTCP reads tcpblockCount, tcpinterval,
// useHostNames, TCPConnectionsPerAddress and tcpStreaming from it, and the two setters write their
// values back to it.
const char* const kSection = "common";
// Section of per-object streaming overrides: each key is an object name and its value turns
// streaming on or off for that object only.
const char* const kStreamingSection = "tcpStreaming";

std::string peerOf(const pl_tcpConn& c) {
    return c.remoteAddress() + ":" + std::to_string(c.remotePort());
}

// The connection keeps no handler that points at the module or a device.
void quiet(pl_tcpConn* c) {
    // A null connection is accepted, so callers can pass a device's socket() without checking it
    // first.
    if (!c) return;
    // Clears every handler, so a close that follows reaches neither the module nor a device; the
    // module does this before closing any connection it gives up.
    c->onLookup = c->onConnecting = c->onConnect = c->onDisconnect = c->onRead = c->onWrite = nullptr;
    c->onError = nullptr;
}

// Modification time of a file in nanoseconds, or 0 when stat fails; for example 5 s and 7 ns give
// 5000000007.
int64_t modifiedNs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Creates at least one client slot even when clientCount is 0 or negative, and slot binds a fresh
// socket to each one.
TDM_dTCP::TDM_dTCP(pl_pollSet& set, int clientCount) : set_(set), server_(set), tlsServer_(set) {
    for (int i = 0; i < std::max(clientCount, 1); ++i) slot(i);
}

// Order matters: pending TLS handshakes are quieted and closed first, then the client sockets.
// Server devices only lose the module and their handlers; their sockets are not closed here.
TDM_dTCP::~TDM_dTCP() {
    // Devices may outlive the module in their owners' hands: they lose the module and their
    // sockets lose the handlers that point here.
    for (auto& h : handshakes_) {
        quiet(h.conn.get());
        h.conn->close();
    }
    handshakes_.clear();
    for (auto& s : clients_) {
        quiet(s.sock.get());
        if (s.sock) s.sock->close();
        if (s.dev) s.dev->setModule(nullptr);
    }
    for (auto& d : servers_) {
        if (!d) continue;
        quiet(d->socket());
        d->setModule(nullptr);
    }
    server_.close();
    tlsServer_.close();
}

// Every module log line goes through this to the module's log file at the given level.
void TDM_dTCP::log(std::string_view text, int level) const { logLine(logFile_, text, level); }

// Joins the kernel name, release, version and machine reported by uname, or "?" when uname fails;
// startTCP logs it once.
std::string TDM_dTCP::osVersionLine() {
    utsname u{};
    std::string text;
    if (::uname(&u) == 0)
        text = std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
    else
        text = "?";
    return "Версия Windows: " + text;
}

// ---- settings

void TDM_dTCP::setBlockCount(int32_t n) {
    // A count below 1 leaves both the value and the ini untouched; a larger one is capped at
    // kMaxBlockCount. The current value is logged either way.
    if (n >= 1) {
        blockCount_ = std::min(n, kMaxBlockCount);
        iniWriteInt("", kSection, "tcpblockCount", blockCount_);
    }
    log("ТСР: blockCount: " + std::to_string(blockCount_), 1);
}

void TDM_dTCP::setInterval(int32_t n) {
    // Same rule as setBlockCount: values below 1 are ignored and larger ones are capped at
    // kMaxInterval before being stored.
    if (n >= 1) {
        interval_ = std::min(n, kMaxInterval);
        iniWriteInt("", kSection, "tcpinterval", interval_);
    }
    log("ТСР: interval: " + std::to_string(interval_), 1);
}

void TDM_dTCP::readStreamingObjects() {
    // The map is cleared first so that removed keys stop applying. When the ini cannot be loaded
    // the map stays empty, and every object then falls back to streaming_.
    streamingByObject_.clear();
    IniFile ini(programIniPath());
    std::string err;
    if (!ini.load(&err)) {
        log("ТСР: " + err, 3);
        return;
    }
    for (const std::string& name : ini.sectionKeys(kStreamingSection)) {
        std::string value;
        ini.readValue(kStreamingSection, name, value);
        // Keys are lower-cased the same way streamingFor looks them up. A value parseIniBool
        // cannot read gives the site-wide setting, so streaming_ must be read before this runs.
        streamingByObject_[lowerCase1251(name)] = parseIniBool(value, streaming_);
    }
}

bool TDM_dTCP::streamingFor(const std::string& objectName) const {
    // An object with no entry in the map follows the site-wide streaming_ setting.
    const auto it = streamingByObject_.find(lowerCase1251(objectName));
    return it == streamingByObject_.end() ? streaming_ : it->second;
}

uint64_t TDM_dTCP::stepNews() const {
    // Sums connects_ and the channelNews of every streaming device; paced devices add nothing to
    // the sum.
    uint64_t sum = connects_;
    for (const auto& s : clients_)
        if (s.dev && s.dev->streaming()) sum += s.dev->channelNews();
    for (const auto& d : servers_)
        if (d && d->streaming()) sum += d->channelNews();
    return sum;
}

// ---- start and client devices

TDM_dTCP::ClientSlot& TDM_dTCP::slot(int index) {
    // Grows clients_ up to the given index and binds a new socket to each added slot. Existing
    // slots, with their sockets and devices, are left as they are.
    while (static_cast<int>(clients_.size()) <= index) {
        clients_.emplace_back();
        bindClientSocket(static_cast<int>(clients_.size()) - 1);
    }
    return clients_[static_cast<size_t>(index)];
}

bool TDM_dTCP::startTCP(void* owner, const std::string& clientName, const std::string& ident1,
                        OnServerDevice onServerDeviceGone, OnServerDevice onServerDevice, int port,
                        const std::string& namePrefix, const std::string& inTempDir,
                        const std::string& inputDir, int32_t maxBlock, std::string& errorText) {
    errorText.clear();
    // Ini values below 1 fall back to the defaults and larger ones are capped. The per-address
    // limit is clamped to the range 1..kMaxPerAddress.
    int32_t bc = iniReadInt("", kSection, "tcpblockCount", false, kDefaultBlockCount);
    int32_t iv = iniReadInt("", kSection, "tcpinterval", false, kDefaultInterval);
    blockCount_ = bc >= 1 ? std::min(bc, kMaxBlockCount) : kDefaultBlockCount;
    interval_ = iv >= 1 ? std::min(iv, kMaxInterval) : kDefaultInterval;
    useHostNames_ = iniReadBool("", kSection, "useHostNames", false);
    perAddress_ = std::clamp<int32_t>(iniReadInt("", kSection, "TCPConnectionsPerAddress", false, kDefaultPerAddress),
                                      1, kMaxPerAddress);
    streaming_ = iniReadBool("", kSection, "tcpStreaming", false);
    // Must come after streaming_ is read, because each per-object value that cannot be parsed
    // defaults to it.
    readStreamingObjects();
    log(osVersionLine(), 0);
    if (streaming_) log("ТСР: потоковый режим", 4);

    // These members must be set before addClientDevice and before any accept, because every device
    // created later copies them.
    owner_ = owner;
    ident1_ = ident1;
    portText_ = std::to_string(port);
    namePrefix_ = namePrefix;
    inTempDir_ = inTempDir;
    inputDir_ = inputDir;
    maxBlock_ = maxBlock;
    onServerDeviceGone_ = std::move(onServerDeviceGone);
    onServerDevice_ = std::move(onServerDevice);
    // The first client device goes into slot 0 with the name the caller passed.
    addClientDevice(0, owner, clientName);

    server_.onAccept = [this] { log("ТСР-сервер: accept", 16); };
    server_.onClientConnect = [this](const std::shared_ptr<pl_tcpConn>& c) {
        ServerSocket1ClientConnect(c);
    };
    // After logging, the code is set to 0, as in every error handler here. When the error left
    // accepting paused, the time is noted so resumeAcceptIfDue can restart accepting after
    // kAcceptPauseMs.
    server_.onError = [this](int kind, int& code) {
        log("ТСР-сервер: " + socketErrorKindName(kind) + ": " + o_devTCP::errorText(code), 5);
        code = 0;
        if (server_.acceptPaused()) {
            acceptPausedAt_ = tickCount();
            log("ТСР-сервер: прием соединений приостановлен на " + std::to_string(kAcceptPauseMs) + " мс", 3);
        }
    };
    // TLS is set up before the plain port. With a node key and plain=no, startTCP returns true and
    // the plain port is never opened.
    startTls(port);
    if (tls_.enabled() && !tls_.plain) {
        log("ТСР-сервер: открытый порт " + std::to_string(port) + " не используется ([tls] plain=no)", 4);
        return true;
    }
    // When plain=no is set but there is no node key, the setting is ignored and the plain port is
    // opened anyway.
    if (!tls_.plain) log("TLS: [tls] plain=no без ключа узла не действует, открытый порт используется", 3);
    int err = 0;
    // Failing to open the plain port returns false with errorText filled in, even though the TLS
    // server may already be listening.
    if (!server_.open(port, err)) {
        errorText = "ТСР-сервер: порт " + std::to_string(port) + ": " + o_devTCP::errorText(err);
        log(errorText, 1);
        return false;
    }
    log("ТСР-сервер: ожидание клиента, порт " + std::to_string(server_.port()), 12);
    return true;
}

std::shared_ptr<o_devTCPClient> TDM_dTCP::addClientDevice(int index, void* owner,
                                                          const std::string& name) {
    // A negative index gives null. Otherwise the new device replaces the slot's earlier device, if
    // any, and shares the slot's socket; ident2 is the port text.
    if (index < 0) return nullptr;
    ClientSlot& s = slot(index);
    auto dev = std::make_shared<o_devTCPClient>(owner, inTempDir_, inputDir_, maxBlock_, portText_,
                                                ident1_, name, this, index);
    dev->setSocket(s.sock);
    s.dev = dev;
    return dev;
}

void TDM_dTCP::clearClientDevices() {
    // Only the devices are dropped; the sockets stay. Their onConnect and onRead handlers then
    // find no device and close the connection.
    for (auto& s : clients_) s.dev.reset();
}

std::shared_ptr<o_devTCPClient> TDM_dTCP::clientDevice(int index) const {
    // An index outside the slots gives null rather than growing clients_; only slot() grows it.
    if (index < 0 || index >= static_cast<int>(clients_.size())) return nullptr;
    return clients_[static_cast<size_t>(index)].dev;
}

std::shared_ptr<pl_tcpConn> TDM_dTCP::clientSocket(int index) const {
    if (index < 0 || index >= static_cast<int>(clients_.size())) return nullptr;
    return clients_[static_cast<size_t>(index)].sock;
}

void TDM_dTCP::bindClientSocket(int index) {
    auto sock = pl_tcpConn::create(set_);
    pl_tcpConn* c = sock.get();
    clients_[static_cast<size_t>(index)].sock = sock;
    // The device is looked up by index on every event rather than captured. clients_ can
    // reallocate as slots are added, and the slot's device can be replaced or cleared.
    auto dev = [this, index]() -> o_devTCPClient* {
        return clients_[static_cast<size_t>(index)].dev.get();
    };
    c->onLookup = [this, c] {
        log("ТСР-клиент: поиск " + c->host() + ":" + std::to_string(c->port()) + "...", 12);
    };
    // connecting_ makes doCheckAdrDup run. The read and disconnect handlers clear it again.
    c->onConnecting = [this, c] {
        connecting_ = true;
        connectTick_ = tickCount();
        log("ТСР-клиент: попытка установления соединения с " + c->host() + ":" +
                std::to_string(c->port()) + "...",
            12);
    };
    c->onConnect = [c, dev] {
        if (auto* d = dev())
            d->onConnected();
        else
            c->close();  // nobody to serve it
    };
    // With no device, the socket is closed; otherwise its input would never be read.
    c->onRead = [this, c, dev] {
        log("ТСР-клиент: чтение ", 19);
        connecting_ = false;
        if (auto* d = dev())
            d->TCPReceive();
        else
            c->close();
    };
    c->onWrite = [this, dev] {
        log("ТСР-клиент: запись ", 16);
        if (auto* d = dev()) d->onWritable();
    };
    c->onDisconnect = [this, dev] {
        connecting_ = false;
        if (auto* d = dev()) d->onDisconnected();
    };
    // Errors go to the device when there is one and are only logged when there is none; in both
    // cases the code is then set to 0.
    c->onError = [this, dev](int kind, int& code) {
        if (auto* d = dev())
            d->onSocketError(kind, code);
        else
            log("ТСР-клиент: " + socketErrorKindName(kind) + ": " + o_devTCP::errorText(code), 5);
        code = 0;
    };
}

// ---- TLS

void TDM_dTCP::startTls(int plainPort) {
    std::string err;
    std::vector<std::string> warnings;
    // The ini time is recorded here so that the first refreshTlsPins does not reread a file that
    // has not changed since.
    tls_ = readTlsSettings("", plainPort, err, &warnings);
    iniSeenNs_ = modifiedNs(programIniPath());
    for (const auto& w : warnings) log("TLS: " + w, 3);
    if (!err.empty()) log("TLS: " + err + "; шифрованные соединения невозможны", 1);
    // Without a node key, no TLS server is opened. The log says that pinned objects can be neither
    // called nor accepted.
    if (!tls_.enabled()) {
        if (!tls_.pins.empty())
            log("TLS: у этого узла нет ключа (siteCtl tls init): объекты с закрепленным ключом не вызываются и не "
                "принимаются",
                1);
        return;
    }
    log("TLS: ключ узла " + tls_.context->fingerprint() + ", закреплено ключей: " + std::to_string(tls_.pins.size()), 4);
    openTlsServer();
}

void TDM_dTCP::openTlsServer() {
    // Each accepted TLS connection first rereads the pins if the ini changed. The pin check reads
    // tls_ at handshake time, so pins trusted later also apply. A session that cannot be created
    // is logged and returned as null.
    tlsServer_.makeTls = [this]() -> std::unique_ptr<pl_tlsSession> {
        refreshTlsPins();
        std::string e;
        auto session = pl_tlsSession::create(tls_.context, pl_tlsSession::Role::answering,
                                             [this](const std::string& fp) { return tls_.pinned(fp); }, e);
        if (!session) log("TLS: " + e, 1);
        return session;
    };
    tlsServer_.onClientConnect = [this](const std::shared_ptr<pl_tcpConn>& c) { TlsClientConnect(c); };
    // Like the plain server, a pause in accepting records acceptPausedAt_; resumeAcceptIfDue
    // resumes both servers together.
    tlsServer_.onError = [this](int kind, int& code) {
        log("ТСР-сервер TLS: " + socketErrorKindName(kind) + ": " + o_devTCP::errorText(code), 5);
        code = 0;
        if (tlsServer_.acceptPaused()) acceptPausedAt_ = tickCount();
    };
    int e = 0;
    // A TLS port that cannot be opened is only logged; the plain server keeps working.
    if (!tlsServer_.open(tls_.port, e))
        log("ТСР-сервер TLS: порт " + std::to_string(tls_.port) + ": " + o_devTCP::errorText(e), 1);
    else
        log("ТСР-сервер: ожидание клиента TLS, порт " + std::to_string(tlsServer_.port()), 12);
}

void TDM_dTCP::reloadTlsIdentity() {
    // Key files that are gone or cannot be read leave the key in use: the links keep working
    // until the operator makes a key that can be read.
    if (!fileExists(tlsKeyFile()) && !fileExists(tlsCertFile())) return;
    plTlsIdentity identity;
    std::string err;
    std::shared_ptr<pl_tlsContext> fresh;
    // A key that loads but yields no context is handled the same way as one that fails to load:
    // the old key, if any, is kept.
    if (loadTlsIdentity(identity, err)) fresh = pl_tlsContext::create(identity, err);
    if (!fresh) {
        log("TLS: " + err + (tls_.enabled() ? "; остается прежний ключ узла" : "; шифрованные соединения невозможны"), 1);
        return;
    }
    // Reloading the same key changes nothing. A different key is swapped in, and only the very
    // first key opens the TLS server.
    if (tls_.enabled() && fresh->fingerprint() == tls_.context->fingerprint()) return;
    const bool first = !tls_.enabled();
    // Connections under way keep the key they were opened with; every new one shows this one.
    tls_.context = std::move(fresh);
    log("TLS: новый ключ узла " + tls_.context->fingerprint(), 1);
    if (first) openTlsServer();
}

void TDM_dTCP::refreshTlsPins() {
    // "siteCtl tls trust" and "forget" take effect without a restart.
    const int64_t ns = modifiedNs(programIniPath());
    // The pins are reread only when the ini modification time differs from the one last seen. A
    // stat that keeps failing keeps giving 0, so it rereads at most once.
    if (ns == iniSeenNs_) return;
    iniSeenNs_ = ns;
    std::vector<std::string> warnings;
    readTlsPins("", tls_, &warnings);
    for (const auto& w : warnings) log("TLS: " + w, 3);
}

std::string TDM_dTCP::tlsPinOf(const std::string& objectName) {
    // The pins are refreshed first, so an object trusted or forgotten since the last read is
    // answered correctly.
    refreshTlsPins();
    return tls_.pinOf(objectName);
}

int TDM_dTCP::tlsPortOf(const std::string& objectName) {
    // Gives 0 when no TLS port is set for the object; the object name is lower-cased before the
    // lookup.
    const auto it = tls_.ports.find(lowerCase1251(objectName));
    return it == tls_.ports.end() ? 0 : it->second;
}

void TDM_dTCP::TlsClientConnect(const std::shared_ptr<pl_tcpConn>& conn) {
    const std::string peer = peerOf(*conn);
    log("ТСР-сервер: подключился клиент " + peer + ", согласование TLS", 4);
    // Handshakes in progress count in connectionsWith, so the per-address limit also covers
    // connections still negotiating TLS.
    if (connectionsWith(conn->remoteAddress()) >= perAddress_) {  // this one is not counted yet
        conn->close();
        log("ТСР-сервер: этот адрес уже обслуживается: " + peer, 5);
        return;
    }
    // The unidentified limit, when positive, also caps pending handshakes. With a limit of 8, a
    // ninth arrival closes the oldest handshake before the new one is queued, and the log reports
    // 9.
    const size_t limit = static_cast<size_t>(unidentifiedLimit_ > 0 ? unidentifiedLimit_ : kDefaultHandshakes);
    while (handshakes_.size() >= limit) {
        const auto oldest = handshakes_.front().conn;
        handshakes_.erase(handshakes_.begin());
        log("ТСР-сервер: согласований TLS " + std::to_string(limit + 1) + ", прерывается самое раннее: " +
                peerOf(*oldest),
            4);
        quiet(oldest.get());
        oldest->close();
    }
    pl_tcpConn* c = conn.get();
    // Only the connect and error handlers are set here; the read, write and disconnect handlers
    // are added after the handshake, in ServerSocket1ClientConnect.
    c->onConnect = [this, c] { handshakeDone(c); };
    c->onError = [this, c](int, int& code) {
        code = 0;
        handshakeFailed(c);
    };
    handshakes_.push_back({conn, tickCount()});
}

// Removes the entry and hands its owning pointer to the caller, which keeps the connection alive
// while it is used. Gives null when the handshake was already expired or displaced.
std::shared_ptr<pl_tcpConn> TDM_dTCP::takeHandshake(const pl_tcpConn* conn) {
    for (auto it = handshakes_.begin(); it != handshakes_.end(); ++it) {
        if (it->conn.get() != conn) continue;
        auto kept = it->conn;
        handshakes_.erase(it);
        return kept;
    }
    return nullptr;
}

void TDM_dTCP::handshakeDone(pl_tcpConn* c) {
    auto conn = takeHandshake(c);
    // A handshake the module has already given up is not served. A finished one then goes down the
    // same path as a plain accepted connection.
    if (!conn) return;
    log("ТСР-сервер: TLS установлен с " + peerOf(*conn) + ", ключ " + conn->peerFingerprint(), 6);
    ServerSocket1ClientConnect(conn);
}

void TDM_dTCP::handshakeFailed(pl_tcpConn* c) {
    auto conn = takeHandshake(c);  // null when the module gave it up already
    const std::string peer = peerOf(*c);
    // A refused key is logged together with its fingerprint and the command that pins it. When the
    // module has no log file, logBoth is used instead so the message still appears.
    if (c->keyRefused()) {
        const std::string fp = c->peerFingerprint();
        const std::string text = "ТСР-сервер: отвергнут ключ TLS клиента " + peer + ", отпечаток " + fp +
                                 ": ключ не закреплен ни за одним объектом (закрепить: siteCtl tls trust ИМЯ " + fp + ")";
        if (logFile_.empty())
            logBoth(3, true, text);
        else
            log(text, 3);
        return;
    }
    log("ТСР-сервер: согласование TLS с " + peer + " не состоялось: " + c->tlsError(), 4);
}

void TDM_dTCP::expireHandshakes() {
    const uint32_t now = tickCount();
    // The index only advances past kept entries; after an erase, the same index already holds the
    // next handshake.
    for (size_t i = 0; i < handshakes_.size();) {
        if (ticksSince(handshakes_[i].since, now) < kHandshakeMs) {
            ++i;
            continue;
        }
        const auto conn = handshakes_[i].conn;
        handshakes_.erase(handshakes_.begin() + static_cast<long>(i));
        log("ТСР-сервер: согласование TLS с " + peerOf(*conn) + " не завершено за " +
                std::to_string(kHandshakeMs / 1000) + " с, соединение закрыто",
            4);
        quiet(conn.get());
        conn->close();
    }
}

// ---- server

o_devTCP* TDM_dTCP::findDevByRemoteIP(const std::string& address) const {
    // An empty address never matches. Only server devices whose socket is active count, and the
    // first match is returned.
    if (address.empty()) return nullptr;
    for (auto& d : servers_)
        if (d && d->socket() && d->socket()->active() && d->socket()->remoteAddress() == address)
            return d.get();
    return nullptr;
}

o_devTCP* TDM_dTCP::clientDevTalkingTo(const std::string& address) const {
    // A client matches only when its socket is connected and the device's own state is
    // cst_connected.
    if (address.empty()) return nullptr;
    for (auto& s : clients_)
        if (s.dev && s.sock && s.sock->connected() && s.dev->connState() == cst_connected &&
            s.sock->remoteAddress() == address)
            return s.dev.get();
    return nullptr;
}

int TDM_dTCP::connectionsWith(const std::string& address) const {
    if (address.empty()) return 0;
    int n = 0;
    for (auto& d : servers_)
        n += d && d->socket() && d->socket()->active() && d->socket()->remoteAddress() == address;
    for (auto& s : clients_) {
        if (!s.sock || !s.sock->active()) continue;
        n += (s.sock->remoteAddress().empty() ? s.sock->host() : s.sock->remoteAddress()) == address;
    }
    for (auto& h : handshakes_) n += h.conn->active() && h.conn->remoteAddress() == address;
    return n;
}

o_devTCP* TDM_dTCP::deviceLinkedTo(uint32_t siteId, const o_blockDev2* except) const {
    // Site id 0 never matches. The except device is skipped, and server devices are checked before
    // client devices.
    if (siteId == 0) return nullptr;
    auto linked = [&](const o_devTCP* d) {
        return d && d != except && d->connState() == cst_connected && d->remoteSiteId() == siteId;
    };
    for (auto& d : servers_)
        if (linked(d.get())) return d.get();
    for (auto& s : clients_)
        if (linked(s.dev.get())) return s.dev.get();
    return nullptr;
}

o_devTCP* TDM_dTCP::serverDevOf(const pl_tcpConn* conn) const {
    // Server devices are matched by the identity of their socket.
    for (auto& d : servers_)
        if (d && d->socket() == conn) return d.get();
    return nullptr;
}

void TDM_dTCP::ServerSocket1ClientConnect(const std::shared_ptr<pl_tcpConn>& conn) {
    log("ТСР-сервер: получение сокета " + peerOf(*conn), 12);
    std::string peer = peerOf(*conn);
    if (useHostNames_) peer += " (" + conn->remoteHost() + ")";
    log("ТСР-сервер: подключился клиент " + peer, 4);
    const std::string address = conn->remoteAddress();
    // The connection just accepted is not counted yet.
    const bool full = connectionsWith(address) >= perAddress_;
    if (o_devTCP* d = findDevByRemoteIP(address); d && full) {
        log("sock.Close, TDM_dTCP.ServerSocket1ClientConnect:dupAdrByServer", 10);
        conn->close();
        log("ТСР-сервер: этот адрес уже обслуживается: " + peer + ": " + d->name(), 5);
        return;
    }
    if (full) {
        log("sock.Close, TDM_dTCP.ServerSocket1ClientConnect:dupAdrByClient", 10);
        conn->close();
        log("ТСР-сервер: этот адрес уже обслуживается ТСР-клиентом: " + peer, 5);
        return;
    }
    // Makes room for the new connection before its device is created, so the new connection is
    // never the one closed.
    makeRoomForUnidentified();
    auto dev = std::make_shared<o_devTCP>(nullptr, inTempDir_, inputDir_, maxBlock_, portText_,
                                          ident1_, namePrefix_ + address, this);
    dev->setServerSide(true);
    dev->setSocket(conn);
    // For TLS connections this replaces the handshake error handler. The onConnect handler stays,
    // but it returns at once because the connection is no longer in handshakes_.
    bindServerConnection(conn);
    dev->onConnected();
    servers_.push_back(dev);
    log("ТСР-сервер: serverDevCount=" + std::to_string(servers_.size()), 8);
    // The new device is listed before the callback runs, so the callback can already find it
    // through the module.
    if (onServerDevice_) onServerDevice_(dev);
}

void TDM_dTCP::setUnidentifiedLimit(int limit, std::function<bool(const o_devTCP&)> identified) {
    // A limit of 0 or below, or an empty identified test, turns off the closing of unidentified
    // connections.
    unidentifiedLimit_ = limit;
    identified_ = std::move(identified);
}

void TDM_dTCP::makeRoomForUnidentified() {
    if (!identified_ || unidentifiedLimit_ <= 0) return;
    std::vector<std::shared_ptr<o_devTCP>> waiting;  // oldest first, as they were accepted
    for (auto& d : servers_)
        if (d && !d->closing() && d->socketConnected() && !identified_(*d)) waiting.push_back(d);
    // Closes the oldest connections until limit-1 remain, leaving room for the new one. With a
    // limit of 3 and 4 waiting, indexes 0 and 1 close and 2 stay.
    for (size_t i = 0; i + static_cast<size_t>(unidentifiedLimit_) <= waiting.size(); ++i) {
        const auto& d = waiting[i];
        log("ТСР-сервер: неопознанных соединений " + std::to_string(waiting.size()) +
                ", закрывается самое раннее: " + (d->socket() ? peerOf(*d->socket()) : d->name()),
            4);
        d->closeSocket(true, "TDM_dTCP.makeRoomForUnidentified");
    }
}

void TDM_dTCP::resumeAcceptIfDue() {
    // Nothing happens unless a server is paused and kAcceptPauseMs has passed since
    // acceptPausedAt_; then both servers are resumed.
    if (!(server_.acceptPaused() || tlsServer_.acceptPaused()) || ticksSince(acceptPausedAt_, tickCount()) < kAcceptPauseMs)
        return;
    log("ТСР-сервер: прием соединений возобновлен", 8);
    server_.resumeAccept();
    tlsServer_.resumeAccept();
}

void TDM_dTCP::bindServerConnection(const std::shared_ptr<pl_tcpConn>& conn) {
    pl_tcpConn* c = conn.get();  // the handlers live inside the connection: no owning capture
    // Each event looks up the device by connection, so a connection whose device is gone reaches
    // none.
    c->onRead = [this, c] { ServerSocket1ClientRead(c); };
    c->onWrite = [this, c] {
        log("ТСР-сервер: запись ", 14);
        if (o_devTCP* d = serverDevOf(c)) d->onWritable();
    };
    c->onDisconnect = [this, c] { ServerSocket1ClientDisconnect(c); };
    c->onError = [this, c](int kind, int& code) { ServerSocket1ClientError(c, kind, code); };
}

void TDM_dTCP::ServerSocket1ClientDisconnect(pl_tcpConn* conn) {
    std::shared_ptr<o_devTCP> dev;
    // The last device holding this socket is taken. Marking it closing lets the next tickDevices
    // remove it from servers_.
    for (auto& d : servers_)
        if (d && d->socket() == conn) dev = d;
    if (!dev) {
        log("ТСР-сервер: не найден отключившийся клиент " + peerOf(*conn), 3);
        return;
    }
    log("ТСР-сервер: отключился клиент " +
            (dev->peerText().empty() ? peerOf(*conn) : dev->peerText()),
        4);
    dev->setClosing(true);
    dev->onDisconnected();
    if (onServerDeviceGone_) onServerDeviceGone_(dev);
}

void TDM_dTCP::ServerSocket1ClientRead(pl_tcpConn* conn) {
    log("ТСР-сервер: чтение ", 19);
    if (o_devTCP* d = serverDevOf(conn)) {
        d->TCPReceive();
    } else {
        log("ТСРServer.ClientRead: dev not finded", 11);
        // With no device for the connection, it is closed.
        conn->close();  // nobody reads it: it would be reported ready forever
    }
}

void TDM_dTCP::ServerSocket1ClientError(pl_tcpConn* conn, int kind, int& code) {
    if (o_devTCP* d = serverDevOf(conn))
        d->onSocketError(kind, code);
    else
        log("ТСР-сервер: " + socketErrorKindName(kind) + ": " + o_devTCP::errorText(code), 5);
    // As with the client sockets, the code is set to 0 after the device or the log has had it.
    code = 0;
}

// ---- the TCP step

bool TDM_dTCP::stepDue() const {
    // The very first call is always due. A clock reading earlier than the last step also counts as
    // due, so a clock that goes backwards cannot stall the step.
    if (!stepped_) return true;
    // Measured in microseconds: "more than 24 ms" is then 24.001 ms, not the next whole
    // millisecond, which would stretch every step at the fastest pacing by a twelfth.
    const uint64_t now = tickCountUs();
    return now < lastStepUs_ || now - lastStepUs_ > static_cast<uint64_t>(interval_) * kStepUnitMs * 1000u;
}

uint32_t TDM_dTCP::msUntilStep() const {
    if (stepDue()) return 0;
    // Adds 1 µs because stepDue wants strictly more than the period, then rounds up to whole ms.
    // For a 24000 µs period, last step at 1000000 and now 1010000, the step is due at 1024001,
    // giving 15 ms.
    const uint64_t dueUs = lastStepUs_ + static_cast<uint64_t>(interval_) * kStepUnitMs * 1000u + 1;
    return static_cast<uint32_t>((dueUs - tickCountUs() + 999) / 1000);
}

bool TDM_dTCP::stepIfDue() {
    if (!stepDue()) return false;
    Timer1Timer();
    return true;
}

void TDM_dTCP::tickDevices() {
    const uint32_t now = tickCount();
    // TLS input that waits inside a session (or an end a read met) is taken now, not when the
    // socket next turns readable, which may be never.
    for (auto& s : clients_)
        if (s.dev && s.sock) s.sock->serviceTls();
    for (const auto& d : std::vector<std::shared_ptr<o_devTCP>>(servers_))
        if (d && d->socket()) d->socket()->serviceTls();
    for (auto& s : clients_) {
        auto dev = s.dev;
        if (!dev) continue;
        try {
            // A connected client that has received nothing for kIdlePollMs is read directly, in
            // case a read event was missed.
            if (dev->socketConnected() && ticksSince(dev->lastReceivedTick(), now) > kIdlePollMs) {
                log("no sockRead, call TCPReceive", 11);
                dev->TCPReceive();
            }
            dev->tick();
        } catch (const std::exception& e) {
            log(std::string("ТСР-client: exception on dTCP_tick: ") + e.what(), 1);
        }
    }
    // Walks backwards so that erasing index i does not skip the next device. The local dev keeps a
    // removed device alive until the end of its iteration.
    for (int i = static_cast<int>(servers_.size()) - 1; i >= 0; --i) {
        if (i >= static_cast<int>(servers_.size())) continue;  // a handler shortened the list
        auto dev = servers_[static_cast<size_t>(i)];
        if (!dev) {
            log("ТСР-сервер: dTCP_tick: dev is nil", 11);
            continue;
        }
        if (dev->closing()) {
            servers_.erase(servers_.begin() + i);
            if (!dev->name().empty()) {
                log("tcpTic: srvDev" + std::to_string(i) + " is closed: " + dev->name(), 10);
                // A removed device whose socket is still connected is force-closed, so nothing is
                // left holding its connection.
                if (dev->socketConnected()) dev->closeSocket(true, "dTCP_tick:dev.terminated");
            } else {
                log("tcpTic: srvDev" + std::to_string(i) + " is closed, nonamed.", 10);
            }
            continue;
        }
        try {
            dev->tick();
        } catch (const std::exception& e) {
            log(std::string("ТСР-сервер: exception on dTCP_tick: ") + e.what(), 1);
        }
    }
}

void TDM_dTCP::writePasses() {
    // Runs blockCount_-1 extra passes; for example, 6 gives 5. A pass stops the loop when any
    // Write returns a negative value or the total is 0 or less.
    for (int32_t pass = 1; pass < blockCount_; ++pass) {
        int32_t sum = 0;
        bool negative = false;
        for (auto& s : clients_) {
            auto dev = s.dev;
            if (!dev || !dev->passAllowed()) continue;
            try {
                // Devices that refuse in passAllowed are skipped, which is how streaming devices
                // stay inside their window.
                const int32_t r = dev->Write(true);
                negative = negative || r < 0;
                sum += r;
            } catch (const std::exception& e) {
                log(std::string("ТСР-client: exception on dTCP_Write: ") + e.what(), 1);
            }
        }
        const auto servers = servers_;  // a write may end a connection and shorten the list
        for (auto& dev : servers) {
            if (!dev) {
                log("ТСР-сервер: dTCP_write: dev is nil", 11);
                continue;
            }
            if (!dev->passAllowed()) continue;
            try {
                const int32_t r = dev->Write(true);
                negative = negative || r < 0;
                sum += r;
            } catch (const std::exception& e) {
                log(std::string("ТСР-сервер: exception on dTCP_Write: ") + e.what(), 1);
            }
        }
        if (negative || sum <= 0) break;
    }
}

// For each device, queued blocks are flushed first, then a streaming device pumps whatever more
// its window allows.
void TDM_dTCP::writeOut() {
    for (auto& s : clients_) {
        auto dev = s.dev;
        if (!dev) continue;
        try {
            dev->flushOut();
            dev->pumpStream();
        } catch (const std::exception& e) {
            log(std::string("ТСР-client: exception on dTCP_WriteOut: ") + e.what(), 1);
        }
    }
    const auto servers = servers_;
    for (auto& dev : servers) {
        if (!dev) {
            log("ТСР-сервер: dTCP_writeOut: dev is nil", 11);
            continue;
        }
        try {
            dev->flushOut();
            dev->pumpStream();
        } catch (const std::exception& e) {
            log(std::string("ТСР-сервер: exception on dTCP_WriteOut: ") + e.what(), 1);
        }
    }
}

void TDM_dTCP::doCheckAdrDup(std::string& stepName) {
    // Runs only while a client connection attempt is under way. Repeats are held back for
    // kDupCheckMs unless the last check time lies after now.
    if (!connecting_) return;
    const uint32_t now = tickCount();
    if (dupChecked_ && !tickAfter(lastDupCheck_, now) &&
        ticksSince(lastDupCheck_, now) < kDupCheckMs)
        return;
    dupChecked_ = true;
    lastDupCheck_ = now;
    for (size_t i = 0; i < clients_.size(); ++i) {
        const std::string idx = std::to_string(i);
        const std::string number = std::to_string(i + 1);
        // stepName follows each stage, so an exception names where it happened in Timer1Timer's
        // log.
        stepName = "TDM_dTCP.Timer1Timer.ClientSockets[" + idx + "].Address";
        auto sock = clients_[i].sock;
        if (!sock || !sock->active()) continue;
        // The peer's address once known, else the address being connected to.
        const std::string address =
            sock->remoteAddress().empty() ? sock->host() : sock->remoteAddress();
        if (address.empty()) continue;
        log("ТСР-клиент" + number + ": проверка адреса в ТСР-сервере: " + address, 14);
        stepName = "TDM_dTCP.Timer1Timer.findDevByRemoteIP " + address;
        // The client's own socket is counted as well, hence the strict "more than". With a limit
        // of 1, a server device plus this client gives 2, and the client socket is closed.
        if (!findDevByRemoteIP(address) || connectionsWith(address) <= perAddress_) continue;
        log("sock.Close, TDM_dTCP.Timer1Timer:CheckDupAdr", 10);
        stepName = "TDM_dTCP.Timer1Timer.ClientSockets[i].Socket.Close";
        sock->close();
        stepName = "TDM_dTCP.Timer1Timer.ClientSockets[i].Close";
        log("ТСР-клиент" + number + ": этот адрес уже обслуживается ТСР-сервером: " + address, 5);
    }
}

void TDM_dTCP::Timer1Timer() {
    // The step time is taken at the start, so the interval runs from the start of one step to the
    // start of the next.
    lastStepUs_ = tickCountUs();
    stepped_ = true;
    std::string stepName = "TDM_dTCP.Timer1Timer.dTCP_tick";
    // The order matters: paused accepting is resumed, stale handshakes are closed, devices take
    // their input, then blocks are written and flushed, and duplicates are checked last.
    try {
        resumeAcceptIfDue();
        expireHandshakes();
        tickDevices();
        writePasses();
        stepName = "TDM_dTCP.Timer1Timer.dTCP_WriteOut";
        writeOut();
        stepName = "TDM_dTCP.Timer1Timer.doCheckAdrDup";
        doCheckAdrDup(stepName);
    } catch (const std::exception& e) {
        // Any exception ends this step and sets restart_, and the stage named in stepName is
        // logged with it.
        restart_ = true;
        log("dmTCP.tick ошибка выполнения (" + stepName + "): " + e.what(), 1);
        log("Включено ожидание перезапуска для модуля TCP", 1);
    } catch (...) {
        restart_ = true;
        log("dmTCP.tick ошибка выполнения (" + stepName + "): ?", 1);
        log("Включено ожидание перезапуска для модуля TCP", 1);
    }
}
