// The remote call dispatcher: client slots on the service pipe, their requests, incoming calls,
// the registered engines, and the service's choice of a link for a call.
#include "piper.h"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "business_card.h"
#include "call_requests.h"
#include "common/data_tree.h"
#include "common/diag_log.h"
#include "common/file_helpers.h"
#include "link/block_engine.h"
#include "link/channels.h"
#include "link/local_pipe.h"
#include "link/pipe_channel.h"
#include "link_channel.h"
#include "model/transport_objects.h"
#include "platform/local_socket.h"
#include "platform/poll_set.h"

namespace {

// Read, write and search rights for owner and group on the pipes folder, none for others.
constexpr unsigned kPipesDirMode = 0770;
// Clients that may wait for their turn on the service pipe (the rest are refused by the system).
constexpr int kServiceBacklog = 16;
// A service pipe that could not be created is tried again after this long.
constexpr uint32_t kListenRetryMs = 60000;
// Connections taken per tick (further ones wait for the next tick).
constexpr int kAcceptsPerTick = 16;
// The calls file is rewritten at most this often.
constexpr uint32_t kCallsFileMs = 1000;
// A call's channels become ready this long after the client learnt of the call.
constexpr double kReadyDelay = 0.1 * kOneSecond;
// The request log shows a repeated request again after this long.
constexpr double kFoldSeconds = 60;

const char* const kRefusedText = "нет свободного места для обработчика: все 8 каналов служебной трубы заняты";

// A line is written when its level is not above the configured log level.
bool logOn(int level) { return level <= logSettings().level; }

std::string hhnnss(TDateTime t) {
    DateTimeParts p;
    // Formats a wall time as HH:MM:SS, or "?" when the time cannot be decoded.
    if (!decodeDateTime(t, p)) return "?";
    char b[16];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d", p.hour, p.minute, p.second);
    return b;
}

uint32_t le32(const uint8_t* p) {
    // Reads four bytes as an unsigned little-endian number; nextRequest uses it for the length
    // announced at offset 4 of a request.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

std::string piperDataPipeName(const std::string& pipesDir, const std::string& handler, uint32_t number,
                              uint32_t counter) {
    // Builds the data pipe name from the prefix, the cleaned handler name, the number, "_" and the
    // counter. A '/', a control byte, DEL, or a dot that follows a dot becomes '_', so "a/../b"
    // turns into "a_.__b" and the name can never climb folders.
    std::string mid;
    mid.reserve(handler.size() + 10);
    for (unsigned char c : handler) {
        if (c == '/' || c < 0x20 || c == 0x7F || (c == '.' && !mid.empty() && mid.back() == '.'))
            mid += '_';
        else
            mid += static_cast<char>(c);
    }
    mid += std::to_string(number);
    const std::string tail = "_" + std::to_string(counter);
    // The directory is counted with its trailing separator, since the full socket path must fit
    // kLocalSockPathMax.
    const size_t dirPart = pipesDir.empty() ? 0 : withBackslash(pipesDir).size();
    const size_t fixed = dirPart + std::string(kPiperDataPipePrefix).size() + tail.size();
    if (fixed + mid.size() > kLocalSockPathMax) {
        // Only the middle part is shortened, so the prefix and the "_counter" tail that keeps
        // names apart survive. When the fixed parts alone reach the limit, the whole middle is
        // dropped.
        size_t room = fixed >= kLocalSockPathMax ? 0 : kLocalSockPathMax - fixed;
        while (room > 0 && room < mid.size() && (static_cast<unsigned char>(mid[room]) & 0xC0) == 0x80) --room;
        mid.resize(room);
    }
    return kPiperDataPipePrefix + mid + tail;
}

// ---------------------------------------------------------------------------------------------
// calls

o_pipeClientChServ::~o_pipeClientChServ() {
    // The pair goes first: its halves let go of the pipe, which then closes.
    pair.reset();
    pipe.reset();
}

void o_pipeClientChServ::refreshState() {
    // Nothing changes for a call without a pair, a call already ending or in error, or a call
    // waiting to be reopened. Otherwise the state only moves to ending, or to working once the
    // outgoing half has a start time.
    if (!pair || state == pcs_ending || state == pcs_error || reopenPending) return;
    const o_bChanOutPipe* out = pair->out();
    const o_bChanInPipe* in = pair->in();
    // A call is finished when its pair has lost its engine, the outgoing side is gone, the
    // incoming side is closed, or either half has reached chs_failed or a later state.
    const bool finished = !pair->dev || pair->outgoingGone() || pair->incomingClosed() ||
                          (out && out->state() >= chs_failed) || (in && in->state() >= chs_failed);
    if (finished)
        state = pcs_ending;
    else if (out && out->startTime > 0)
        state = pcs_working;
}

// ---------------------------------------------------------------------------------------------
// client slots

o_bPiperClientEl::o_bPiperClientEl(o_bPiper& p, int number) : piper(p), slot(number) {}

o_bPiperClientEl::~o_bPiperClientEl() {
    // Only a named (registered) slot is logged; the calls go before the poll entry and the
    // connection.
    if (!name.empty())
        piper.log(4, "Отключен служебный канал обработчика " + std::to_string(slot) + ": " + name);
    calls.clear();
    incoming.clear();
    if (pollToken_ && piper.set_) piper.set_->remove(pollToken_);
    lsClose(conn);
}

void o_bPiperClientEl::reset(bool reconnect) {
    // Puts the slot back into the free state: no name, no connection, no calls, empty buffers. It
    // marks the calls file for rewriting.
    piper.log(4, "Сброс канала обработчика " + std::to_string(slot) + " " + name);
    name.clear();
    allowedFrom.clear();
    if (pollToken_ && piper.set_) piper.set_->remove(pollToken_);
    pollToken_ = 0;
    // The client learns of the reset by the end of its connection; the slot is free for the next
    // client at once (reconnect) - on this platform a free slot simply has no connection.
    (void)reconnect;
    lsClose(conn);
    calls.clear();
    incoming.clear();
    in_.clear();
    out_.clear();
    outPos_ = 0;
    waitingSince = 0;
    lastRequest = 0;
    maxBlock = 0;
    extraFlag = false;
    extra = 0;
    piper.callsChanged_ = true;
}

const o_pipeClientChServ* o_bPiperClientEl::findCall(int32_t chID) const {
    // Looks only at the taken calls, not the waiting incoming ones, and returns null when no call
    // has this chID.
    for (const auto& c : calls)
        if (c->chID == chID) return c.get();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// o_bPiper

o_bPiper::o_bPiper(pl_pollSet* set, o_piperSettings settings) : set_(set), settings_(std::move(settings)) {
    // All slots exist for the dispatcher's whole life; a slot counts as free when it has no
    // connection.
    for (int i = 0; i < kPiperSlots; ++i) slots_.push_back(std::make_unique<o_bPiperClientEl>(*this, i));
    log(12, "Диспетчер удаленных вызовов создан");
}

o_bPiper::~o_bPiper() {
    // The engines are removed first, so none keeps an onGetPipe callback that points at this
    // dispatcher.
    clearDevices();
    slots_.clear();
    if (listenToken_ && set_) set_->remove(listenToken_);
    if (listen_ >= 0) {
        lsClose(listen_);
        std::string path = servicePipePath();
        // The socket file is passed the device and inode recorded when listening began, tying its
        // removal to that same file.
        if (!path.empty()) lsUnlinkIfSame(path, LsFileId{listenDev_, listenIno_});
    }
    std::string err;
    // The calls file is erased whenever a pipes folder is set.
    if (!settings_.pipesDir.empty()) eraseFile(joinPath(settings_.pipesDir, kPiperCallsFile));
    log(12, "Диспетчер удаленных вызовов удален");
}

void o_bPiper::log(int level, const std::string& text) const { logLine({}, text, level); }

std::string o_bPiper::servicePipePath() const {
    std::string path, err;
    // Returns an empty path when the socket path cannot be built; the error text is dropped.
    lsSocketPath(settings_.pipesDir, kPiperServicePipe, path, err);
    return path;
}

// ---- engines

bool o_bPiper::addDevice(o_blockDev2* device, std::string& errorText) {
    // A null engine is refused with the error text "bDev=nil".
    if (!device) {
        log(5, "Диспетчер удаленных вызовов: попытка добавления bDev=nil");
        errorText = "bDev=nil";
        return false;
    }
    try {
        // An engine is listed once, but its callback is set again on every call. The callback
        // captures this dispatcher and the engine, forwards only the arguments incomingPipe uses,
        // and must be cleared (removeDevice) before either of them goes away.
        if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) devices_.push_back(device);
        device->onGetPipe = [this, device](const std::string& name, const std::string&, int32_t& maxBlockSize,
                                           std::string& err, int32_t&, const std::shared_ptr<o_bChanPipe2>& pair,
                                           uint8_t, int32_t value2, int32_t value1) {
            return incomingPipe(device, name, maxBlockSize, err, pair, value2, value1);
        };
        log(12, "Диспетчер удаленных вызовов: добавлен bDev " + device->name());
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        log(5, std::string("Диспетчер удаленных вызовов: ошибка при добавлении bDev: ") + e.what());
        return false;
    }
}

bool o_bPiper::removeDevice(o_blockDev2* device, std::string& errorText) {
    if (!device) {
        log(5, "Диспетчер удаленных вызовов: попытка удаления bDev=nil");
        errorText = "bDev=nil";
        return false;
    }
    try {
        // Removes every occurrence of the engine from the list and clears its callback.
        devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
        device->onGetPipe = nullptr;
        log(12, "Диспетчер удаленных вызовов: удален bDev " + device->name());
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        log(5, std::string("Диспетчер удаленных вызовов: ошибка при удалении bDev: ") + e.what());
        return false;
    }
}

void o_bPiper::clearDevices() {
    std::string err;
    while (!devices_.empty()) removeDevice(devices_.back(), err);
}

o_blockDev2* o_bPiper::deviceFor(const std::string&, uint32_t number, std::string& errorText, bool& deferred) {
    // The base rule takes the first engine whose remote site id equals the number exactly and
    // never defers; o52_piper replaces this rule.
    deferred = false;
    for (o_blockDev2* d : devices_)
        if (d->remoteSiteId() == number) return d;
    errorText = "нет канала, связанного с номером " + std::to_string(number);
    return nullptr;
}

void o_bPiper::pipeReduction(bool on) {
    // Reduction is switched on when a handler registers and off once no slot is registered.
    for (o_blockDev2* d : devices_) d->setPipeClientReduction(on);
}

// ---- the service pipe

void o_bPiper::ensureListener() {
    // The first attempt is made at once; after a failure, the next one comes only after
    // kListenRetryMs (60 s) on the tick counter.
    if (listen_ >= 0) return;
    const uint32_t now = tickCount();
    if (listenTried_ && ticksSince(listenRetry_, now) < kListenRetryMs) return;
    listenTried_ = true;
    listenRetry_ = now;
    std::string path, err;
    LsFileId id;
    if (!lsSocketPath(settings_.pipesDir, kPiperServicePipe, path, err) ||
        !lsPrepareDir(settings_.pipesDir, kPipesDirMode, err) || !lsListen(path, kServiceBacklog, listen_, id, err)) {
        listen_ = -1;
        // The same error text is logged once for each slot number.
        for (int i = 0; i < kPiperSlots; ++i)
            log(3, "ошибка создания служебной трубы " + std::to_string(i) + ": " + err);
        return;
    }
    // The socket file's identity is kept for the unlink in the destructor.
    listenDev_ = id.dev;
    listenIno_ = id.ino;
    // Clients are accepted when the socket says one waits, not on every pass of the loop.
    acceptReady_ = true;
    // The poll callback only raises the flag; acceptClients does the accepting on the next tick.
    if (set_) listenToken_ = set_->add(listen_, POLLIN, [this](short) { acceptReady_ = true; });
}

void o_bPiper::acceptClients() {
    // Without a poll set, every tick tries to accept; with one, only a readiness report lets it
    // try.
    if (set_ && !acceptReady_) return;
    acceptReady_ = false;
    // At most kAcceptsPerTick connections are taken per tick. When the last allowed one is
    // reached, the flag is raised again so the rest are taken on the next tick.
    for (int n = 0; n < kAcceptsPerTick && listen_ >= 0; ++n) {
        int fd = -1;
        std::string err;
        const LsAccept r = lsAccept(listen_, fd, err);
        if (r == LsAccept::none) return;
        // More may wait than one pass takes: the next pass goes on.
        if (n == kAcceptsPerTick - 1) acceptReady_ = true;
        if (r == LsAccept::failed) {
            log(5, "Диспетчер удаленных вызовов: " + err);
            return;
        }
        // The first slot without a connection takes the client; when every slot is taken, the
        // client gets an error record and is closed.
        auto it = std::find_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s->connected(); });
        if (it == slots_.end()) {
            refuseClient(fd);
            continue;
        }
        o_bPiperClientEl& s = **it;
        // The slot's buffers start empty for the new client. Its poll entry has an empty callback,
        // because serveSlot reads the slot on every tick anyway.
        s.conn = fd;
        s.in_.clear();
        s.out_.clear();
        s.outPos_ = 0;
        s.waitingSince = 0;
        if (set_) s.pollToken_ = set_->add(fd, POLLIN, [](short) {});
        log(8, "Подключен клиент служебного канала обработчика " + std::to_string(s.slot));
        callsChanged_ = true;
    }
}

void o_bPiper::refuseClient(int fd) {
    o_pipeReq r;
    // The refusal is a single prq_error record carrying kRefusedText; the result of the send is
    // not checked.
    r.reqType = prq_error;
    r.tm = nowDateTime();
    r.valStr = kRefusedText;
    uint8_t rec[kPipeReqSize];
    encodePipeReq(r, rec);
    // A new connection's socket buffer always takes one record.
    lsSend(fd, rec, sizeof rec);
    lsClose(fd);
    log(5, std::string("Диспетчер удаленных вызовов: клиент служебной трубы отклонен: ") + kRefusedText);
}

bool o_bPiper::fillInput(o_bPiperClientEl& s) {
    // Reads only the bytes still missing from one record, so the buffer never holds more than
    // kPipeReqSize. It returns true on would-block and false when the peer closed or the read
    // failed.
    while (s.in_.size() < kPipeReqSize) {
        uint8_t buf[kPipeReqSize];
        const LsIo r = lsRecv(s.conn, buf, kPipeReqSize - s.in_.size());
        if (r.count > 0) {
            s.in_.insert(s.in_.end(), buf, buf + r.count);
            continue;
        }
        if (r.wouldBlock) return true;
        return false;  // the client has gone (or its connection failed)
    }
    return true;
}

bool o_bPiper::nextRequest(o_bPiperClientEl& s, std::vector<uint8_t>& record) {
    // The first 8 bytes are the header. With fewer buffered, nothing is taken, and an empty buffer
    // also clears the wait timer.
    if (s.in_.size() < 8) {
        if (s.in_.empty()) s.waitingSince = 0;
        return false;
    }
    size_t take = 0;
    // A full record is taken at once. For example, with 20 bytes buffered announcing 12, the
    // request waits more than a second and then takes 12 bytes, leaving 8 behind; an announced 3
    // takes 8.
    if (s.in_.size() >= kPipeReqSize) {
        take = kPipeReqSize;
    } else {
        // A short request is taken once it has waited more than a second and its announced
        // length is there; a length below the header still consumes the header, so that garbage
        // never stops the slot.
        const int64_t announced = static_cast<int32_t>(le32(s.in_.data() + 4));
        // The length is read as signed, so a negative value clamps to 8 instead of becoming huge.
        const size_t need = static_cast<size_t>(std::clamp<int64_t>(announced, 8, int64_t(kPipeReqSize)));
        const MonoTime now = monoNow();
        if (s.waitingSince == 0) {
            s.waitingSince = now;
            return false;
        }
        if (now - s.waitingSince <= kOneSecond || s.in_.size() < need) return false;
        take = need;
    }
    record.assign(s.in_.begin(), s.in_.begin() + static_cast<std::ptrdiff_t>(take));
    s.in_.erase(s.in_.begin(), s.in_.begin() + static_cast<std::ptrdiff_t>(take));
    s.waitingSince = 0;
    return true;
}

bool o_bPiper::flushOutput(o_bPiperClientEl& s) {
    // Sends until everything is out or the socket would block, and returns false only when a send
    // fails.
    while (s.outPos_ < s.out_.size()) {
        const LsIo r = lsSend(s.conn, s.out_.data() + s.outPos_, s.out_.size() - s.outPos_);
        if (r.count > 0) {
            s.outPos_ += r.count;
            continue;
        }
        if (r.wouldBlock) break;
        return false;
    }
    // When all is sent, the buffer is emptied. Once 64 KiB have been sent with more still waiting,
    // the sent part is cut off, so sent bytes do not pile up at the front.
    if (s.outPos_ == s.out_.size()) {
        s.out_.clear();
        s.outPos_ = 0;
    } else if (s.outPos_ >= 64 * 1024) {
        s.out_.erase(s.out_.begin(), s.out_.begin() + static_cast<std::ptrdiff_t>(s.outPos_));
        s.outPos_ = 0;
    }
    return true;
}

void o_bPiper::send(o_bPiperClientEl& s, const o_pipeReq& rec) {
    // A free slot drops the reply. Otherwise the record is only queued, and flushOutput sends it.
    if (!s.connected()) return;
    uint8_t buf[kPipeReqSize];
    encodePipeReq(rec, buf);
    s.out_.insert(s.out_.end(), buf, buf + kPipeReqSize);
}

void o_bPiper::updatePoll(o_bPiperClientEl& s) {
    if (!set_ || !s.pollToken_) return;
    // While its replies pile up unread the client is not read from: waking up for its requests
    // would only spin the loop.
    const bool full = s.out_.size() - s.outPos_ >= kMaxUnreadReplies * kPipeReqSize;
    short ev = full ? 0 : POLLIN;
    if (s.outPos_ < s.out_.size()) ev |= POLLOUT;
    set_->setEvents(s.pollToken_, ev);
}

o_pipeReq o_bPiper::reply(uint8_t type, const o_pipeReq& to) const {
    // A reply carries the request's id and channel id; the caller fills in the rest.
    o_pipeReq r;
    r.reqType = type;
    r.reqID = to.reqID;
    r.chID = to.chID;
    return r;
}

void o_bPiper::serveSlot(o_bPiperClientEl& s) {
    if (!s.connected()) return;
    // Pending replies are flushed first. Then at most kMaxRequestsPerTick requests are handled,
    // stopping early when the unread replies reach the same limit updatePoll uses, or when no
    // whole request is buffered. A failed read still lets a request already in the buffer be
    // handled.
    bool alive = flushOutput(s);
    std::vector<uint8_t> record;
    for (int n = 0; alive && n < kMaxRequestsPerTick; ++n) {
        if (s.out_.size() - s.outPos_ >= kMaxUnreadReplies * kPipeReqSize) break;
        alive = fillInput(s);
        if (!nextRequest(s, record)) break;
        const o_pipeReq req = decodePipeReq(record.data(), record.size());
        // A record that does not decode into a valid request is dropped, and the loop goes on to
        // the next one.
        if (!pipeReqValid(req, record.size())) {
            log(9, "Отброшен ошибочный запрос обработчика " + std::to_string(s.slot) + " (" +
                       std::to_string(record.size()) + " байт): " + pipeReqLogHead(req));
            continue;
        }
        try {
            handleRequest(s, req);
        } catch (const std::exception& e) {
            // A handler's exception asks tick for a restart, but the slot keeps being served.
            restartWanted_ = true;
            log(1, "piper.client(" + s.name + ").tick, ошибка выполнения: " + e.what());
            log(1, "Включено ожидание перезапуска для дисп.вн.вызовов");
            log(1, "Получен " + pipeReqLogHead(req) + pipeReqLogTail(req));
        }
        if (!s.connected()) return;  // unregistered: the slot was reset
        alive = flushOutput(s) && alive;
    }
    if (alive) alive = flushOutput(s);
    // A dead connection frees the slot with its calls; if no slot stays registered, reduction is
    // switched off.
    if (!alive) {
        // The client has gone: its handler and calls go with it.
        if (!s.registered()) log(8, "Отключился клиент служебного канала обработчика " + std::to_string(s.slot));
        s.reset(true);
        bool any = false;
        for (auto& o : slots_) any = any || o->registered();
        if (!any) pipeReduction(false);
        return;
    }
    updatePoll(s);
}

void o_bPiper::logRequest(const o_pipeReq& req) {
    // Lines are written only at log level 16. The same head within kFoldSeconds of the last
    // written line is only counted. The next line that is written, either a different head or the
    // same head after the window, is preceded by "N повт:" and the last folded line; the window
    // runs from the last written line.
    if (!logOn(16)) return;
    const std::string head = pipeReqLogHead(req);
    const std::string line = "Получен " + head + pipeReqLogTail(req);
    const MonoTime now = monoNow();
    if (head == foldHead_ && now - foldWritten_ < kFoldSeconds * kOneSecond) {
        ++foldCount_;
        foldLine_ = line;
        return;
    }
    if (foldCount_ > 0) log(16, std::to_string(foldCount_) + " повт: " + foldLine_);
    foldCount_ = 0;
    log(16, line);
    foldHead_ = head;
    foldLine_ = line;
    foldWritten_ = now;
}

void o_bPiper::handleRequest(o_bPiperClientEl& s, const o_pipeReq& req) {
    logRequest(req);
    // Every valid request stamps lastRequest, which checkDuplicates compares. Unknown request
    // types get no reply.
    s.lastRequest = nowDateTime();
    s.waitingSince = 0;
    switch (req.type()) {
    case prq_register: registerHandler(s, req, false); break;
    case prq_registerEx: registerHandler(s, req, true); break;
    case prq_unregister: unregisterHandler(s); break;
    case prq_call: outgoingCall(s, req); break;
    case prq_close: closeCall(s, req); break;
    case prq_state: callState(s, req); break;
    case prq_incoming: takeIncoming(s, req); break;
    case prq_withdraw: withdrawWait(s.name, req.valDWord); break;
    case prq_allowFrom: allowFrom(s, req); break;
    default: break;
    }
}

void o_bPiper::registerHandler(o_bPiperClientEl& s, const o_pipeReq& req, bool withExtras) {
    if (req.valStr.empty()) {
        // An empty name is what a free slot has: it could never be called.
        o_pipeReq r = reply(prq_error, req);
        r.valStr = "не указано имя обработчика";
        log(7, "Ошибка регистрации обработчика " + std::to_string(s.slot) + ": " + r.valStr);
        send(s, r);
        return;
    }
    // Registering again replaces the name, block size and extras. Extras come only with
    // prq_registerEx; the reply carries the slot number and the current time.
    s.name = req.valStr;
    s.maxBlock = req.valInt;
    s.extraFlag = withExtras;
    s.extra = withExtras ? req.valDWord : 0;
    if (withExtras)
        log(4, "Зарегистрирован обработчик " + std::to_string(s.slot) + ": " + s.name + ", макс.блок: " +
                   std::to_string(req.valInt) + ", доп.параметры: " + pipeOptionsText(static_cast<int32_t>(s.extra)));
    else
        log(4, "Зарегистрирован обработчик " + std::to_string(s.slot) + ": " + s.name +
                   ", максимальный размер блока: " + std::to_string(req.valInt));
    o_pipeReq r = reply(prq_done, req);
    r.valInt = s.slot;
    r.tm = nowDateTime();
    send(s, r);
    pipeReduction(true);
    callsChanged_ = true;
}

void o_bPiper::allowFrom(o_bPiperClientEl& s, const o_pipeReq& req) {
    s.allowedFrom.clear();
    size_t from = 0;
    // Splits the list on commas, trims spaces and skips empty pieces: " A, ,B" gives {"A","B"},
    // and "A," gives {"A"}. The loop ends when from passes the string's end. An empty list lets
    // any identified caller in.
    while (from <= req.valStr.size()) {
        const size_t comma = std::min(req.valStr.find(',', from), req.valStr.size());
        std::string site = req.valStr.substr(from, comma - from);
        site.erase(0, site.find_first_not_of(' '));
        site.erase(site.find_last_not_of(' ') + 1);
        if (!site.empty()) s.allowedFrom.push_back(site);
        from = comma + 1;
    }
    log(4, "Обработчик " + std::to_string(s.slot) + " " + s.name + " принимает вызовы " +
               (s.allowedFrom.empty() ? std::string("любого опознанного объекта") : "объектов " + logSafe(req.valStr)));
    send(s, reply(prq_done, req));
}

void o_bPiper::unregisterHandler(o_bPiperClientEl& s) {
    log(4, "Отключился обработчик " + std::to_string(s.slot) + ": " + s.name);
    // The slot is reset before the loop, so only the other slots are checked to decide whether
    // reduction goes off.
    s.reset(true);
    for (auto& o : slots_)
        if (o->registered()) return;
    pipeReduction(false);
}

void o_bPiper::outgoingCall(o_bPiperClientEl& s, const o_pipeReq& req) {
    const uint32_t number = req.valDWord;
    // Calls that were taken and incoming calls that are still waiting both count against
    // kMaxCalls.
    if (s.calls.size() + s.incoming.size() >= kMaxCalls) {
        o_pipeReq r = reply(prq_error, req);
        r.chID = 0;
        r.valStr = "Ошибка создания исходящего вызова по номеру " + std::to_string(number) +
                   ". слишком много вызовов обработчика (" + std::to_string(kMaxCalls) + ")";
        log(7, r.valStr);
        send(s, r);
        return;
    }
    // The counter makes each pipe name unique; the pipe is created before any engine is chosen.
    const std::string pipeName = piperDataPipeName(settings_.pipesDir, s.name, number, ++pipeCounter_);
    std::string err;
    std::shared_ptr<o_OverPipe> pipe =
        o_OverPipe::create(settings_.pipesDir, pipeName, err, s.extraFlag ? static_cast<int32_t>(s.extra) : 0);
    if (!pipe) {
        o_pipeReq r = reply(prq_error, req);
        r.chID = 0;
        r.valStr = "Ошибка создания канала связи " + err;
        log(7, r.valStr);
        send(s, r);
        return;
    }
    bool deferred = false;
    err.clear();
    o_blockDev2* dev = deviceFor(s.name, number, err, deferred);
    o_pipeReq r = reply(prq_error, req);
    if (dev) {
        // A negative valInt sets bit 1 of the flags, and bit 2 is always set. The magnitude is
        // capped at INT32_MAX: -5 gives flags 3 and value2 5, and INT32_MIN gives 2147483647.
        const int64_t magnitude = req.valInt < 0 ? -int64_t(req.valInt) : int64_t(req.valInt);
        const int32_t value2 = static_cast<int32_t>(std::min<int64_t>(magnitude, INT32_MAX));
        const int32_t flags = (req.valInt < 0 ? 1 : 0) + 2;
        std::shared_ptr<o_bChanPipe2> pair;
        if (dev->sendPipe(pipe, req.valStr, s.maxBlock, err, pair, flags, value2, static_cast<int32_t>(number),
                          s.name)) {
            const TDateTime now = nowDateTime();
            auto call = std::make_unique<o_pipeClientChServ>();
            call->chID = pipe->handle();
            call->moment = now;
            call->state = pcs_waiting;
            call->text = req.valStr;
            call->pair = pair;
            call->pipeName = pipeName;
            call->pipe = pipe;
            // The engine's side becomes ready kReadyDelay (0.1 s) after now.
            pair->setReady(monoNow() + kReadyDelay);
            // The engine is not yet connected, so everything needed to send the pipe again is
            // saved for reopenCalls.
            if (dev->connState() != cst_connected) {
                call->reopenPending = true;
                call->reopen = {dev, req.valStr, s.name, s.maxBlock, flags, value2, static_cast<int32_t>(number)};
            }
            s.calls.push_back(std::move(call));
            r = reply(prq_done, req);
            r.chID = pipe->handle();
            r.valStr = pipeName;
            r.tm = now;
            log(8, "Исходящий вызов по номеру " + std::to_string(number) + ". hPipe=" + std::to_string(pipe->handle()) +
                       ", valInt=" + std::to_string(req.valInt));
            callsChanged_ = true;
        } else {
            r.chID = 0;
            r.valStr = "Ошибка создания исходящего вызова по номеру " + std::to_string(number) + ". " + err;
            log(7, r.valStr);
        }
    } else if (deferred) {
        // A deferred channel answers with chID 1 in its error reply; every other failure uses chID
        // 0.
        r.chID = 1;
        r.valStr = "Отложено создание физического канала по номеру " + std::to_string(number);
        log(7, r.valStr);
    } else {
        r.chID = 0;
        r.valStr = "Ошибка: нет возможности создания физического канала по номеру " + std::to_string(number) + ": " + err;
        log(7, r.valStr);
    }
    send(s, r);
}

void o_bPiper::closeCall(o_bPiperClientEl& s, const o_pipeReq& req) {
    // Looks only at the taken calls. The done reply is queued before erasing, and erasing destroys
    // the call, which drops its pair and then its pipe.
    auto it = std::find_if(s.calls.begin(), s.calls.end(), [&](const auto& c) { return c->chID == req.chID; });
    if (it == s.calls.end()) {
        o_pipeReq r = reply(prq_error, req);
        r.valStr = "указанный канал не найден";
        log(7, "Ошибка: закрытия вызова по неизвестному каналу " + std::to_string(req.chID));
        send(s, r);
        return;
    }
    send(s, reply(prq_done, req));
    s.calls.erase(it);
    log(8, "Закрытие вызова по hPipe=" + std::to_string(req.chID));
    callsChanged_ = true;
}

void o_bPiper::callState(o_bPiperClientEl& s, const o_pipeReq& req) {
    // Only taken calls are searched; the state is refreshed on each query.
    auto it = std::find_if(s.calls.begin(), s.calls.end(), [&](const auto& c) { return c->chID == req.chID; });
    if (it == s.calls.end()) {
        o_pipeReq r = reply(prq_error, req);
        r.valStr = "указанный канал не найден";
        log(7, "Ошибка: получения информации по неизвестному каналу " + std::to_string(req.chID));
        send(s, r);
        return;
    }
    o_pipeClientChServ& c = **it;
    const uint8_t before = c.state;
    c.refreshState();
    if (c.state != before) callsChanged_ = true;
    int32_t unsent = -1;
    std::string err;
    // The unsent byte count is -1 when there is no pipe or the peek fails, and it goes out as
    // 0xFFFFFFFF in valDWord.
    if (!c.pipe || !c.pipe->peekAvailable(unsent, err)) unsent = -1;
    log(14, "Получение информации по каналу " + std::to_string(c.chID) + ". Состояние: " + pipeCallStateWord(c.state) +
                ", неотослано: " + std::to_string(unsent) + " " + err);
    o_pipeReq r = reply(prq_done, req);
    r.valStr = c.text;
    r.tm = c.moment;
    r.valInt = c.state;
    r.valDWord = static_cast<uint32_t>(unsent);
    send(s, r);
}

void o_bPiper::takeIncoming(o_bPiperClientEl& s, const o_pipeReq& req) {
    o_pipeReq r = reply(prq_done, req);
    // Waiting calls are handed out first in, first out; with none waiting, the reply is done with
    // chID 0.
    if (s.incoming.empty()) {
        r.chID = 0;
        log(14, "Просмотр входящих каналов - нет входящих");
        send(s, r);
        return;
    }
    std::unique_ptr<o_pipeClientChServ> c = std::move(s.incoming.front());
    s.incoming.erase(s.incoming.begin());
    const MonoTime ready = monoNow() + kReadyDelay;
    // The call becomes ready kReadyDelay from now and moves to the taken calls, where close and
    // state requests find it.
    if (c->pair) c->pair->setReady(ready);
    r.chID = c->chID;
    r.valStr = c->pipeName;
    r.tm = c->moment;
    r.valInt = c->pair ? c->pair->value2 : 0;
    r.valDWord = c->pair ? static_cast<uint32_t>(c->pair->value1) : 0;
    log(8, "Получение входящего канала " + std::to_string(c->chID));
    log(8, "Готовность канала установлена в " + hhnnss(ready));
    s.calls.push_back(std::move(c));
    send(s, r);
    callsChanged_ = true;
}

// ---- incoming calls

bool o_bPiper::incomingPipe(o_blockDev2* device, const std::string& name, int32_t& maxBlockSize,
                            std::string& errorText, const std::shared_ptr<o_bChanPipe2>& pair, int32_t value2,
                            int32_t value1) {
    // Called through the engine's onGetPipe. It refuses an unidentified caller, a handler name
    // that no registered slot carries, a caller missing from a non-empty allowed list, and a
    // handler at its call limit.
    log(8, "Входящий запрос для обработчика " + logSafe(name) + ", " + std::to_string(value2) + "->" +
               std::to_string(value1));
    // The engine opens no pipe before the peer is accepted; the dispatcher holds to the same.
    const std::string caller = device ? device->acceptedPeer().name : std::string();
    if (caller.empty()) {
        errorText = "вызов от неопознанного объекта отвергнут";
        log(5, errorText + ": обработчик " + logSafe(name));
        return false;
    }
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const auto& s) { return s->registered() && s->name == name; });
    if (it == slots_.end()) {
        errorText = "указанный обработчик не зарегистрирован";
        log(7, errorText);
        return false;
    }
    o_bPiperClientEl& s = **it;
    if (!s.allowedFrom.empty() &&
        std::none_of(s.allowedFrom.begin(), s.allowedFrom.end(),
                     [&](const std::string& site) { return sameObjectName(site, caller); })) {
        errorText = "объекту " + caller + " не разрешен вызов обработчика " + s.name;
        log(5, logSafe(errorText));
        return false;
    }
    if (s.calls.size() + s.incoming.size() >= kMaxCalls) {
        errorText = "ошибка создания канала с клиентской программой";
        log(7, errorText);
        return false;
    }
    const std::string pipeName =
        piperDataPipeName(settings_.pipesDir, s.name, static_cast<uint32_t>(value1), ++pipeCounter_);
    std::string err;
    std::shared_ptr<o_OverPipe> pipe =
        o_OverPipe::create(settings_.pipesDir, pipeName, err, s.extraFlag ? static_cast<int32_t>(s.extra) : 0);
    if (!pipe) {
        errorText = "ошибка создания местного канала данных: " + err;
        log(7, errorText);
        return false;
    }
    // The pipe is attached to the engine's pair; the call then waits in incoming until
    // takeIncoming hands it out, and the engine gets the handler's block size.
    pair->setPipe(pipe);
    log(8, "Создан местный канал данных: " + pipeName + ", h=" + std::to_string(pipe->handle()) +
               (s.extraFlag ? ", доп.параметры: " + pipeOptionsText(static_cast<int32_t>(s.extra)) : std::string()));
    auto call = std::make_unique<o_pipeClientChServ>();
    call->chID = pipe->handle();
    call->moment = nowDateTime();
    call->state = pcs_incoming;
    call->text = name;
    call->pair = pair;
    call->pipeName = pipeName;
    call->pipe = std::move(pipe);
    s.incoming.push_back(std::move(call));
    maxBlockSize = s.maxBlock;
    callsChanged_ = true;
    (void)device;
    return true;
}

// ---- the tick

void o_bPiper::reopenCalls(o_bPiperClientEl& s) {
    for (auto& c : s.calls) {
        if (!c->reopenPending) continue;
        o_pipeClientChServ::Reopen& r = c->reopen;
        // Waiting stops without action when the engine is no longer registered or the outgoing
        // half has already started.
        const bool registered = std::find(devices_.begin(), devices_.end(), r.dev) != devices_.end();
        const bool started = c->pair && c->pair->out() && c->pair->out()->startTime > 0;
        if (!registered || started) {
            c->reopenPending = false;
            continue;
        }
        const uint8_t st = r.dev->connState();
        // While the engine is still connecting, opening or dialing, the call goes on waiting.
        if (st == cst_connecting || st == cst_opening || st == cst_ATD) continue;
        const bool lost = !c->pair || c->pair->outgoingGone() || !c->pair->dev;
        if (st != cst_connected) {
            // The link did not come up: nothing will ever carry the call.
            c->reopenPending = false;
            failCall(*c, r.remoteName + ": " + connStateWord(st));
            continue;
        }
        // The reopen stays pending, so a later tick either sees the call start or finds the pair
        // lost and sends it again.
        if (!lost) continue;  // the pair came through the connection; it waits for its answer
        c->reopenPending = false;
        c->pair.reset();
        std::string err;
        std::shared_ptr<o_bChanPipe2> pair;
        // Sends the same pipe again with the saved arguments; a failure leaves the call in error
        // with the text shown to the client.
        if (r.dev->sendPipe(c->pipe, r.remoteName, r.maxBlock, err, pair, r.priority, r.value2, r.value1, r.handler)) {
            pair->setReady(monoNow() + kReadyDelay);
            c->pair = std::move(pair);
            log(8, "Исходящий вызов по номеру " + std::to_string(r.value1) + " открыт заново после подключения. hPipe=" +
                       std::to_string(c->chID));
        } else {
            c->state = pcs_error;
            c->text = "Ошибка создания исходящего вызова по номеру " + std::to_string(r.value1) + ". " + err;
            log(7, c->text);
        }
        callsChanged_ = true;
    }
}

void o_bPiper::failCall(o_pipeClientChServ& c, const std::string& text) {
    // The call record stays in the list in error state, so the client can still read the text by a
    // state request and then close it.
    c.state = pcs_error;
    c.text = text;
    c.reopenPending = false;
    c.pair.reset();
    if (c.pipe) c.pipe->close();
    log(7, "Вызов hPipe=" + std::to_string(c.chID) + " прерван: " + text);
    callsChanged_ = true;
}

void o_bPiper::endLostCalls(o_bPiperClientEl& s) {
    // An engine gone without a hang-up loses only a call that had not ended both ways.
    auto lost = [](const o_pipeClientChServ& c) {
        if (!c.pair || c.reopenPending || c.state == pcs_error) return false;
        const bool ended = c.pair->outgoingGone() && c.pair->incomingClosed();
        // A call counts as lost when its pair reports a lost link, or when the engine is gone
        // before both directions have ended.
        return !c.pair->linkLost.empty() || (!c.pair->dev && !ended);
    };
    auto why = [](const o_pipeClientChServ& c) {
        return "связь потеряна: " + (c.pair->linkLost.empty() ? std::string("канал закрыт") : c.pair->linkLost);
    };
    // Taken calls are failed in place, while waiting incoming calls are removed outright, since no
    // client has them yet.
    for (auto& c : s.calls)
        if (lost(*c)) failCall(*c, why(*c));
    for (auto it = s.incoming.begin(); it != s.incoming.end();) {
        if (!lost(**it)) {
            ++it;
            continue;
        }
        log(7, "Входящий вызов hPipe=" + std::to_string((*it)->chID) + " снят: " + why(**it));
        it = s.incoming.erase(it);
        callsChanged_ = true;
    }
}

void o_bPiper::checkDuplicates(int i) {
    // Compares slot i with each lower slot that has the same name. The slot with the older
    // lastRequest is reset, and the lower one on a tie: if slot 1 last asked at 10:00 and slot 4
    // at 10:05, slot 1 goes.
    o_bPiperClientEl& s = *slots_[size_t(i)];
    if (!s.registered()) return;
    for (int j = 0; j < i; ++j) {
        o_bPiperClientEl& lower = *slots_[size_t(j)];
        if (!lower.registered() || lower.name != s.name) continue;
        log(4, "Возник дублирующий обработчик " + s.name + ", более ранний обработчик будет отключен");
        if (lower.lastRequest <= s.lastRequest)
            lower.reset(true);
        else
            s.reset(true);
        // Once slot i itself has been reset, it has no name left to compare.
        if (!s.registered()) return;
    }
}

void o_bPiper::tick(bool& restart) {
    try {
        // Each tick runs in this order: the listener, accepting, then per slot reopening, lost
        // calls, serving and the duplicate check, and finally the calls file. restart is only ever
        // set, never cleared.
        restartWanted_ = false;
        ensureListener();
        acceptClients();
        for (int i = 0; i < kPiperSlots; ++i) {
            reopenCalls(*slots_[size_t(i)]);
            endLostCalls(*slots_[size_t(i)]);
            serveSlot(*slots_[size_t(i)]);
            checkDuplicates(i);
        }
        writeCallsFile();
        if (restartWanted_) restart = true;
    } catch (const std::exception& e) {
        restart = true;
        log(1, std::string("piper, ошибка выполнения: ") + e.what());
        log(1, "Включено ожидание перезапуска для дисп.вн.вызовов");
    }
}

// ---- the calls file

void o_bPiper::writeCallsFile() {
    // Nothing is written without a pipes folder or a listening socket. Otherwise the file is
    // written at most once per kCallsFileMs (1 s) and only after a change.
    if (settings_.pipesDir.empty() || listen_ < 0) return;
    const uint32_t now = tickCount();
    if (!callsChanged_ || ticksSince(callsWritten_, now) < kCallsFileMs) return;
    callsChanged_ = false;
    callsWritten_ = now;
    std::string text = "# slot name maxBlock extras lastRequest\n#   chID state moment pipe text\n";
    for (const auto& s : slots_) {
        if (!s->connected()) continue;
        text += "slot " + std::to_string(s->slot) + " \"" + logSafe(s->name) + "\" " + std::to_string(s->maxBlock) +
                " \"" + (s->extraFlag ? pipeOptionsText(static_cast<int32_t>(s->extra)) : std::string("-")) + "\" " +
                timeText("0", s->lastRequest) + "\n";
        auto line = [&](const o_pipeClientChServ& c, const char* kind) {
            text += std::string("  ") + kind + " " + std::to_string(c.chID) + " \"" + pipeCallStateWord(c.state) +
                    "\" " + timeText("0", c.moment) + " " + c.pipeName + " \"" + logSafe(c.text) + "\"\n";
        };
        for (auto& c : s->calls) {
            // Call states are refreshed while the text is built, so the file shows current states.
            c->refreshState();
            line(*c, "call");
        }
        for (auto& c : s->incoming) line(*c, "waiting");
    }
    // Unchanged text is not written again; the temporary file and rename mean a reader never sees
    // half a file.
    if (text == lastCallsText_) return;
    const std::string path = joinPath(settings_.pipesDir, kPiperCallsFile);
    const std::string tmp = path + ".tmp";
    if (writeWholeFile(tmp, text) && moveFile(tmp, path))
        lastCallsText_ = text;
    else
        log(5, "Диспетчер удаленных вызовов: не записан файл вызовов " + path);
}

// ---------------------------------------------------------------------------------------------
// o52_piper

o52_piper::o52_piper(pl_pollSet* set, o_mdmList& channels, o_trobList* const& objects, o_trobPipeWait& requests,
                     o_piperSettings settings)
    : o_bPiper(set, std::move(settings)), channels_(channels), objects_(objects), requests_(requests) {}

o_blockDev2* o52_piper::deviceFor(const std::string& handler, uint32_t number, std::string& errorText,
                                  bool& deferred) {
    deferred = false;
    errorText.clear();
    // The site is the number divided by 100 in integers: number 1234 means site 12, and any number
    // below 100 gives 0.
    const int32_t siteId = static_cast<int32_t>(number / 100);
    auto fail = [&](const std::string& why) -> o_blockDev2* {
        errorText = why;
        log(8, errorText);
        return nullptr;
    };
    // Numbers below 100 name no object: an engine not connected anywhere has the identifier 0.
    if (siteId <= 0) return fail("номер " + std::to_string(number) + " не указывает тр.объект");
    // 1. Already connected to the object, or calling it (the call is opened again once the link
    // is up). An engine whose connection was given up (both sites dialled at once) may still
    // carry the number: it never takes the call.
    auto linkTo = [&](bool connected) -> o_blockDev2* {
        for (o_blockDev2* d : devices()) {
            if (d->remoteSiteId() != static_cast<uint32_t>(siteId)) continue;
            const uint8_t st = d->connState();
            if (connected ? st == cst_connected : (st == cst_connecting || st == cst_opening || st == cst_ATD))
                return d;
        }
        return nullptr;
    };
    // An engine already connected to the site is chosen first, then one still connecting, opening
    // or dialing it.
    if (o_blockDev2* d = linkTo(true)) return d;
    if (o_blockDev2* d = linkTo(false)) return d;
    // 2. The object.
    o_trobList* list = objects_;
    const int index = list ? list->indexOfLclID2(siteId) : -1;
    o_TrobLocal* object = index >= 0 ? list->at(index) : nullptr;
    if (!object) return fail("не найден тр.объект с номером " + std::to_string(siteId));
    // Maps an engine to the channel that owns it through the channel list.
    auto channelOf = [&](o_blockDev2* d) { return channels_.item(channels_.indexOfDevice(d)); };
    // 3. A free TCP channel.
    if (object->ipAllowed && !object->ipAddr.empty()) {
        for (o_blockDev2* d : devices()) {
            o_mdmAny* ch = channelOf(d);
            // A TCP channel must be free and must accept a call to the object's ID.
            if (ch && ch->chType == chTCP && d->connState() == cst_free && ch->callByID(object->ID)) return d;
        }
    }
    // 4. A free switched line; without a phone number nothing is freed for the object.
    if (!object->phoneAllowed || object->phone.empty())
        return fail("у тр.объекта " + object->name + " нет свободного ТСР-канала и не указан телефон");
    for (o_blockDev2* d : devices()) {
        o_mdmAny* ch = channelOf(d);
        if (ch && ch->chType == chSwitched && d->connState() == cst_free && ch->callByID(object->ID)) return d;
    }
    // 5. Breaking a file transfer for a stream connection must be allowed.
    if (!settings().breakFileForPipe)
        return fail("нет свободных каналов для " + object->name + ", освобождение каналов не разрешено");
    // 6. Free a switched line that carries no stream connection.
    log(8, "Нет свободных каналов, поиск доступного для освобождения...");
    std::string err;
    // The wait request is recorded before a line is looked for, and dropped again when none can be
    // freed.
    if (!requests_.addRequest(handler, object->name, err)) return fail(err);
    for (o_blockDev2* d : devices()) {
        o_mdmAny* ch = channelOf(d);
        // The first switched line that is idle or carries no pipes, and whose port the object
        // allows, is cut. The caller gets null with deferred set.
        if (!ch || ch->chType != chSwitched || !d->isIdleOrNoPipes() || !object->portAllowed(ch->chNo)) continue;
        deferred = true;
        ch->endConnect("разрыв для более приоритетного соединения");
        return nullptr;
    }
    requests_.dropClient(handler, object->name);
    return fail("Нет каналов, доступных для освобождения");
}

void o52_piper::withdrawWait(const std::string& handler, uint32_t number) {
    const int32_t siteId = static_cast<int32_t>(number / 100);
    o_trobList* list = objects_;
    // Uses the same number/100 mapping as deviceFor; an unknown object is ignored without a log
    // line.
    const int index = siteId > 0 && list ? list->indexOfLclID2(siteId) : -1;
    o_TrobLocal* object = index >= 0 ? list->at(index) : nullptr;
    if (!object) return;
    requests_.dropClient(handler, object->name);
    log(8, "снято ожидание соединения с " + object->name + ", клиент: " + handler);
}
