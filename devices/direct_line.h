// The direct serial line device: a block engine on a cable to another site's serial port. Both
// ends recognise each other by a short handshake of fill bytes before blocks flow.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/block_engine.h"
#include "platform/com_port.h"

class pl_pollSet;

// The line speed the device reports for a baud rate: the rates of the serial port's table
// (150 .. 256000), 0 for any other.
int32_t lineSpeedOfBaud(int32_t baud);

// What the two serial devices (the direct line here, the modem of modem.h) share: the port,
// its number and modem lines, and the way its input reaches the engine.
class o_devComPort : public o_blockDev2 {
public:
    // ---- what the link channel reads
    int32_t portNo() const { return portNumber_; }
    bool cts() const { return cts_; }
    bool dsr() const { return dsr_; }
    bool ring() const { return ring_; }
    bool dcd() const { return dcd_; }
    // Why the last open (or modem command) failed.
    const std::string& lastError() const { return lastError_; }
    // When (monotonic) bytes last came from the port (0: never); the link channel's answer
    // time-out.
    MonoTime lastDataTime() const { return lastData_; }

protected:
    // The port registers with `set`; owner is the link channel.
    o_devComPort(pl_pollSet& set, int32_t port, void* owner, std::string inTempDir, std::string inputDir,
                 int32_t maxBlock, std::string ident2, std::string ident1, std::string name);

    // An open port is used as it is, unless it is being closed ("порт закрывается").
    bool reuseOpenPort(std::string& errorText) const;
    // The poll set hands the port's input to procRead(caller) while the device is open, and
    // calls onTxEmpty (when given) once the port has sent all it was given.
    void attachPort(const std::string& caller, std::function<void()> onTxEmpty);
    // Reads up to cap waiting bytes into the input buffer, grown as needed, and sets buf to it.
    // The port's count (-1 when the line hung up).
    int32_t readPort(int32_t cap, uint8_t*& buf);

    pl_pollSet& set_;
    pl_comPort port_;
    int32_t portNumber_ = 1;
    bool cts_ = false, dsr_ = false, ring_ = false, dcd_ = false;
    std::string lastError_;
    MonoTime lastData_ = 0;
};

class o_devCom : public o_devComPort {
public:
    static constexpr uint8_t kFill = 0xF1;
    static constexpr int kFillCount = 16;   // fill bytes of a greeting or a confirmation
    static constexpr int kAnswerRun = 4;    // fill bytes in a row that count as an answer

    // The engine is named "COM" + port; the port registers with `set`; owner is the link channel.
    o_devCom(pl_pollSet& set, std::string inTempDir, std::string inputDir, int32_t maxBlock, int32_t port,
             std::string ident2, std::string ident1, void* owner = nullptr);
    ~o_devCom() override;

    bool openPort(std::string& errorText);
    // Opens the port if needed and starts the handshake (fill bytes every tick until answered).
    bool connect(const std::string& address, std::string& errorText) override;

    bool hasInput() override;
    int32_t readInput() override;
    bool canWrite() override;
    bool writeBlock(std::vector<uint8_t>&& block, int32_t size) override;
    int32_t maxBlockSize(bool forPipe) override;
    int32_t tick() override;
    void hangUp(const std::string& reason) override;

    // ---- what the link channel reads (besides the port's)
    int32_t lineSpeed() const { return lineSpeed_; }
    bool answered() const { return answered_; }

private:
    void journal(int level, const std::string& text) const;
    // Writes a run of fill bytes; the count the port took (0 while an earlier write is pending).
    int writeFill();
    void handshake(const uint8_t* data, int32_t n);
    void closePort();

    bool answered_ = false;
    std::string hsBuf_;      // bytes read before the other end answered
    bool writing_ = false;   // an asynchronous write is outstanding
    int32_t lineSpeed_ = 0;
    uint32_t lastReadTick_ = 0;
};
