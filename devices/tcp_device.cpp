// TCP devices: batched output, the receive buffer, connection start and end, socket errors and
// the address rules of connect.
#include "tcp_device.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>

#include "common/error_texts.h"
#include "common/text.h"
#include "common/date_time.h"
#include "common/diag_log.h"
#include "common/data_tree.h"
#include "tcp_module.h"

namespace {

bool hostCharOk(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string trimBlanksTabs(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && isBlankOrTab(s[a])) ++a;
    while (b > a && isBlankOrTab(s[b - 1])) --b;
    return std::string(s.substr(a, b - a));
}

// The first piece of text delimited by blank, ",", ";" or tab, as a port; 0 when there is none
// or it is not a port number.
int portFrom(std::string_view rest) {
    size_t i = 0;
    auto delim = [](char c) { return c == ' ' || c == ',' || c == ';' || c == '\t'; };
    while (i < rest.size() && delim(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !delim(rest[j])) ++j;
    if (i == j) return 0;
    int32_t port = 0;
    if (!parseInt32(rest.substr(i, j - i), port) || port < 1 || port > 65535) return 0;
    return port;
}

}  // namespace

o_devTCP::o_devTCP(void* owner, std::string inTempDir, std::string inputDir, int32_t maxBlock,
                   std::string ident2, std::string ident1, std::string name, TDM_dTCP* module)
    : o_blockDev2(owner, std::move(inTempDir), std::move(inputDir), std::min(maxBlock, kOutBufSize),
                  std::move(ident2), std::move(ident1), std::move(name), pipesDir()),
      module_(module),
      in_(static_cast<size_t>(kInBufSize)) {
    setConnState(cst_free);
    setDeviceKind(dk_tcp);
}

o_devTCP::~o_devTCP() {
    setClosing(true);
    // A server device owns its connection alone: it ends with the device. A client socket
    // belongs to the module and only loses this device.
    if (sock_ && serverSide_) {
        sock_->onDisconnect = nullptr;
        sock_->close();
    }
}

int32_t o_devTCP::blockCount() const {
    return module_ ? module_->tcpblockCount() : TDM_dTCP::kDefaultBlockCount;
}

int o_devTCP::defaultPort() const { return module_ ? module_->defaultPort() : kDefaultPort; }

std::string o_devTCP::errorText(int code) {
    if (code >= 10000) return socketErrorText(code);
    return socketErrnoText(code);
}

// ---- engine slots

bool o_devTCP::hasInput() { return inCountSeen_ > 0; }

int32_t o_devTCP::readInput() {
    if (closing()) return 0;
    const int32_t n = inCount_;
    if (n <= 0) return 0;
    const int32_t old = inputBufferSize();
    if (n > old)
        logLine("", name() + ". bufRead: " + std::to_string(old) + " -> " + std::to_string(n), 12);
    // The receive buffer itself becomes the engine's input; the engine's old one receives next.
    swapInputBuffer(in_);
    if (in_.size() < static_cast<size_t>(kInBufSize)) in_.resize(static_cast<size_t>(kInBufSize));
    inCount_ = 0;
    inCountSeen_ = 0;
    lastData_ = monoNow();
    return n;
}

bool o_devTCP::canWrite() { return socketConnected() && ready_; }

bool o_devTCP::writeBlock(std::vector<uint8_t>&& block, int32_t size) {
    std::vector<uint8_t> owned(std::move(block));
    bool ok = false;
    if (size > 0 && static_cast<size_t>(size) <= owned.size() && outCount_ + size < kOutBufSize) {
        // Queued as it is: the socket takes it from the engine's own buffer.
        out_.push_back({std::move(owned), size});
        outCount_ += size;
        ++blocksSinceSend_;
        ok = true;
    } else {
        // The remote side's receipts ask for the lost data again.
        log(9, "writeBlock: блок " + std::to_string(size) + " не помещается в буфер вывода (" +
                   std::to_string(outCount_) + ")");
        recycleBlock(std::move(owned));
    }
    const bool hold = !streaming() && outCount_ <= blockCount() * 65536 && blocksSinceSend_ < kFlushBlocks &&
                      ticksSince(lastSend_, tickCount()) < kFlushMs;
    if (!hold) sendBuffer();
    return ok;
}

void o_devTCP::flushOut() { sendBuffer(); }

bool o_devTCP::sendBuffer() {
    if (sending_) return false;
    sending_ = true;
    lastSend_ = tickCount();
    bool result = false;
    try {
        if (outCount_ == 0) {
            result = true;
        } else if (socketConnected()) {
            ready_ = false;
            // The queue in one call: a queue of full blocks fits in one (at most kOutBufSize
            // bytes, about ten blocks); many small blocks take another call while the socket
            // takes all it is offered, since only a partial send asks to hear of room later.
            constexpr size_t kPieces = 64;
            iovec pieces[kPieces];
            for (bool more = true; more && !out_.empty() && socketConnected();) {
                int count = 0;
                size_t offered = 0;
                int32_t offset = outSent_;
                for (auto it = out_.begin(); it != out_.end() && count < static_cast<int>(kPieces); ++it) {
                    pieces[count].iov_base = it->buffer.data() + offset;
                    pieces[count].iov_len = static_cast<size_t>(it->size - offset);
                    offered += pieces[count].iov_len;
                    ++count;
                    offset = 0;
                }
                const long taken = sock_->sendv(pieces, count);
                if (taken <= 0) break;
                log(19, "sendBuf=" + std::to_string(taken) + "/" + std::to_string(outCount_));
                // A stream must not lose bytes in its middle: what the socket did not take waits
                // at the front of the queue for the next send.
                consumeOut(static_cast<int32_t>(taken));
                blocksSinceSend_ = 0;
                result = true;
                more = static_cast<size_t>(taken) == offered;
            }
        }
    } catch (const std::exception& e) {
        log(6, std::string("ошибка при отправке: ") + e.what());
    }
    ready_ = outCount_ <= kReadyLimit;
    sending_ = false;
    return result;
}

void o_devTCP::consumeOut(int32_t taken) {
    outCount_ -= taken;
    while (taken > 0 && !out_.empty()) {
        OutBlock& front = out_.front();
        const int32_t left = front.size - outSent_;
        if (taken < left) {
            outSent_ += taken;
            return;
        }
        taken -= left;
        outSent_ = 0;
        recycleBlock(std::move(front.buffer));
        out_.pop_front();
    }
}

void o_devTCP::dropOut() {
    for (OutBlock& b : out_) recycleBlock(std::move(b.buffer));
    out_.clear();
    outSent_ = 0;
    outCount_ = 0;
}

void o_devTCP::onWritable() {
    if (outCount_ > 0) sendBuffer();
    pumpStream();
}

bool o_devTCP::streaming() const {
    if (streamingSet_ >= 0) return streamingSet_ > 0;
    return module_ && module_->streaming();
}

void o_devTCP::pumpStream() {
    if (!streaming() || pumping_ || closing() || !socketConnected()) return;
    pumping_ = true;
    if (outCount_ > 0) sendBuffer();
    // What came is handled at once, not at the next step: receipts, heads, completed receptions
    // and finished channels, so that answers and the next stream go without delay.
    if (inCount_ > 0) tick();
    // First what the remote side waits for: an acceptance, an end receipt, the position of
    // what came since our last block.
    if (outCount_ == 0 && (receiptsOwed() > 0 || answerDue())) Write(false);
    // Then data while the socket takes it whole; an end, a head or an idle block ends the run
    // (the next read, the next room on the socket or the next step goes on).
    for (int n = 0; n < kStreamWindow && outCount_ == 0 && unconfirmedBlocks() < kStreamWindow; ++n) {
        const uint64_t before = blocksWritten();
        Write(true);
        if (blocksWritten() == before || lastWrittenType() != snd_StrmNext) break;
    }
    pumping_ = false;
}

void o_devTCP::answerNow() {
    if (streaming() || pumping_ || closing() || !socketConnected()) return;
    if (inCount_ == 0 && !answerDue()) return;
    pumping_ = true;
    // The engine's step holds a block back while data flows both ways unless an answer is due,
    // so data keeps to the TCP step's pacing.
    tick();
    if (outCount_ > 0) sendBuffer();
    pumping_ = false;
}

bool o_devTCP::passAllowed() {
    if (!streaming() || unconfirmedBlocks() < kStreamWindow) return true;
    const uint32_t seen = peerSeenTick();
    return seen == 0 || ticksSince(seen, tickCount()) > kPromptAnswerMs;
}

void o_devTCP::hangUp(const std::string& reason) {
    o_blockDev2::hangUp(reason);
    if (connState() != cst_closing && connState() != cst_free) setConnState(cst_closing);
    closeSocket(false, "devTCP.HangUp");
    setConnState(cst_free);
    // Whatever was still buffered belonged to the connection that just ended.
    streamingSet_ = -1;
    dropOut();
    blocksSinceSend_ = 0;
    inCount_ = inCountSeen_ = 0;
    ready_ = true;
}

bool o_devTCP::parseAddress(const std::string& address, int defaultPort, std::string& host,
                            int& port, std::string& errorText) {
    errorText.clear();
    host.clear();
    port = defaultPort;
    std::string_view rest;
    const std::string trimmed = trimBlanksTabs(address);
    if (!trimmed.empty() && trimmed[0] == '[') {
        // An IPv6 literal: "[fe80::1]:15000".
        const size_t close = trimmed.find(']');
        host = close == std::string::npos ? std::string() : trimmed.substr(1, close - 1);
        bool ok = !host.empty();
        for (char c : host)
            ok = ok && (std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.');
        if (!ok) {
            host.clear();
            errorText = "недопустимый IP-адрес или имя компьютера";
            return false;
        }
        rest = std::string_view(address).substr(address.find(']') + 1);
        if (!rest.empty() && rest[0] == ':')
            rest.remove_prefix(1);
        else
            rest = {};
    } else {
        // The first non-empty piece before ":" is the host.
        size_t at = 0;
        for (;;) {
            const size_t colon = address.find(':', at);
            const std::string piece = trimBlanksTabs(std::string_view(address).substr(
                at, colon == std::string::npos ? std::string::npos : colon - at));
            if (!piece.empty()) {
                host = piece;
                rest = colon == std::string::npos ? std::string_view()
                                                  : std::string_view(address).substr(colon + 1);
                break;
            }
            if (colon == std::string::npos) break;
            at = colon + 1;
        }
        bool ok = !host.empty();
        for (char c : host) ok = ok && hostCharOk(c);
        if (!ok) {
            host.clear();
            errorText = "недопустимый IP-адрес или имя компьютера";
            return false;
        }
    }
    const int p = portFrom(rest);
    if (p > 0) port = p;
    return true;
}

bool o_devTCP::connect(const std::string& address, std::string& errorText) {
    o_blockDev2::connect(address, errorText);
    std::string host;
    int port = 0;
    if (!parseAddress(address, defaultPort(), host, port, errorText)) return false;
    if (!sock_) {
        errorText = "нет сокета для соединения";
        log(5, "connect: " + errorText);
        return false;
    }
    std::unique_ptr<pl_tlsSession> tls;
    if (!tlsPin_.empty()) {
        if (!module_ || !module_->tlsEnabled()) {
            errorText = "у этого узла нет ключа TLS (siteCtl tls init), а для объекта закреплен ключ";
            log(3, "connect: " + errorText);
            return false;
        }
        port = tlsPort_ > 0 ? tlsPort_ : port + 1;
        const std::string pin = tlsPin_;
        tls = pl_tlsSession::create(module_->tlsContext(), pl_tlsSession::Role::calling,
                                    [pin](const std::string& fp) { return fp == pin; }, errorText);
        if (!tls) {
            log(3, "connect: " + errorText);
            return false;
        }
        log(6, "вызов с TLS, порт " + std::to_string(port));
    }
    lastError_.clear();
    closingSocket_ = false;  // a new attempt: a hang-up must be able to close it
    setConnState(cst_connecting);
    if (!sock_->open(host, port, std::move(tls))) {
        // The error event has already set the state and the text.
        errorText = lastError_.empty() ? errorText : lastError_;
        return false;
    }
    return true;
}

// ---- socket events

void o_devTCP::TCPReceive() {
    lastReceived_ = tickCount();
    if (!sock_) return;
    // Bounded: a reader that cannot hand its input on (the engine closing) must not spin here.
    for (int pass = 0; pass < 256; ++pass) {
        const size_t n = sock_->available();
        const int32_t room = kInBufSize - inCount_;
        const size_t take = n < static_cast<size_t>(room) ? n : static_cast<size_t>(room - 1);
        if (take > 0 && take < static_cast<size_t>(room)) {
            const size_t got = sock_->receive(in_.data() + inCount_, take);
            inCount_ += static_cast<int32_t>(got);
            if (logSettings().level > 18)
                log(11, "TCPReceive " + std::to_string(got) + "/" + std::to_string(inCount_));
        }
        inCountSeen_ = inCount_;
        const bool full = n >= static_cast<size_t>(room);
        if (full || inCount_ > kProcessAt) {
            const int32_t before = inCount_;
            procRead("o_devTCP.TCPReceive");
            if (full && inCount_ >= before) break;
        }
        if (!full) break;
    }
    pumpStream();
}

void o_devTCP::onConnected() {
    closingSocket_ = false;
    setConnState(cst_connected);
    if (module_) module_->noteConnected();
    peerText_.clear();
    if (sock_) {
        peerText_ = sock_->remoteAddress() + ":" + std::to_string(sock_->remotePort());
        if (module_ && module_->useHostNames()) peerText_ += " (" + sock_->remoteHost() + ")";
    }
    log(6, "установлено соединение с " + peerText_);
    // Bytes that came before the connection was ours are not part of this exchange.
    size_t dropped = 0;
    while (sock_ && sock_->available() > 0) {
        const size_t got = sock_->receive(
            in_.data(), std::min(sock_->available(), static_cast<size_t>(kInBufSize)));
        if (got == 0) break;
        dropped += got;
    }
    if (dropped > 0) log(6, "сброс входного буфера: " + std::to_string(dropped));
    inCount_ = inCountSeen_ = 0;
    dropOut();
    blocksSinceSend_ = 0;
    ready_ = true;
    lastReceived_ = tickCount();
    reset();
}

void o_devTCP::onDisconnected() {
    if (connState() == cst_closing) return;
    setConnState(cst_closing);
    peerText_.clear();
    const std::string peer =
        sock_ ? sock_->remoteAddress() + ":" + std::to_string(sock_->remotePort()) : std::string();
    log(6, "завершение соединения с " + peer);
    lastDisconnect_ = monoNow();
    hangUp("devTCP.onDisconnect");
}

void o_devTCP::onSocketError(int kind, int& code) {
    std::string text = errorText(code);
    if (sock_ && sock_->keyRefused())
        text = "ключ TLS удаленного объекта не совпадает с закрепленным, его отпечаток " + sock_->peerFingerprint();
    else if (sock_ && !sock_->tlsError().empty() && (kind == eeConnect || code == EPROTO))
        text += ": " + sock_->tlsError();
    log(5, socketErrorKindName(kind) + ": " + text);
    if (kind == eeConnect || kind == eeLookup) {
        // A name that cannot be found ends the attempt as surely as a refused connection.
        setConnState(cst_error);
        lastError_ = text;
        setLastSpeedText(text);
    } else if (kind == eeDisconnect) {
        lastError_ = text;
        setLastSpeedText(text);
        hangUp("devTCP.onSocketError.eeDisConnect");
        setConnState(cst_error);
    }
    code = 0;
}

void o_devTCP::closeSocket(bool force, const std::string& reason) {
    if (closingSocket_) {
        log(11, "sock.Close - closed: " + reason);
    } else if (!sock_) {
        log(11, "sock.Close - sock=nil: " + reason);
    } else if (!sock_->active()) {
        log(11, "sock.Close - not connected: " + reason);
    } else if (closing() && !force) {
        log(11, "sock.Close - terminated: " + reason);
    } else if (force || !closing()) {
        closingSocket_ = true;
        log(11, (closing() ? "sock.Close(terminated): " : "sock.Close: ") + reason);
        sock_->close();
    } else {
        log(11, "sock.Close - ??: " + reason);
    }
}

// ---- client devices

o_devTCPClientCustom::o_devTCPClientCustom(void* owner, std::string inTempDir, std::string inputDir,
                                           int32_t maxBlock, std::string ident2, std::string ident1,
                                           std::string name, TDM_dTCP* module, int clientIndex)
    : o_devTCP(owner, std::move(inTempDir), std::move(inputDir), maxBlock, std::move(ident2),
               std::move(ident1), std::move(name), module),
      clientIndex_(clientIndex) {}

bool o_devTCPClientCustom::connect(const std::string& address, std::string& errorText) {
    std::string host;
    int port = 0;
    if (module_ && parseAddress(address, defaultPort(), host, port, errorText) &&
        (module_->findDevByRemoteIP(host) || module_->findDevByRemoteIP(address)) &&
        std::max(module_->connectionsWith(host), module_->connectionsWith(address)) >= module_->perAddress()) {
        errorText = "этот адрес уже обслуживается ТСР-сервером: " + address;
        log(5, "connect: " + errorText);
        return false;
    }
    return o_devTCP::connect(address, errorText);
}
