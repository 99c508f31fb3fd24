// The switched-line modem device: AT commands, result codes, carrier and blocks over the call.
//
// The port settings record the device keeps (28 bytes, little-endian, the serial control block
// layout that channel configurations carry; decoded by comSettingsFromRecord):
//
//   0        4        8        12   14   16   18 19 20 21 22 23 24 25 26   28
//   +--------+--------+--------+----+----+----+--+--+--+--+--+--+--+--+----+
//   | length | baud   | flags  |res |XonL|XofL|BS|Pa|SB|Xn|Xf|Er|Eo|Ev|res |
//   | = 28   | rate   | (bits) | 0  |    |    |  |  |  |  |  |  |  |  | 0  |
//   +--------+--------+--------+----+----+----+--+--+--+--+--+--+--+--+----+
//   flags: bit 0 binary, 1 parity check, 2 CTS output flow, 3 DSR output flow, 4-5 DTR
//   control, 6 DSR sensitivity, 7 TX continue on XOFF, 8 XON/XOFF out, 9 XON/XOFF in,
//   10 error char, 11 null strip, 12-13 RTS control, 14 abort on error.
//   BS byte size, Pa parity (0 none, 2 even), SB stop bits (0 one), Xn/Xf XON/XOFF characters,
//   Er/Eo/Ev error, end-of-file and event characters.
//
// Modem output is read as lines ending in a carriage return (line feeds count as carriage
// returns). In command mode every line is a result code; after "CONNECT" everything read is
// block data for the engine.
#include "modem.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "common/file_helpers.h"
#include "common/text.h"
#include "common/diag_log.h"
#include "common/data_tree.h"
#include "devices/com_ports.h"
#include "platform/poll_set.h"

namespace {

std::mutex g_modemLogMutex;
std::optional<std::string> g_modemLog;  // unset: the default file

bool logOn(int level) { return level <= logSettings().level; }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void putLe(std::vector<uint8_t>& out, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

size_t syncRunAt(std::string_view bytes) {
    static const std::string run(kBlockSyncLen, static_cast<char>(kBlockSync));
    return bytes.find(run);
}

// Leading decimal digits of text as a number (0 when none; stops before overflowing).
int32_t leadingNumber(std::string_view text, size_t& pos) {
    int64_t v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (v < 100000000) v = v * 10 + (text[pos] - '0');
        ++pos;
    }
    return static_cast<int32_t>(v);
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// A modem line ends in CR (LF turned into CR); a chunk of call data that ends in such a line is
// the modem telling that the call is over.
bool endsWithNoCarrier(const uint8_t* data, int32_t n) {
    std::string_view s(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    if (s.size() == static_cast<size_t>(n)) return false;  // no line end after it
    static constexpr std::string_view kText = "NO CARRIER";
    if (s.size() < kText.size() || s.substr(s.size() - kText.size()) != kText) return false;
    s.remove_suffix(kText.size());
    return s.empty() || s.back() == '\r' || s.back() == '\n';
}

}  // namespace

// ---- modem message log

void setModemMessageLog(const std::string& path) {
    std::lock_guard g(g_modemLogMutex);
    g_modemLog = path;
}

void resetModemMessageLog() {
    std::lock_guard g(g_modemLogMutex);
    g_modemLog.reset();
}

std::string modemMessageLog() {
    std::lock_guard g(g_modemLogMutex);
    return g_modemLog ? *g_modemLog : joinPath(programDir(), "modem.log");
}

// ---- texts

std::string modemPrintable(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20) c = '_';
    return out;
}

std::string cleanDialNumber(std::string_view number) {
    // Judged in the code page the modem is spoken to in, so a Cyrillic letter is one byte.
    const std::string cp = toCp1251(number);
    std::string out;
    for (char ch : cp) {
        const auto c = static_cast<unsigned char>(ch);
        // Control characters are dropped too: a carriage return inside a number would end the
        // dial command and let the rest of the text run as a command of its own.
        if (c == ' ' || c == '-' || c >= 0xC0 || c < 0x20 || c == 0x7F) continue;
        out += ch;
    }
    return fromCp1251(out);
}

o_modemReply parseModemReply(std::string_view raw) {
    const std::string line = trimBlanks(raw);
    o_modemReply r;
    const size_t at = line.find("CONNECT");
    if (at != std::string::npos) {
        r.kind = o_modemReply::connect;
        std::string_view rest(line);
        rest.remove_prefix(at + 7);
        size_t pos = 0;
        while (pos < rest.size() && rest[pos] == ' ') ++pos;
        r.speed1 = leadingNumber(rest, pos);
        // "CONNECT 33600/31200": transmit and receive speed; one number stands for both.
        r.speed2 = r.speed1;
        if (r.speed1 > 0 && pos < rest.size() && (rest[pos] == '/' || rest[pos] == ' ')) {
            size_t p2 = pos + 1;
            while (p2 < rest.size() && rest[p2] == ' ') ++p2;
            const int32_t second = leadingNumber(rest, p2);
            if (second > 0) r.speed2 = second;
        }
        return r;
    }
    static constexpr std::string_view kCaller = "CALLER'S NUMBER:";
    const size_t c = line.find(kCaller);
    if (c != std::string::npos) {
        r.kind = o_modemReply::callerId;
        r.caller = trimBlanks(std::string_view(line).substr(c + kCaller.size()));
        return r;
    }
    if (contains(line, "BUSY")) r.kind = o_modemReply::busy;
    else if (contains(line, "NO DIALTONE") || contains(line, "NO DIAL TONE")) r.kind = o_modemReply::noDialTone;
    else if (contains(line, "NO CARRIER")) r.kind = o_modemReply::noCarrier;
    else if (contains(line, "ERROR")) r.kind = o_modemReply::error;
    else if (contains(line, "RING")) r.kind = o_modemReply::ring;
    else if (contains(line, "OK")) r.kind = o_modemReply::ok;
    return r;
}

// ---- the device

std::vector<uint8_t> o_devMdm::builtInSettings(int kind) {
    std::vector<uint8_t> r(kSettingsSize, 0);
    putLe(r, 0, kSettingsSize, 4);
    putLe(r, 4, kind == 2 ? 57600 : 115200, 4);
    // binary, CTS output flow, DTR on while open, RTS by handshake
    const uint32_t flags = 0x0001u | 0x0004u | (1u << 4) | (2u << 12);
    putLe(r, 8, flags, 4);
    putLe(r, 12, 0, 2);
    putLe(r, 14, 10, 2);  // XON limit
    putLe(r, 16, 10, 2);  // XOFF limit
    r[18] = 8;            // data bits
    r[19] = 0;            // no parity
    r[20] = 0;            // one stop bit
    r[21] = 0x11;         // XON
    r[22] = 0x13;         // XOFF
    return r;
}

o_devMdm::o_devMdm(pl_pollSet& set, std::string inTempDir, std::string inputDir, std::string initString,
                   bool toneDial, std::string ident2, std::string ident1, std::string name, void* owner)
    : o_devComPort(set, 1, owner, std::move(inTempDir), std::move(inputDir), kMaxBlock, std::move(ident2),
                   std::move(ident1), std::move(name)),
      settings_(builtInSettings(1)),
      toneDial_(toneDial),
      initString_(std::move(initString)) {
    setDeviceKind(dk_modem);
}

o_devMdm::~o_devMdm() {
    try {
        hangUp("devMdm.Destroy");
    } catch (const std::exception& e) {
        logLine("", std::string("exception on devMdm.Destroy: ") + e.what(), 9);
    }
    closePort();
}

std::string o_devMdm::com() const { return "COM" + std::to_string(portNumber_); }

void o_devMdm::devLog(int level, const std::string& text) const {
    if (logOn(level)) logLine("", text, level);
}

void o_devMdm::publish(const std::string& message) {
    if (message == lastPublished_) return;
    lastPublished_ = message;
    const std::string file = modemMessageLog();
    if (file.empty()) return;
    logLine(file, portNumber_ > 0 ? com() + ": " + message : message, 0);
}

bool o_devMdm::command(const std::string& text) {
    std::string err;
    const std::string bytes = toCp1251(text);
    if (!port_.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &err)) {
        devLog(11, com() + ": ошибка записи в порт: " + err);
        return false;
    }
    return true;
}

bool o_devMdm::waitOk(const std::string& caller) {
    for (int step = 0; step < 16 && !okReceived_; ++step) {
        sleepMs(30);
        procRead(caller);
    }
    return okReceived_;
}

void o_devMdm::closePort() {
    port_.detach();
    port_.close();
    writing_ = false;
    pacer_.setSpeed(0);
    carrierLostText_ = false;
}

bool o_devMdm::openPort(int32_t port, int kind, const std::vector<uint8_t>& settings, std::string& errorText) {
    if (port > 0) portNumber_ = port;
    if (kind == 0) {
        std::copy_n(settings.begin(), std::min(settings.size(), kSettingsSize), settings_.begin());
    } else if (kind == 1 || kind == 2) {
        settings_ = builtInSettings(kind);
    }
    return fopenCom(errorText);
}

bool o_devMdm::fopenCom(std::string& errorText) {
    errorText.clear();
    struct Remember {
        std::string& from;
        std::string& to;
        ~Remember() { to = from; }
    } remember{errorText, lastError_};
    // An open port is in use already (or being closed); a port that failed to open or to
    // answer was closed again, so every other state opens it afresh.
    if (port_.isOpen()) return reuseOpenPort(errorText);
    if (portNumber_ <= 0) portNumber_ = 1;
    pl_comSettings s;
    s.baud = 115200;
    s.dataBits = 8;
    s.parity = 0;
    s.stopBits = 0;
    s.parityCheck = false;
    s.ctsFlow = true;
    s.dsrFlow = true;
    setConnState(cst_opening);
    std::string err;
    if (!port_.open(comPortPath(portNumber_), s, err)) {
        setConnState(cst_error);
        errorText = com() + ": ошибка открытия COM: " + err;
        devLog(11, errorText);
        return false;
    }
    port_.clearErrors();
    attachPort("o_devMdm.cpReceive", [this] { onTxEmpty(); });
    pl_comSettings fromRecord;
    if (!comSettingsFromRecord(settings_.data(), settings_.size(), fromRecord, err) ||
        !port_.applySettings(fromRecord, err))
        devLog(11, com() + ": ошибка настройки COM: " + err);
    lastMessage_ = modemPrintable(fromCp1251(lineBuf_));
    lineBuf_.clear();
    dataMode_ = false;
    carrierLostText_ = false;
    sleepMs(360);

    devLog(14, com() + ": send АТ");
    okReceived_ = false;
    command("AT\r");
    if (!waitOk("o_devMdm.fopenCom, AT")) {
        setConnState(cst_error);
        port_.clearErrors();
        errorText = com() + ": ошибка: нет ответа от модема на АТ";
        devLog(11, errorText);
        closePort();
        return false;
    }
    if (!initString_.empty()) {
        devLog(14, com() + ": initStr " + initString_);
        okReceived_ = false;
        command(initString_ + "\r");
        if (!waitOk("o_devMdm.fopenCom, initStr")) {
            setConnState(cst_error);
            errorText = com() + ": ошибка: нет ответа от модема на initStr " + initString_;
            devLog(11, errorText);
            closePort();
            return false;
        }
    }
    setConnState(cst_free);
    return true;
}

bool o_devMdm::ensureOpen(std::string& errorText) {
    errorText.clear();
    if (port_.isOpen()) return true;
    return fopenCom(errorText);
}

bool o_devMdm::dial(const std::string& number, std::string& errorText) {
    const std::string digits = cleanDialNumber(number);
    if (digits.empty()) {
        errorText = com() + ": не указан номер для вызова";
        devLog(11, errorText);
        return false;
    }
    if (!ensureOpen(errorText)) return false;
    reset();
    dataMode_ = false;
    setConnState(cst_connecting);
    const std::string cmd = std::string(toneDial_ ? "ATDT" : "ATDP") + digits;
    command(cmd + "\r");
    publish("Вызов: " + cmd);
    return true;
}

bool o_devMdm::answer(std::string& errorText) {
    if (!ensureOpen(errorText)) return false;
    reset();
    dataMode_ = false;
    setConnState(cst_connecting);
    command("ATA\r");
    return port_.isOpen();
}

bool o_devMdm::originate(std::string& errorText) {
    if (!ensureOpen(errorText)) return false;
    reset();
    dataMode_ = false;
    setConnState(cst_ATD);
    command("ATD\r");
    return port_.isOpen();
}

bool o_devMdm::connect(const std::string& address, std::string& errorText) {
    errorText.clear();
    if (connState() == cst_connecting || connState() == cst_connected) return true;
    return dial(address, errorText);
}

bool o_devMdm::hasInput() { return connState() > cst_closing && port_.isOpen() && port_.inputCount() > 0; }

int32_t o_devMdm::readInput() {
    if (!port_.isOpen()) return -1;
    const int32_t waiting = port_.inputCount();
    const int32_t cap = std::clamp(waiting, 4096, 65536);
    uint8_t* buf = nullptr;
    int32_t n = readPort(cap, buf);
    if (n < 0) n = 0;
    if (dataMode_) {
        if (n > 0 && (noLines_ || !port_.hasModemLines()) && endsWithNoCarrier(buf, n)) {
            carrierLostText_ = true;
            devLog(10, com() + " от модема: NO CARRIER");
            publish("NO CARRIER");
        }
        return n;
    }
    std::string in(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    if (n > 0) {
        std::replace(in.begin(), in.end(), '\n', '\r');
        lineBuf_ += in;
        if (logOn(16)) devLog(16, com() + " read: " + modemPrintable(fromCp1251(in)));
    } else if (!lineBuf_.empty()) {
        lineBuf_ += '\r';
    }
    const size_t sync = syncRunAt(lineBuf_);
    if (sync != std::string::npos) {
        // Lines the modem completed before the run are still its result codes: the first
        // block of a call often arrives in the same read as "CONNECT" and must not swallow it.
        const size_t lastCr = lineBuf_.rfind('\r', sync);
        lineBuf_.erase(lastCr == std::string::npos ? 0 : lastCr + 1);
        takeLines();
        if (!dataMode_) {
            lineBuf_.clear();
            const std::string m = "..[фрагмент блока]..";
            publish(m);
            devLog(10, com() + " от модема: " + m);
        }
    } else {
        takeLines();
    }
    // Command-mode text without line ends is noise; a modem line is never this long.
    if (lineBuf_.size() > 1024) lineBuf_.erase(0, lineBuf_.size() - 1024);
    if (!dataMode_ && lineBuf_.find(':') != std::string::npos) {
        const std::string part = modemPrintable(fromCp1251(lineBuf_));
        publish(part);
        devLog(12, com() + " от модема: " + part + " (неполная строка)");
    }
    return n;
}

void o_devMdm::takeLines() {
    size_t cr;
    while (!dataMode_ && (cr = lineBuf_.find('\r')) != std::string::npos) {
        const std::string line = lineBuf_.substr(0, cr);
        lineBuf_.erase(0, cr + 1);
        handleLine(line);
    }
    // What follows "CONNECT" is call data, not modem text.
    if (dataMode_) lineBuf_.clear();
}

void o_devMdm::handleLine(const std::string& raw) {
    const std::string text = fromCp1251(raw);
    if (trimBlanks(text).empty()) return;  // the empty halves of CR LF pairs
    lastMessage_ = modemPrintable(text);
    publish(lastMessage_);
    devLog(10, com() + " от модема: " + lastMessage_);
    const o_modemReply r = parseModemReply(text);
    switch (r.kind) {
    case o_modemReply::connect:
        dataMode_ = true;
        carrierLostText_ = false;
        setConnState(cst_connected);
        speed1_ = r.speed1;
        speed2_ = r.speed2;
        pacer_.setSpeed(speed1_ > 0 ? speed1_ : speed2_);
        if (speed1_ > 0) {
            devLog(8, com() + " соединение на скорости: " + std::to_string(speed1_) + "/" + std::to_string(speed2_));
            setSpeedLimit(speed2_ > 0 ? speed2_ : speed1_);
        }
        break;
    case o_modemReply::callerId: {
        size_t pos = 0;
        const int32_t number = leadingNumber(r.caller, pos);
        if (number > 0 && pos == r.caller.size())
            devLog(4, com() + " АОН: " + r.caller);
        else
            devLog(4, com() + " АОН? " + r.caller);
        break;
    }
    case o_modemReply::busy:
        setConnState(cst_busy);
        devLog(6, com() + ": занято");
        break;
    case o_modemReply::noDialTone:
        setConnState(cst_noDialTone);
        devLog(6, com() + ": нет гудка");
        break;
    case o_modemReply::noCarrier: setConnState(cst_noCarrier); break;
    case o_modemReply::error: setConnState(cst_error); break;
    case o_modemReply::ring:
        ring_ = true;
        lastRing_ = monoNow();
        break;
    case o_modemReply::ok:
        okReceived_ = true;
        lastOk_ = nowDateTime();
        break;
    case o_modemReply::none: break;
    }
}

bool o_devMdm::canWrite() {
    try {
        bool ok = connState() > cst_closing && port_.isOpen();
        // A block's write is complete once its bytes have left the port, not when the driver
        // took them: bytes parked in a driver (or a pseudo-terminal) buffer are all resent
        // after a damaged block, so on a noisy line only one block may be on its way.
        if (ok && writing_) {
            if (port_.writeCompleted() && port_.outputCount() == 0)
                writing_ = false;
            else
                ok = false;
        }
        // A port that takes data faster than the call carries it (a pseudo-terminal, a driver
        // buffer) still holds what it was given: the next block waits until the line has
        // nearly carried it, by the connect speed.
        if (ok && dataMode_ && !pacer_.mayWrite(tickCount())) ok = false;
        if (logOn(19))
            log(19, ok ? std::string("canWrite=Yes")
                       : "canWrite=No, OutputCount=" + std::to_string(port_.isOpen() ? port_.outputCount() : 0));
        return ok;
    } catch (const std::exception& e) {
        log(9, std::string("ошибка проверки статуса асинхронного обмена: ") + e.what());
        return false;
    }
}

bool o_devMdm::writeBlock(std::vector<uint8_t>&& block, int32_t size) {
    std::vector<uint8_t> owned = std::move(block);
    size = std::clamp<int32_t>(size, 0, static_cast<int32_t>(owned.size()));
    if (!dataMode_ && logSettings().level > 15)
        logLine("", com() + " write: " + modemPrintable(fromCp1251(std::string(owned.begin(), owned.begin() + size))), 1);
    std::string err;
    if (!port_.write(owned.data(), static_cast<size_t>(size), &err)) {
        devLog(11, com() + ": ошибка записи в порт: " + err);
        return false;
    }
    writing_ = true;
    if (dataMode_) pacer_.noteWritten(size, tickCount());
    return true;
}

int32_t o_devMdm::maxBlockSize(bool forPipe) {
    const int32_t size = reducedBlockSize(forPipe, 4100, 1024);
    const int32_t cap = pacer_.blockCap();
    return cap > 0 ? std::min(size, cap) : size;
}

void o_devMdm::onTxEmpty() {
    // Blocks follow one another as fast as the line takes them, not only at ticks.
    if (!closing() && isToSend()) {
        log(19, "onTxEmpty: isToSend");
        Write(true);
    } else {
        log(19, "onTxEmpty: nothing To Send");
    }
}

int32_t o_devMdm::ticSmall() {
    // The transmit-empty notice comes when the driver took the last byte, before the line
    // carried it; the next block follows here, between ticks, once the port has drained.
    if (connState() == cst_connected && !closing() && isToSend()) Write(true);
    return 0;
}

bool o_devMdm::carrierGone() { return port_.hungUp() || carrierLostText_; }

int32_t o_devMdm::tick() {
    pl_modemLines lines;
    const pl_linesResult r = port_.isOpen() ? port_.modemLines(lines) : pl_linesResult::failed;
    bool linesRead = false;
    if (r == pl_linesResult::ok) {
        cts_ = lines.cts;
        dsr_ = lines.dsr;
        ring_ = lines.ring;
        dcd_ = lines.dcd;
        noLines_ = !cts_ && !dsr_;
        linesRead = true;
    } else if (r == pl_linesResult::none) {
        cts_ = dsr_ = false;
        noLines_ = true;
        linesRead = true;
    }
    // Without modem lines carrier is what the modem said and whether the line is still there.
    if (linesRead && noLines_) dcd_ = !carrierGone();
    const bool ringOn = r == pl_linesResult::ok && lines.ring;
    if (ringOn) {
        lastRing_ = monoNow();
        return 0;
    }
    const uint8_t st = connState();
    if (st == cst_connected) {
        if (linesRead && dcd_) return o_blockDev2::tick();
        setConnState(cst_lostCarrier);
        devLog(6, com() + ": " + connStateWord(cst_lostCarrier));
        publish(connStateWord(cst_lostCarrier));
    } else if ((st == cst_free || st == cst_connecting || st == cst_ATD) && port_.isOpen() && port_.hungUp()) {
        // The modem went away under an open port (its device was replaced or unplugged): the
        // channel must close and open it again before anything else can work.
        setConnState(cst_noCarrier);
        devLog(6, com() + ": " + connStateWord(cst_noCarrier));
    }
    return 0;
}

void o_devMdm::hangUp(const std::string& reason) {
    o_blockDev2::hangUp(reason);
    setConnState(cst_closing);
    if (port_.isOpen()) {
        devLog(12, com() + ": waiting before closing COM...");
        for (int i = 0; i < 8; ++i) sleepMs(30);
        closePort();
        devLog(12, com() + ": closed");
    }
    speed1_ = speed2_ = 0;
    dataMode_ = false;
    setConnState(cst_closed);
}
