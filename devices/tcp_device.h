// TCP devices: the block engine over one TCP connection, with batched output (the engine's own
// block buffers, queued and sent together in one call) and one receive buffer handed to the
// engine in one piece. Server devices serve accepted connections, client
// devices connect on demand; the socket module (tcp_module.h) owns the sockets and routes their
// events here.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "link/block_engine.h"
#include "platform/tcp.h"

class TDM_dTCP;

class o_devTCP : public o_blockDev2 {
  public:
    static constexpr int32_t kOutBufSize = 655360;  // 0xA0000: at most this many bytes queued
    static constexpr int32_t kReadyLimit = 589824;  // 0x90000: above this the device is not ready
    static constexpr int32_t kInBufSize = 98304;    // 0x18000
    static constexpr int32_t kProcessAt = 64000;    // input above this is handled at once
    static constexpr int32_t kFlushBlocks = 10;     // blocks appended before a send is forced
    static constexpr uint32_t kFlushMs = 4000;      // ... or time since the last send
    static constexpr int32_t kDefaultPort = 14511;
    static constexpr int32_t kHeadResendBlocks = 48;  // the engine's allowance for TCP devices
    // Streaming: at most this many own blocks unconfirmed by the remote side (block numbers
    // cycle through 100, so receipts stay unambiguous), and a remote side that named one of our
    // blocks within this many ms answers promptly (a paced one answers about once a second).
    static constexpr int32_t kStreamWindow = 48;
    static constexpr uint32_t kPromptAnswerMs = 200;

    // module: where the settings, the default port and the served addresses come from; null
    // for a device on its own (block count 6, port 14511, no host names).
    o_devTCP(void* owner, std::string inTempDir, std::string inputDir, int32_t maxBlock,
             std::string ident2, std::string ident1, std::string name, TDM_dTCP* module = nullptr);
    ~o_devTCP() override;

    bool hasInput() override;
    int32_t readInput() override;
    bool canWrite() override;
    bool writeBlock(std::vector<uint8_t>&& block, int32_t size) override;
    void flushOut() override;
    void hangUp(const std::string& reason) override;
    // Starts connecting the device's socket to "host[:port]"; with a TLS call set, through TLS
    // to the TLS port.
    bool connect(const std::string& address, std::string& errorText) override;
    // How the next connect goes: pin non-empty makes it a TLS call that takes only the key with
    // this fingerprint, at port (0: the address's port + 1). Empty pin: a call in clear.
    void setTlsCall(std::string pin, int port) {
        tlsPin_ = std::move(pin);
        tlsPort_ = port;
    }
    // Whether the connection runs inside TLS, and the peer key's fingerprint.
    bool encrypted() const { return sock_ && sock_->encrypted() && sock_->active(); }
    std::string peerFingerprint() const { return sock_ ? sock_->peerFingerprint() : std::string(); }

    // Splits "host", "host:port" (blanks, tabs, "," and ";" around the port are allowed) and
    // "[ipv6]:port". The host may hold Latin letters, digits, "-" and "."; a missing or bad
    // port gives defaultPort.
    static bool parseAddress(const std::string& address, int defaultPort, std::string& host,
                             int& port, std::string& errorText);

    // ---- socket events (routed here by the module)
    void TCPReceive();
    void onConnected();
    void onDisconnected();
    void onSocketError(int kind, int& code);
    // The socket can take more: sends what an earlier send left over.
    void onWritable();
    void closeSocket(bool force, const std::string& reason);
    // Sends the queued blocks; false when nothing could go (no connection, send under way).
    bool sendBuffer();

    // ---- streaming (opt-in): blocks go out whenever the socket takes them, within the window
    // The module's site-wide setting unless set for this connection (cleared at hang-up).
    bool streaming() const;
    void setStreaming(bool on) { streamingSet_ = on ? 1 : 0; }
    // Answers what the remote side waits for, then sends data blocks while the socket takes them
    // at once and the window has room. Nothing when not streaming.
    void pumpStream();
    // Paced: what came is taken at once and an answer the remote side waits for (an acceptance,
    // an end receipt, the head of the next stream) goes straight back; data blocks wait for the
    // TCP step. Nothing when streaming (pumpStream does more). Runs in the channel's small step,
    // right after the loop's wait that brought the input.
    void answerNow();
    int32_t ticSmall() override {
        answerNow();
        return 0;
    }
    // Whether the step's extra passes may ask for another block: always when paced; when
    // streaming, while the window has room or the remote side does not answer promptly (then
    // the paced allowance holds, so a paced remote side is served at least as fast as in the
    // paced mode).
    bool passAllowed();

    // The connection this device talks through. Server devices get theirs at creation, client
    // devices share the module's client socket.
    void setSocket(std::shared_ptr<pl_tcpConn> sock) { sock_ = std::move(sock); }
    pl_tcpConn* socket() const { return sock_.get(); }
    bool socketConnected() const { return sock_ && sock_->connected(); }

    const std::string& peerText() const { return peerText_; }
    bool serverSide() const { return serverSide_; }
    void setServerSide(bool on) { serverSide_ = on; }
    bool ready() const { return ready_; }
    int32_t outCount() const { return outCount_; }
    int32_t inCount() const { return inCount_; }
    int32_t blocksSinceSend() const { return blocksSinceSend_; }
    uint32_t lastReceivedTick() const { return lastReceived_; }
    // When (monotonic) bytes last went to the engine (0: never); the link channel's answer
    // time-out. When the last connection closed, for the pause between connections.
    MonoTime lastDataTime() const { return lastData_; }
    MonoTime lastDisconnect() const { return lastDisconnect_; }
    // The text of the last connection error (shown as the link's last completion).
    const std::string& lastErrorText() const { return lastError_; }
    TDM_dTCP* module() const { return module_; }
    // The module forgets its devices when it goes (null: the defaults above).
    void setModule(TDM_dTCP* module) { module_ = module; }
    // The text of a socket error number (errno or look-up code).
    static std::string errorText(int code);

  protected:
    int32_t blockCount() const;
    int defaultPort() const;

    TDM_dTCP* module_ = nullptr;

  private:
    bool ready_ = true;
    std::string peerText_;
    // Blocks written and not yet taken by the socket, oldest first; the socket has taken
    // outSent_ bytes of the first. What it did not take goes first next time.
    struct OutBlock {
        std::vector<uint8_t> buffer;
        int32_t size = 0;
    };
    std::deque<OutBlock> out_;
    int32_t outSent_ = 0;
    int32_t outCount_ = 0;  // bytes queued and not yet taken
    // Drops the first bytes taken by the socket from the queue; sent blocks go back to the engine.
    void consumeOut(int32_t taken);
    // Empties the queue (the connection that was to carry it is gone).
    void dropOut();
    std::vector<uint8_t> in_;
    int32_t inCount_ = 0;
    int32_t inCountSeen_ = 0;  // what hasInput tests
    bool closingSocket_ = false;
    bool sending_ = false;
    int32_t blocksSinceSend_ = 0;
    uint32_t lastSend_ = 0;
    std::shared_ptr<pl_tcpConn> sock_;
    MonoTime lastDisconnect_ = 0;
    uint32_t lastReceived_ = 0;
    MonoTime lastData_ = 0;
    bool serverSide_ = false;
    std::string lastError_;
    int8_t streamingSet_ = -1;  // -1: the module's setting
    std::string tlsPin_;
    int tlsPort_ = 0;
    bool pumping_ = false;
};

// A client device: it belongs to one of the module's client sockets and refuses addresses that
// a server device already serves.
class o_devTCPClientCustom : public o_devTCP {
  public:
    o_devTCPClientCustom(void* owner, std::string inTempDir, std::string inputDir, int32_t maxBlock,
                         std::string ident2, std::string ident1, std::string name, TDM_dTCP* module,
                         int clientIndex);
    bool connect(const std::string& address, std::string& errorText) override;
    // Index of the client socket ("ClientSocket" index + 1).
    int clientIndex() const { return clientIndex_; }

  private:
    int clientIndex_ = 0;
};

class o_devTCPClient : public o_devTCPClientCustom {
  public:
    using o_devTCPClientCustom::o_devTCPClientCustom;
};
