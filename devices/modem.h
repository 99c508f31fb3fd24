// The switched-line modem device: a block engine that drives a Hayes-compatible modem with AT
// commands (open, dial, answer, result codes, caller number, carrier) and then carries blocks
// over the modem connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time.h"
#include "devices/direct_line.h"
#include "devices/line_pacer.h"
#include "link/block_engine.h"
#include "platform/com_port.h"

class pl_pollSet;

// The modem message log: every new modem message of every modem device goes there. Until set,
// "modem.log" of the program folder; an empty path switches it off.
void setModemMessageLog(const std::string& path);
void resetModemMessageLog();
std::string modemMessageLog();

// What one modem line says, decoded. The line is the text between two carriage returns.
struct o_modemReply {
    enum Kind {
        none,       // nothing the device acts on
        connect,    // "CONNECT" [speed [/ speed]]
        callerId,   // "CALLER'S NUMBER:" ...
        busy,
        noDialTone, // "NO DIALTONE" or "NO DIAL TONE"
        noCarrier,
        error,
        ring,
        ok,
    };
    Kind kind = none;
    int32_t speed1 = 0, speed2 = 0;  // connect: line speeds in bit/s (0 when not given)
    std::string caller;              // callerId: the text after the colon, trimmed
};
o_modemReply parseModemReply(std::string_view line);
// The digits a modem is given to dial: blanks, dashes and Cyrillic letters (bytes from 0xC0
// of the code page, in any encoding of them) are dropped.
std::string cleanDialNumber(std::string_view number);
// Bytes below 0x20 shown as "_" (the modem's own text, as read, for the log).
std::string modemPrintable(std::string_view bytes);

class o_devMdm : public o_devComPort {
public:
    static constexpr int32_t kMaxBlock = 8192;
    static constexpr size_t kSettingsSize = 28;
    // The port settings record of kinds 1 (115200 bit/s) and 2 (57600 bit/s).
    static std::vector<uint8_t> builtInSettings(int kind);

    // The port registers with `set`; owner is the link channel.
    o_devMdm(pl_pollSet& set, std::string inTempDir, std::string inputDir, std::string initString,
             bool toneDial, std::string ident2, std::string ident1, std::string name,
             void* owner = nullptr);
    ~o_devMdm() override;

    // A positive port number replaces the stored one. Kind 0 copies up to 28 bytes of
    // `settings` over the port settings record, kinds 1 and 2 take a built-in record, any other
    // kind keeps the record. Then fopenCom.
    bool openPort(int32_t port, int kind, const std::vector<uint8_t>& settings,
                  std::string& errorText);
    // Opens the port and checks that the modem answers "OK" to "AT" and the init string. This
    // waits on the calling thread (at most about a second) while it reads the answers.
    bool fopenCom(std::string& errorText);
    bool dial(const std::string& number, std::string& errorText);
    bool answer(std::string& errorText);
    // A modem on a dedicated line: "ATD" without a number.
    bool originate(std::string& errorText);

    bool hasInput() override;
    int32_t readInput() override;
    bool canWrite() override;
    bool writeBlock(std::vector<uint8_t>&& block, int32_t size) override;
    int32_t maxBlockSize(bool forPipe) override;
    int32_t tick() override;
    // Between ticks: the next data block as soon as the port has carried the last one.
    int32_t ticSmall() override;
    void hangUp(const std::string& reason) override;
    // Dials `address` unless a call is already being made or up.
    bool connect(const std::string& address, std::string& errorText) override;

    // ---- what the link channel reads (besides the port's)
    bool dataMode() const { return dataMode_; }
    // The port has no modem lines (neither CTS nor DSR on, or a pseudo-terminal).
    bool noModemLines() const { return noLines_; }
    int32_t speed1() const { return speed1_; }
    int32_t speed2() const { return speed2_; }
    // Monotonic: a ring is answered only within seconds of it.
    MonoTime lastRingTime() const { return lastRing_; }
    TDateTime lastOkTime() const { return lastOk_; }
    bool okReceived() const { return okReceived_; }
    const std::string& lastModemMessage() const { return lastMessage_; }
    const std::string& lastPublished() const { return lastPublished_; }
    const std::vector<uint8_t>& settingsRecord() const { return settings_; }
    const std::string& initString() const { return initString_; }
    void setInitString(const std::string& s) { initString_ = s; }
    bool toneDial() const { return toneDial_; }
    void setToneDial(bool on) { toneDial_ = on; }

private:
    std::string com() const;  // "COM" + port number, the prefix of the device's log lines
    void devLog(int level, const std::string& text) const;
    void publish(const std::string& message);
    // Sends a command line; false when the port did not take it.
    bool command(const std::string& text);
    // Waits for "OK" in 16 steps of 30 ms, reading the input at every step.
    bool waitOk(const std::string& caller);
    void closePort();
    bool ensureOpen(std::string& errorText);
    void takeLines();
    void handleLine(const std::string& line);
    void onTxEmpty();
    bool carrierGone();

    bool dataMode_ = false;
    std::string lineBuf_;  // modem output in command mode, as received (cp1251 bytes)
    std::string lastMessage_;
    int32_t speed1_ = 0, speed2_ = 0;
    std::vector<uint8_t> settings_;
    bool writing_ = false;  // an asynchronous write is outstanding
    LinePacer pacer_;       // our blocks may run only a little ahead of the call's speed
    MonoTime lastRing_ = 0;
    bool noLines_ = false;
    std::string lastPublished_;
    bool toneDial_ = true;
    TDateTime lastOk_ = 0;
    bool okReceived_ = false;
    std::string initString_;
    // The modem said "NO CARRIER" at the end of data: on a port without modem lines that is
    // all there is to tell that the call ended.
    bool carrierLostText_ = false;
};
