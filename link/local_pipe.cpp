// Local pipes of the service over local stream sockets; the circular send buffer; chat framing.
//
// Chat pipe line, in both directions (the local client writes lines to send to the remote
// operator and reads the lines that arrived from there):
//
//   offset 0   1 byte    L, the count of text bytes (1..255; 0 = empty line, skipped)
//   offset 1   L bytes   the line in code page 1251
//
#include "local_pipe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "error_texts.h"
#include "text.h"
#include "date_time.h"
#include "local_socket.h"
#include "diag_log.h"

namespace {

// One waiting client beside the attached one is enough to be told "busy" promptly.
constexpr int kListenBacklog = 4;
// The folder of the sockets is shared by the site's programs (one service user and group).
constexpr unsigned kPipesDirMode = 0770;

// Error texts returned by write, read and peekAvailable: this one when the pipe is open but no
// client is attached, the next when neither socket is open any more.
const char* const kNoClientText = "клиент канала не подключен";
const char* const kPipeClosedText = "канал закрыт";

}  // namespace

// The text is built from the two option bits in a fixed order. Options 3 give the TCP phrase, ";",
// then the COM phrase. Options 0, or only bits outside both, give the fallback text.
std::string pipeOptionsText(int32_t options) {
    std::string s;
    if (options & kPipeNoResendsTcp) s = "без перезапросов по TCP";
    if (options & kPipeNoResendsCom) {
        if (!s.empty()) s += ";";
        s += "без перезапросов по COM";
    }
    return s.empty() ? "не заданы" : s;
}

// This only forwards; every refusal and its error text come from lsSocketPath.
bool pipePath(const std::string& pipesDir, const std::string& name, std::string& path,
              std::string& errorText) {
    return lsSocketPath(pipesDir, name, path, errorText);
}

// ---------------------------------------------------------------------------------------------
// o_OverPipe

std::unique_ptr<o_OverPipe> o_OverPipe::create(const std::string& pipesDir,
                                               const std::string& name, std::string& errorText,
                                               int32_t options, bool bufferedReception,
                                               bool server) {
    // The path is checked before anything is allocated, so a bad name fails without touching the
    // folder or any socket.
    std::string path;
    if (!pipePath(pipesDir, name, path, errorText)) return nullptr;
    // The constructor is private, hence the plain new. The unique_ptr owns the object from here
    // on, so each early nullptr return below destroys it, and its destructor runs close().
    std::unique_ptr<o_OverPipe> p(new o_OverPipe());
    p->m_name = name;
    p->m_path = path;
    p->m_server = server;
    p->m_options = options;
    p->m_buffered = bufferedReception;
    if (server) {
        if (!lsPrepareDir(pipesDir, kPipesDirMode, errorText)) return nullptr;
        // The device and inode of the new socket file are kept for close(), which passes them with
        // the path to lsUnlinkIfSame.
        LsFileId id;
        if (!lsListen(path, kListenBacklog, p->m_listen, id, errorText)) return nullptr;
        p->m_fileDev = id.dev;
        p->m_fileIno = id.ino;
        // m_handle only records which descriptor the log shows; on the server it stays the
        // listener even after a client attaches.
        p->m_handle = p->m_listen;
    } else {
        if (!lsConnect(path, p->m_conn, errorText)) return nullptr;
        p->m_handle = p->m_conn;
    }
    return p;
}

o_OverPipe::~o_OverPipe() {
    close();
    logLine(m_logFile, "overpipe: закрыт hPipe=" + std::to_string(m_handle), 8);
}

// The pending write is dropped too, so after close pendingBytes() is 0 and writeDone() reports
// completion.
void o_OverPipe::close() {
    lsClose(m_conn);
    lsClose(m_listen);
    if (m_server) lsUnlinkIfSame(m_path, LsFileId{m_fileDev, m_fileIno});
    m_pending.clear();
    m_pendingPos = 0;
}

// A client side has nothing to listen again with, so disconnect is a full close there. The server
// keeps its listener and forgets only the connection, its unsent bytes and the closed-by-peer
// state. The next pollClient can then accept a new client, and write no longer answers
// kPipeClosed.
void o_OverPipe::disconnect() {
    if (!m_server) {
        close();
        return;
    }
    lsClose(m_conn);
    m_pending.clear();
    m_pendingPos = 0;
    m_peerClosed = false;
    m_closedText.clear();
}

void o_OverPipe::shutdownWrite() {
    if (m_conn >= 0) lsShutdownWrite(m_conn);
}

bool o_OverPipe::pollClient() {
    if (!m_server) return m_conn >= 0;
    if (m_listen < 0) return false;
    std::string err;
    if (m_conn < 0) {
        int c = -1;
        const LsAccept r = lsAccept(m_listen, c, err);
        if (r == LsAccept::failed) {
            logLine(m_logFile, "overpipe: " + m_name + ": " + err, 5);
            return false;
        }
        // A result of none means no client is waiting; the call returns false without logging,
        // while a failed accept is logged at level 5.
        if (r == LsAccept::none) return false;
        m_conn = c;
        // A new client starts with a clean closed-by-peer state, so it is never told about an
        // earlier client's end.
        m_peerClosed = false;
        m_closedText.clear();
        logLine(m_logFile, "overpipe: клиент подключен hPipe=" + std::to_string(m_handle), 12);
    }
    // The pipe has one instance: a second client must not believe it is being served.
    for (int i = 0; i < kListenBacklog * 4; ++i) {
        // At most 16 extra clients (4 × 4) are refused per call, so a steady run of connects
        // cannot hold the caller; any left over are refused by a later call.
        int extra = -1;
        if (lsAccept(m_listen, extra, err) != LsAccept::accepted) break;
        lsClose(extra);
        logLine(m_logFile, "overpipe: " + m_name + ": канал занят, второй клиент отклонен", 5);
    }
    return true;
}

void o_OverPipe::closedByPeer(int err, std::string& errorText) {
    m_peerClosed = true;
    // EPIPE stands in when the socket layer gave no error number. close() then shuts the whole
    // pipe, listener and socket file included on the server. This is why o_chatPipe::clientGone
    // recreates a pipe that is no longer open.
    m_closedText = systemErrorText(err ? err : EPIPE);
    errorText = m_closedText;
    close();
}

// Sends pending bytes until they are gone or the socket would block, and returns true in both
// cases, so callers tell them apart with pendingBytes(). On false, failure holds the code the
// caller returns: kPipeClosed after closedByPeer, kPipeError otherwise.
bool o_OverPipe::flushPending(std::string& errorText, int32_t& failure) {
    failure = 0;
    while (m_pendingPos < m_pending.size()) {
        const LsIo r = lsSend(m_conn, m_pending.data() + m_pendingPos, m_pending.size() - m_pendingPos);
        if (r.closed) {
            closedByPeer(r.err, errorText);
            failure = kPipeClosed;
            return false;
        }
        if (r.err) {
            errorText = systemErrorText(r.err);
            failure = kPipeError;
            return false;
        }
        // A zero count is treated like would-block, so the loop cannot spin on a socket that takes
        // nothing.
        if (r.wouldBlock || r.count == 0) return true;
        m_pendingPos += r.count;
    }
    // Only a fully sent buffer is cleared; a partial one keeps m_pendingPos as the offset to
    // resume from.
    m_pending.clear();
    m_pendingPos = 0;
    return true;
}

int32_t o_OverPipe::write(const void* data, int32_t n, std::string& errorText) {
    // The closed-by-peer check comes first. After closedByPeer has closed the pipe, every later
    // write still returns kPipeClosed with the same text, not the generic closed-pipe error.
    if (m_peerClosed) {
        errorText = m_closedText;
        return kPipeClosed;
    }
    if (n < 0 || (n > 0 && data == nullptr)) {
        errorText = systemErrorText(EINVAL);
        return kPipeError;
    }
    if (!isOpen()) {
        errorText = kPipeClosedText;
        return kPipeError;
    }
    // A server without a client gets one chance to accept here; otherwise the write fails at once
    // and does not wait.
    if (m_conn < 0 && !pollClient()) {
        errorText = kNoClientText;
        return kPipeError;
    }
    int32_t failure = 0;
    if (!flushPending(errorText, failure)) return failure;
    // Any older pending bytes block the new data entirely, which keeps the output order; 0 then
    // means nothing of data was taken.
    if (pendingBytes() > 0) return 0;
    // A zero-length write only pushes pending bytes out.
    if (n == 0) return 0;
    const LsIo r = lsSend(m_conn, data, static_cast<size_t>(n));
    if (r.closed) {
        closedByPeer(r.err, errorText);
        return kPipeClosed;
    }
    if (r.err) {
        errorText = systemErrorText(r.err);
        return kPipeError;
    }
    if (r.count < static_cast<size_t>(n)) {
        // Like an overlapped write left pending: the bytes are ours now and go out first.
        const auto* b = static_cast<const uint8_t*>(data);
        // Example: n = 100 with 60 sent keeps bytes 60..99 in m_pending and still returns 100, so
        // the caller treats the whole block as written.
        m_pending.assign(b + r.count, b + n);
        m_pendingPos = 0;
    }
    return n;
}

// With no client there is nowhere to send, so the write counts as done. A peer close also counts
// as completed so callers stop waiting. Any other send failure returns false and leaves the bytes
// pending for another try.
bool o_OverPipe::writeDone() {
    if (pendingBytes() == 0) return true;
    if (m_conn < 0) return true;
    std::string err;
    int32_t failure = 0;
    if (!flushPending(err, failure)) return failure == kPipeClosed;  // completed, with failure
    return pendingBytes() == 0;
}

bool o_OverPipe::peekAvailable(int32_t& count, std::string& errorText) {
    count = 0;
    if (m_conn < 0 && !pollClient()) {
        errorText = m_peerClosed ? m_closedText : isOpen() ? kNoClientText : kPipeClosedText;
        return false;
    }
    // Unlike read, a stream found closed here only yields false and the text; the pipe stays open
    // and m_peerClosed is not set.
    const LsIo r = lsAvailable(m_conn);
    if (r.closed) {
        errorText = systemErrorText(r.err ? r.err : EPIPE);
        return false;
    }
    if (r.err) {
        errorText = systemErrorText(r.err);
        return false;
    }
    // The count is capped so it fits the int32_t out parameter.
    count = static_cast<int32_t>(std::min<size_t>(r.count, INT32_MAX));
    return true;
}

int32_t o_OverPipe::read(void* buf, int32_t n, std::string& errorText) {
    if (m_conn < 0 && !pollClient()) {
        errorText = m_peerClosed ? m_closedText : isOpen() ? kNoClientText : kPipeClosedText;
        return m_peerClosed ? kPipeClosed : kPipeError;
    }
    // A request for zero bytes returns 0 only after a client has been looked for, so it still
    // attaches a waiting client.
    if (n <= 0) return 0;
    const LsIo r = lsRecv(m_conn, buf, static_cast<size_t>(n));
    // Data is returned even when the same call also saw the end or an error, so the last bytes
    // before the end are delivered first.
    if (r.count > 0) return static_cast<int32_t>(r.count);
    // The end of the client's stream leaves the pipe open and m_peerClosed unset, so the client
    // can still be written to.
    if (r.closed) {
        errorText = systemErrorText(r.err ? r.err : EPIPE);
        return kPipeClosed;
    }
    if (r.err) {
        errorText = systemErrorText(r.err);
        return kPipeError;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// o_ciBuff

o_ciBuff::o_ciBuff(int32_t size) : m_size(std::max<int32_t>(size, 1)) {
    // A size below 1 becomes 1, which gives a buffer with no free space, because one slot always
    // stays empty.
    m_data.resize(static_cast<size_t>(m_size));
}

int32_t o_ciBuff::dataSize() const {
    // read == write means empty, which is why at most m_size - 1 bytes fit. Example: m_size 8,
    // m_read 6 and m_write 2 give 8 - 6 + 2 = 4 bytes.
    return m_write >= m_read ? m_write - m_read : m_size - m_read + m_write;
}

int32_t o_ciBuff::append(const void* data, int32_t n) {
    if (n <= 0 || data == nullptr) return 0;
    const int32_t take = std::min(n, freeSpace());
    const auto* src = static_cast<const uint8_t*>(data);
    // The copy is split around the end of the storage. With m_size 8, m_write 6 and take 4, two
    // bytes go to 6..7 and two to 0..1, and m_write becomes 2. Without a wrap the second memcpy
    // copies nothing.
    const int32_t first = std::min(take, m_size - m_write);
    std::memcpy(m_data.data() + m_write, src, static_cast<size_t>(first));
    std::memcpy(m_data.data(), src + first, static_cast<size_t>(take - first));
    m_write = (m_write + take) % m_size;
    logLine(m_logFile, "ciBuff.append: ->" + std::to_string(dataSize()), 14);
    return take;
}

int32_t o_ciBuff::peek(void* dest, int32_t offset, int32_t n) const {
    const int32_t fill = dataSize();
    // offset and n are clamped to the fill level, so a request past the data copies less and never
    // reaches bytes outside the filled region.
    offset = std::clamp(offset, 0, fill);
    const int32_t count = std::clamp(n, 0, fill - offset);
    if (count == 0 || dest == nullptr) return 0;
    const int32_t start = (m_read + offset) % m_size;
    const int32_t first = std::min(count, m_size - start);
    auto* out = static_cast<uint8_t*>(dest);
    std::memcpy(out, m_data.data() + start, static_cast<size_t>(first));
    std::memcpy(out + first, m_data.data(), static_cast<size_t>(count - first));
    return count;
}

void o_ciBuff::consume(int32_t n) {
    if (n <= 0) return;
    // Moving read onto write empties the buffer without resetting the indices.
    if (n >= dataSize()) {
        m_read = m_write;
        return;
    }
    m_read = (m_read + n) % m_size;
}

void o_ciBuff::clear() { m_read = m_write = 0; }

// ---------------------------------------------------------------------------------------------
// o_chatPipe

std::string chatPipeName(const std::string& engineName) {
    return "is5416_PipeChatBDev_" + engineName;
}

o_chatPipe::o_chatPipe(std::string pipesDir, std::string engineName)
    : m_dir(std::move(pipesDir)), m_engine(std::move(engineName)), m_name(chatPipeName(m_engine)) {}

o_chatPipe::~o_chatPipe() = default;

bool o_chatPipe::create(std::string& errorText) {
    // A new pipe drops any partial line and starts with no client seen. A failed creation arms the
    // retry kChatRetryMs ahead, which tick honours.
    m_lineBuf.clear();
    m_wasConnected = false;
    m_pipe = o_OverPipe::create(m_dir, m_name, errorText, 0, false, true);
    if (!m_pipe) {
        m_retryArmed = true;
        m_nextRetry = tickCount() + kChatRetryMs;
        return false;
    }
    m_retryArmed = false;
    return true;
}

void o_chatPipe::clientGone(const std::string& why) {
    logLine("", m_engine + ": чат: клиент отключился: " + why, 8);
    if (!m_lineBuf.empty())
        logLine("", m_engine + ": чат: незавершенная строка отброшена, байт: " +
                        std::to_string(m_lineBuf.size()), 5);
    m_lineBuf.clear();
    m_wasConnected = false;
    // When the pipe is still open, only the client is let go; the listener and its socket file
    // stay.
    if (m_pipe && m_pipe->isOpen()) {
        m_pipe->disconnect();
        return;
    }
    // A write that met the closed peer closed the whole pipe: listen again at once.
    m_pipe.reset();
    std::string err;
    if (!create(err))
        logLine("", m_engine + ": чат: ошибка создания канала для служебных сообщений: " + err, 1);
}

bool o_chatPipe::readLine(std::string& line) {
    // Bounded work per step even when a client floods empty lines.
    for (int guard = 0; guard < 512; ++guard) {
        // Exactly what the current line still needs is read, never more, so bytes of the next line
        // stay in the socket. First comes the 1 length byte, then L minus what is held. Example: L
        // = 5 with 3 bytes held (the length byte and 2 text bytes) asks for 1 + 5 - 3 = 3.
        const size_t need = m_lineBuf.empty() ? 1 : 1 + m_lineBuf[0] - m_lineBuf.size();
        // The largest request is 255 bytes, when only the length byte 255 is held.
        uint8_t buf[256];
        std::string err;
        const int32_t r = m_pipe->read(buf, static_cast<int32_t>(need), err);
        if (r == kPipeClosed || r == kPipeError) {
            clientGone(err);
            return false;
        }
        if (r == 0) return false;
        m_lineBuf.insert(m_lineBuf.end(), buf, buf + r);
        // A zero length byte is an empty line: it is dropped at once and reading goes on.
        if (m_lineBuf[0] == 0) {
            m_lineBuf.clear();
            continue;
        }
        if (m_lineBuf.size() == static_cast<size_t>(m_lineBuf[0]) + 1) {
            line = fromCp1251(std::string_view(reinterpret_cast<const char*>(m_lineBuf.data()) + 1,
                                               m_lineBuf.size() - 1));
            m_lineBuf.clear();
            return true;
        }
    }
    // After 512 rounds the step ends without a line; any partial line is kept for the next call.
    return false;
}

o_chatStep o_chatPipe::tick(bool canRead, const std::string* oldestReceived) {
    o_chatStep step;
    if (!m_pipe) {
        // While the armed retry time has not come, as tickAfter judges it, the step returns empty
        // without trying to create the pipe.
        if (m_retryArmed && tickAfter(m_nextRetry, tickCount())) return step;
        std::string err;
        if (!create(err)) {
            logLine("", m_engine + ": чат: ошибка создания канала для служебных сообщений: " + err,
                    1);
            return step;
        }
    }
    int32_t avail = 0;
    std::string err;
    if (!m_pipe->peekAvailable(avail, err)) {
        // A failed peek counts as the client leaving only when one was seen before; a pipe still
        // waiting for its first client just returns.
        if (m_wasConnected) clientGone(err);
        return step;
    }
    // Any successful peek marks the client as seen, so its later departure goes through
    // clientGone.
    m_wasConnected = true;
    if (canRead && avail > 0 && readLine(step.line)) step.lineRead = true;
    // readLine may have reached clientGone, which can leave m_pipe empty when recreation fails, so
    // the pipe is checked again before writing.
    if (!oldestReceived || !m_pipe || !m_pipe->clientAttached()) return step;
    // An empty received line is never sent, since the framing skips zero-length lines. It is still
    // reported as written, so the engine drops it from its queue.
    if (oldestReceived->empty()) {
        step.lineWritten = true;
        return step;
    }
    // The line is first cut to 255 characters, then its cp1251 bytes to 255, because the length
    // byte can count no more.
    std::string text = toCp1251(cutChars(*oldestReceived, kChatMaxLine));
    if (text.size() > static_cast<size_t>(kChatMaxLine)) text.resize(kChatMaxLine);
    std::string frame(1, static_cast<char>(text.size()));
    frame += text;
    const int32_t r = m_pipe->write(frame.data(), static_cast<int32_t>(frame.size()), err);
    // A result of 0, with an earlier frame still pending, leaves lineWritten false, so the same
    // line is offered again on a later tick.
    if (r > 0) {
        step.lineWritten = true;
    } else if (r < 0) {
        clientGone(err);
    }
    return step;
}
