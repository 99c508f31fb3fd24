// Serial ports over termios: open with line settings, non-blocking reads, writes that complete
// in the background (the rest is pushed out as the port takes it), input and output counts,
// modem status lines and DTR, and the received-data and transmit-empty notifications through
// the worker thread's poll set. A pseudo-terminal has no modem lines; the port says so
// explicitly, and reports the other end closing as a hang-up, so that devices on pty pairs
// behave like devices on a real line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class pl_pollSet;
struct termios;

// Line settings. The numeric codes of parity and stop bits are those of the 28-byte port
// settings record the devices keep, so the record maps onto this field by field.
struct pl_comSettings {
    int32_t baud = 115200;
    uint8_t dataBits = 8;       // 5..8
    uint8_t parity = 0;         // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 0;       // 0 one, 1 one and a half (taken as two), 2 two
    bool parityCheck = false;   // check parity of received bytes (bad bytes are dropped)
    bool ctsFlow = false;       // output waits for CTS (with RTS handshake: CRTSCTS)
    bool dsrFlow = false;       // output waits for DSR: no termios form; kept and reported only
    bool xonXoffOut = false, xonXoffIn = false;
    uint8_t xonChar = 0x11, xoffChar = 0x13;
    bool dtrOn = true;          // DTR raised while the port is open
    // Let the driver hang the port up when DCD drops (CLOCAL off; ports with modem lines only).
    // Off by default: the modem devices judge carrier from DCD and the result codes themselves.
    bool carrierHangUp = false;
};

// Builds settings from the 28-byte record (little-endian: DCBlength, BaudRate, flag bits,
// wReserved, XonLim, XoffLim, ByteSize, Parity, StopBits, XonChar, XoffChar, ErrorChar,
// EofChar, EvtChar, wReserved1). False with a text for a record that is too short or whose
// values are out of range.
bool comSettingsFromRecord(const uint8_t* record, size_t size, pl_comSettings& out,
                           std::string& errorText);
// The 28-byte record of settings (the inverse of the above for the fields it keeps).
std::vector<uint8_t> comSettingsRecord(const pl_comSettings& s);

// The termios form of the settings, on top of what t holds (cfmakeraw, rate, frame, flow
// control, CLOCAL unless carrierHangUp and the port has modem lines, HUPCL, VMIN 1). False with a
// text for settings that cannot be expressed (a rate without a termios constant, codes out of
// range). A pseudo-terminal keeps only part of this: its driver forces 8 bits and no parity.
bool comSettingsToTermios(const pl_comSettings& s, bool hasModemLines, termios& t,
                          std::string& errorText);

struct pl_modemLines {
    bool cts = false, dsr = false, ring = false, dcd = false;
};
enum class pl_linesResult {
    ok,      // lines read
    none,    // the device has no modem lines (a pseudo-terminal): judge carrier otherwise
    failed,  // reading them failed (port closed, device gone)
};

class pl_comPort {
public:
    pl_comPort() = default;
    ~pl_comPort();  // closes
    pl_comPort(const pl_comPort&) = delete;
    pl_comPort& operator=(const pl_comPort&) = delete;

    // Opens the device path non-blocking, exclusive (TIOCEXCL), raw, with the settings. An open
    // port is closed first. False with the system's text (and the path) on failure.
    bool open(const std::string& devicePath, const pl_comSettings& settings,
              std::string& errorText);
    bool applySettings(const pl_comSettings& settings, std::string& errorText);
    // Drops DTR (and with it a modem's call) and closes; pending output is discarded.
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const pl_comSettings& settings() const { return settings_; }
    // Forgets a recorded error state (the hang-up flag stays: it belongs to the line).
    void clearErrors();

    // Bytes waiting to be read.
    int32_t inputCount();
    // Reads up to cap bytes without waiting; 0 when nothing is waiting, -1 when the port is
    // closed or failed (errorText says why). A hang-up seen here sets hungUp().
    int32_t read(uint8_t* buf, int32_t cap, std::string* errorText = nullptr);

    // Starts writing n bytes: what the port takes now goes at once, the rest is kept and pushed
    // out as the port takes it (from the poll set, or by writeCompleted()). False, taking
    // nothing, while an earlier write is still incomplete or the port is closed or failed.
    bool write(const uint8_t* data, size_t n, std::string* errorText = nullptr);
    // Pushes pending output on and tells whether the last write has been handed over entirely.
    bool writeCompleted();
    // Bytes not yet on the wire: those still held here plus the driver's output queue.
    int32_t outputCount();
    // Waits until everything written has left the port, at most timeoutMs; true when it did.
    bool drain(int timeoutMs);

    // The modem status lines. none for a device without them (a pseudo-terminal).
    pl_linesResult modemLines(pl_modemLines& out);
    bool hasModemLines() const { return hasLines_; }
    // False when the device has no modem lines (nothing was changed) or the call failed.
    bool setDTR(bool on);
    // The other end has gone: the line hung up (a modem dropped carrier and the driver reported
    // it, or the other side of a pseudo-terminal closed). Cleared by open().
    bool hungUp() const { return hungUp_; }

    // Notifications through the worker thread's poll set (both optional): onRxChar when bytes
    // are waiting (and on a hang-up, so the reader sees it), onTxEmpty when a write's last byte
    // has been handed to the driver. attach again to replace; detach before the set goes away.
    void attach(pl_pollSet& set, std::function<void()> onRxChar, std::function<void()> onTxEmpty);
    void detach();

private:
    void pump();
    void updatePollEvents();
    short wantedEvents() const;
    void registerWithSet();
    void unregisterFromSet();
    void onPoll(short revents);

    int fd_ = -1;
    std::string path_;
    pl_comSettings settings_;
    bool hasLines_ = false;
    bool isPty_ = false;
    bool hungUp_ = false;
    bool failed_ = false;
    bool txEmptyDue_ = false;  // a write finished; onTxEmpty is told on the next poll
    std::vector<uint8_t> pending_;
    size_t pendingPos_ = 0;
    pl_pollSet* set_ = nullptr;
    int token_ = 0;
    std::function<void()> onRx_, onTxEmpty_;
};
