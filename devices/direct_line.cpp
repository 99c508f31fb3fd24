// The direct serial line device: port, fill-byte handshake and blocks over the cable.
//
// The handshake on the wire (both ends do the same, so either may start first):
//
//   caller:  F1 x16 (on connect, then again every tick while unanswered)
//   callee:  sees F1 F1 F1 F1 in what it read  -> answers F1 x16 and is connected
//   caller:  sees the answer's F1 run           -> answers too and is connected
//   either:  sees E1 E1 E1 E1 (a block's sync run) -> the other end is already in data mode,
//            connected without answering
//
// Fill bytes that reach the block assembler are skipped by its sync search like any noise.
#include "direct_line.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/date_time.h"
#include "common/diag_log.h"
#include "common/data_tree.h"
#include "devices/com_ports.h"
#include "platform/poll_set.h"

namespace {

bool logOn(int level) { return level <= logSettings().level; }

// Each byte becomes two uppercase hex digits, and bytes are separated by single spaces, so {0xF1,
// 0x0A} gives "F1 0A". The reserve of n * 3 covers the digits plus the separators.
std::string hexBytes(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace

// Only an exact match counts: 115200 returns 115200, while 14400, which is not in the table,
// returns 0.
int32_t lineSpeedOfBaud(int32_t baud) {
    static constexpr int32_t kRates[] = {150,   300,   600,   1200,  2400,   4800,   9600,
                                         19200, 38400, 56000, 57600, 115200, 128000, 256000};
    return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates) ? baud : 0;
}

o_devComPort::o_devComPort(pl_pollSet& set, int32_t port, void* owner, std::string inTempDir, std::string inputDir,
                           int32_t maxBlock, std::string ident2, std::string ident1, std::string name)
    : o_blockDev2(owner, std::move(inTempDir), std::move(inputDir), maxBlock, std::move(ident2), std::move(ident1),
                  std::move(name), pipesDir()),
      set_(set),
      portNumber_(port) {}

// Any state other than cst_closing returns true and leaves errorText untouched.
bool o_devComPort::reuseOpenPort(std::string& errorText) const {
    if (connState() != cst_closing) return true;
    errorText = "порт закрывается";
    return false;
}

// The read callback checks the state on each call, so input that arrives while the device is
// closing or closed is left unread. The caller name is captured by value, so the argument does not
// need to outlive this call.
void o_devComPort::attachPort(const std::string& caller, std::function<void()> onTxEmpty) {
    port_.attach(
        set_,
        [this, caller] {
            if (connState() > cst_closing) procRead(caller);
        },
        std::move(onTxEmpty));
}

// The log line appears only when the request is larger than the current buffer, that is, when the
// buffer has to grow. lastData_ moves only when bytes actually arrived.
int32_t o_devComPort::readPort(int32_t cap, uint8_t*& buf) {
    if (cap > inputBufferSize()) log(11, "getmem for bufRead: " + std::to_string(cap));
    buf = inputBuffer(cap);
    const int32_t n = port_.read(buf, cap);
    if (n > 0) lastData_ = monoNow();
    return n;
}

o_devCom::o_devCom(pl_pollSet& set, std::string inTempDir, std::string inputDir, int32_t maxBlock, int32_t port,
                   std::string ident2, std::string ident1, void* owner)
    : o_devComPort(set, port, owner, std::move(inTempDir), std::move(inputDir), maxBlock, std::move(ident2),
                   std::move(ident1), "COM" + std::to_string(port)) {
    setDeviceKind(dk_line);
}

// hangUp, which closes an open port, runs before closePort. Exceptions are logged rather than
// allowed to escape the destructor.
o_devCom::~o_devCom() {
    try {
        log(10, "devCom.Destroy");
        hangUp("devCom.Destroy");
        closePort();
    } catch (const std::exception& e) {
        log(9, std::string("exception on devCom.Destroy: ") + e.what());
    }
}

void o_devCom::journal(int level, const std::string& text) const {
    if (logOn(level)) logBoth(level, true, name() + ": " + text);
}

void o_devCom::closePort() {
    port_.detach();
    port_.close();
    writing_ = false;
}

// The state goes to cst_opening, then to cst_error on failure or cst_free on success. The
// handshake buffer and the answered flag are cleared, so bytes from an earlier session cannot
// count as an answer.
bool o_devCom::openPort(std::string& errorText) {
    errorText.clear();
    // An open port is in use already (or being closed); a closed one opens whatever the state.
    if (port_.isOpen()) return reuseOpenPort(errorText);
    if (portNumber_ <= 0) portNumber_ = 1;
    pl_comSettings s;
    s.baud = 115200;
    s.dataBits = 8;
    s.parity = 2;
    s.parityCheck = true;
    s.stopBits = 0;
    setConnState(cst_opening);
    std::string err;
    if (!port_.open(comPortPath(portNumber_), s, err)) {
        setConnState(cst_error);
        lastError_ = errorText = "ошибка открытия COM-порта: " + err;
        journal(11, errorText);
        return false;
    }
    port_.clearErrors();
    attachPort("o_devCom.cpReceive", nullptr);
    // The speed comes from the baud the port reports after opening. A rate outside the table gives
    // 0.
    lineSpeed_ = lineSpeedOfBaud(port_.settings().baud);
    journal(11, "COM-порт открыт");
    hsBuf_.clear();
    answered_ = false;
    lastReadTick_ = tickCount();
    setConnState(cst_free);
    return true;
}

// Returns 0 without writing while an earlier write is still outstanding. This keeps at most one
// greeting queued when tick calls this again on each pass.
int o_devCom::writeFill() {
    const std::vector<uint8_t> fill(kFillCount, kFill);
    if (writing_ && !port_.writeCompleted()) return 0;
    if (!port_.write(fill.data(), fill.size())) return 0;
    writing_ = true;
    return kFillCount;
}

// Calling this again while connecting or connected returns true and sends nothing. The result is
// whether the port is open, not whether the greeting went out, because writeFill may return 0.
bool o_devCom::connect(const std::string& address, std::string& errorText) {
    errorText.clear();
    if (connState() == cst_connecting || connState() == cst_connected) return true;
    if (!port_.isOpen() && !openPort(errorText)) return false;
    reset();
    answered_ = false;
    hsBuf_.clear();
    setConnState(cst_connecting);
    // DTR is raised only when the port's settings enable DSR flow.
    if (port_.settings().dsrFlow) port_.setDTR(true);
    const int n = writeFill();
    journal(8, "Установление соединения...");
    log(19, "Записано в порт при открытии: " + std::to_string(n));
    return port_.isOpen();
}

bool o_devCom::hasInput() {
    if (connState() < cst_free || connState() == cst_closing || !port_.isOpen()) return false;
    // An idle line is still read now and then, so that a hang-up under it is noticed.
    return port_.inputCount() > 0 || ticksSince(lastReadTick_, tickCount()) > 1000;
}

// The idle timer restarts before the read, so an empty read also waits out the next idle period. A
// hang-up result (-1) is reported as 0 here, and tick's hungUp check is what ends the connection.
// Once answered, bytes pass to the engine without being examined.
int32_t o_devCom::readInput() {
    if (!port_.isOpen()) return -1;
    lastReadTick_ = tickCount();
    constexpr int32_t kChunk = 4096;
    uint8_t* buf = nullptr;
    const int32_t n = readPort(kChunk, buf);
    if (n <= 0) return 0;
    if (!answered_) handshake(buf, n);
    return n;
}

// Bytes gather across reads, so a run split between two reads is still found. A sync run is
// checked first: the other end is already sending blocks, so the state becomes connected without
// sending a confirmation.
void o_devCom::handshake(const uint8_t* data, int32_t n) {
    hsBuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (logOn(19)) log(19, "read: " + hexBytes(data, static_cast<size_t>(n)));
    static const std::string syncRun(kBlockSyncLen, static_cast<char>(kBlockSync));
    static const std::string answerRun(kAnswerRun, static_cast<char>(kFill));
    if (hsBuf_.find(syncRun) != std::string::npos) {
        hsBuf_.clear();
        log(8, "..[фрагмент блока]..");
        setConnState(cst_connected);
        answered_ = true;
        return;
    }
    // The scan drops bytes up to the first F1 and looks for four F1s. If none are found, it drops
    // one byte and tries again. For example, "41 F1 F1 42" is trimmed to "F1 F1 42", which is
    // shorter than kAnswerRun, so it is kept for the next read. "F1 F1 F1 F1" sends the
    // confirmation and connects.
    while (hsBuf_.size() >= static_cast<size_t>(kAnswerRun)) {
        const size_t first = hsBuf_.find(static_cast<char>(kFill));
        if (first == std::string::npos) {
            hsBuf_.clear();
            break;
        }
        hsBuf_.erase(0, first);
        if (hsBuf_.size() < static_cast<size_t>(kAnswerRun)) break;
        if (hsBuf_.find(answerRun) != std::string::npos) {
            answered_ = true;
            log(8, "получен ответ");
            const int w = writeFill();
            log(19, "Записано в порт подтверждение: " + std::to_string(w));
            setConnState(cst_connected);
            hsBuf_.clear();
            break;
        }
        hsBuf_.erase(0, 1);
    }
}

// A pending write clears writing_ once the port reports it complete. Until then, no new block may
// go. The port's output count is logged only when the answer is No.
bool o_devCom::canWrite() {
    bool ok = connState() > cst_closing && port_.isOpen();
    if (ok && writing_) {
        if (port_.writeCompleted())
            writing_ = false;
        else
            ok = false;
    }
    if (ok)
        log(19, "canWrite=Yes");
    else if (logOn(17))
        log(17, "canWrite=No, OutputCount=" + std::to_string(port_.isOpen() ? port_.outputCount() : 0));
    return ok;
}

bool o_devCom::writeBlock(std::vector<uint8_t>&& block, int32_t size) {
    std::vector<uint8_t> owned = std::move(block);
    // The size is clamped to the block, so a size of 5000 for a 4096-byte block writes 4096 bytes,
    // and a negative size writes nothing. The hex dump appears only before the handshake is
    // answered.
    size = std::clamp<int32_t>(size, 0, static_cast<int32_t>(owned.size()));
    if (!answered_ && logOn(19)) log(19, "write: " + hexBytes(owned.data(), static_cast<size_t>(size)));
    std::string err;
    if (!port_.write(owned.data(), static_cast<size_t>(size), &err)) {
        log(11, "ошибка записи в порт: " + err);
        return false;
    }
    writing_ = true;
    return true;
}

int32_t o_devCom::maxBlockSize(bool forPipe) { return reducedBlockSize(forPipe, 8196, 2048); }

// The modem lines are refreshed only when reading them succeeds; otherwise the earlier values
// stay. While connecting, each tick resends the greeting. While connected, the engine ticks only
// while the line has not hung up. Every other state does nothing.
int32_t o_devCom::tick() {
    pl_modemLines lines;
    if (port_.isOpen() && port_.modemLines(lines) == pl_linesResult::ok) {
        cts_ = lines.cts;
        dsr_ = lines.dsr;
        ring_ = lines.ring;
        dcd_ = lines.dcd;
    }
    switch (connState()) {
    case cst_connecting: {
        const int n = writeFill();
        log(19, "Записано в порт при вызове: " + std::to_string(n));
        return 0;
    }
    case cst_connected:
        // The other end closed its side of the line (on a pseudo-terminal the only sign of a
        // pulled cable there is): the connection is over.
        if (port_.hungUp()) {
            setConnState(cst_lostCarrier);
            journal(6, connStateWord(cst_lostCarrier));
            return 0;
        }
        return o_blockDev2::tick();
    default: return 0;
    }
}

// The state is set to closing before the 100 ms wait, so the read callback and hasInput ignore
// input that arrives meanwhile. The line speed is reset and the answered flag cleared, so the next
// connect performs the handshake again.
void o_devCom::hangUp(const std::string& reason) {
    o_blockDev2::hangUp(reason);
    setConnState(cst_closing);
    if (port_.isOpen()) {
        log(12, "waiting before closing COM...");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closePort();
        log(12, "closed");
    }
    lineSpeed_ = 0;
    answered_ = false;
    setConnState(cst_closed);
}
