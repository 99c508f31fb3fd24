// A local program's side of the dispatcher's service pipe.
#include "piper_client.h"

#include <poll.h>

#include "common/date_time.h"
#include "common/error_texts.h"
#include "piper.h"
#include "platform/local_socket.h"
#include "platform/poll_set.h"

// Keeps one connection to the service pipe with two byte buffers: out_ holds bytes queued but not
// yet written, and in_ holds received bytes until a whole 292-byte record has arrived. send and
// sendRaw append to out_, and flush writes as much as the non-blocking socket accepts. take
// flushes what is left, drains the socket into in_ and cuts one record off the front. wait polls
// the socket in steps of at most 100 ms around take, and request sends one record and keeps
// calling wait until a reply carries the same reqID. gone_ is set when a read or write finds the
// peer closed, and only a successful connect clears it.
o_piperClient::~o_piperClient() { close(); }

bool o_piperClient::connect(const std::string& pipesDir, std::string& errorText) {
    // Dropping an earlier connection first also empties both buffers, so no bytes from an old
    // session reach the new one.
    close();
    std::string path;
    if (!lsSocketPath(pipesDir, kPiperServicePipe, path, errorText)) return false;
    if (!lsConnect(path, fd_, errorText)) {
        // Resetting fd_ makes connected() false, whatever the failed attempt left in it.
        fd_ = -1;
        return false;
    }
    gone_ = false;
    in_.clear();
    out_.clear();
    return true;
}

void o_piperClient::close() {
    lsClose(fd_);
    in_.clear();
    out_.clear();
}

bool o_piperClient::sendRaw(const void* data, size_t n, std::string& errorText) {
    const auto* b = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), b, b + n);
    return flush(errorText);
}

uint32_t o_piperClient::send(o_pipeReq req, std::string& errorText) {
    // The identifier is filled in here rather than by encodePipeReq so the caller gets back the
    // reqID the reply will carry. newPipeReqID never returns 0, so a result of 0 can only mean
    // failure.
    if (req.reqID == 0) req.reqID = newPipeReqID();
    if (req.tm == 0) req.tm = nowDateTime();
    uint8_t rec[kPipeReqSize];
    encodePipeReq(req, rec);
    return sendRaw(rec, sizeof rec, errorText) ? req.reqID : 0;
}

bool o_piperClient::flush(std::string& errorText) {
    if (fd_ < 0) {
        errorText = "нет связи со службой";
        return false;
    }
    size_t done = 0;
    while (done < out_.size()) {
        const LsIo r = lsSend(fd_, out_.data() + done, out_.size() - done);
        if (r.count > 0) {
            done += r.count;
            continue;
        }
        // A full socket is not an error: the rest stays in out_ for the next flush or take.
        if (r.wouldBlock) break;
        errorText = r.err ? systemErrorText(r.err) : "служба закрыла канал";
        gone_ = true;
        // Bytes already written are dropped even on failure, so out_ keeps only what never left.
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done));
        return false;
    }
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done));
    return true;
}

void o_piperClient::readAvailable() {
    while (fd_ >= 0 && !gone_) {
        uint8_t buf[4096];
        const LsIo r = lsRecv(fd_, buf, sizeof buf);
        if (r.count > 0) {
            in_.insert(in_.end(), buf, buf + r.count);
            continue;
        }
        // A read of zero bytes without wouldBlock is the peer's end of stream. gone_ stops further
        // reads, but records already in in_ can still be taken.
        if (!r.wouldBlock) gone_ = true;
        break;
    }
}

bool o_piperClient::take(o_pipeReq& reply) {
    std::string err;
    // The flush result is ignored here; a lost service shows up through gone_ instead.
    if (!out_.empty()) flush(err);
    readAvailable();
    if (in_.size() < kPipeReqSize) return false;
    reply = decodePipeReq(in_.data(), kPipeReqSize);
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(kPipeReqSize));
    return true;
}

bool o_piperClient::wait(o_pipeReq& reply, int timeoutMs, std::string& errorText) {
    if (fd_ < 0) {
        errorText = "нет связи со службой";
        return false;
    }
    pl_pollSet set;
    set.add(fd_, POLLIN, [](short) {});
    const uint32_t start = tickCount();
    for (;;) {
        if (take(reply)) return true;
        if (gone()) {
            errorText = "служба закрыла канал";
            return false;
        }
        const uint32_t spent = ticksSince(start, tickCount());
        if (spent >= static_cast<uint32_t>(timeoutMs)) {
            errorText = "нет ответа службы за " + std::to_string(timeoutMs) + " мс";
            return false;
        }
        // Sleeps until the socket is readable, for at most 100 ms or the time left. For example,
        // with 350 ms left it waits 100 ms and then checks again.
        set.wait(std::min<int>(100, timeoutMs - static_cast<int>(spent)));
    }
}

bool o_piperClient::request(const o_pipeReq& req, o_pipeReq& reply, int timeoutMs, std::string& errorText) {
    const uint32_t id = send(req, errorText);
    if (!id) return false;
    const uint32_t start = tickCount();
    for (;;) {
        const uint32_t spent = ticksSince(start, tickCount());
        // Each wait gets only what remains of the whole timeout, so skipped replies to other
        // requests cannot stretch it. With 1000 ms allowed and 700 ms spent, wait gets 300 ms.
        const int left = spent >= static_cast<uint32_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int>(spent);
        if (!wait(reply, left, errorText)) return false;
        if (reply.reqID == id) return true;
    }
}
