// The TCP socket module: the client sockets with their client devices, the listening server with
// one server device per accepted connection, the limit of connections with one remote address,
// and the TCP step that ticks the devices and pushes their output out.
//
// TLS (tls_settings.h): a site with a key listens for TLS on its own port too (and only there
// with "plain=no"); an accepted TLS connection gets its server device only once the handshake
// proved a pinned key. Handshakes under way are bounded in number (the unidentified limit) and
// in time (kHandshakeMs), so that peers that stall them hold no slot for long.
//
// Several sites may sit behind one address (a NAT): connections with one address are served
// in both roles together up to "TCPConnectionsPerAddress" of section "common" (8 by default,
// 1..64), a bound against floods; two links of the same site are told apart by its card.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tcp_device.h"
#include "tls_settings.h"
#include "platform/poll_set.h"
#include "platform/tcp.h"

class TDM_dTCP {
  public:
    using OnServerDevice = std::function<void(const std::shared_ptr<o_devTCP>& device)>;

    static constexpr int32_t kDefaultBlockCount = 6, kMaxBlockCount = 9;
    static constexpr int32_t kDefaultInterval = 2, kMaxInterval = 100;
    static constexpr uint32_t kStepUnitMs = 12;    // the step interval counts in these
    static constexpr uint32_t kDupCheckMs = 1000;  // duplicate check at most this often
    static constexpr uint32_t kIdlePollMs = 4000;  // a quiet client is read anyway
    // Out of descriptors: the listener rests this long before it accepts again.
    static constexpr uint32_t kAcceptPauseMs = 1000;
    static constexpr int32_t kDefaultPerAddress = 8, kMaxPerAddress = 64;
    static constexpr uint32_t kHandshakeMs = 20000;  // a TLS handshake ends within this
    static constexpr int kDefaultHandshakes = 16;    // ... and so many may run at once

    // The sockets register with set; the module opens nothing before startTCP. clientCount
    // client sockets "ClientSocket1".. are made (more appear as addClientDevice asks for them).
    explicit TDM_dTCP(pl_pollSet& set, int clientCount = 1);
    ~TDM_dTCP();
    TDM_dTCP(const TDM_dTCP&) = delete;
    TDM_dTCP& operator=(const TDM_dTCP&) = delete;

    // Reads "tcpblockCount", "tcpinterval" and "useHostNames" of section "common" of the
    // program's ini file; logs the operating system, keeps the prototype values for server
    // devices, creates the first client device and listens on the port (0: a free port, see
    // serverPort). False with an error text when the server cannot listen; the client device
    // exists either way.
    bool startTCP(void* owner, const std::string& clientName, const std::string& ident1,
                  OnServerDevice onServerDeviceGone, OnServerDevice onServerDevice, int port,
                  const std::string& namePrefix, const std::string& inTempDir,
                  const std::string& inputDir, int32_t maxBlock, std::string& errorText);
    // The client device of client socket index + 1, made with the stored prototype values.
    std::shared_ptr<o_devTCPClient> addClientDevice(int index, void* owner,
                                                    const std::string& name);
    void clearClientDevices();

    void setBlockCount(int32_t n);
    void setInterval(int32_t n);
    int32_t tcpblockCount() const { return blockCount_; }
    int32_t tcpinterval() const { return interval_; }
    bool useHostNames() const { return useHostNames_; }
    // Streaming for the whole site ("tcpStreaming" of section "common", off by default), and
    // for one remote transport object (its name as a key of section "tcpStreaming", read once
    // at start; the site-wide value when it has none).
    bool streaming() const { return streaming_; }
    void setStreaming(bool on) { streaming_ = on; }
    bool streamingFor(const std::string& objectName) const;
    // The streaming devices' channel news (see o_blockDev2::channelNews) and the connections
    // made by any device, summed: when it changes, the link channels have something to act on
    // before their next full step (a new connection: identification).
    uint64_t stepNews() const;
    // A device of this module was connected.
    void noteConnected() { ++connects_; }
    void setUseHostNames(bool on) { useHostNames_ = on; }
    // The port a client connects to when its address names none (the host sets 14459).
    int defaultPort() const { return defaultPort_; }
    void setDefaultPort(int port) { defaultPort_ = port; }

    // At most limit accepted connections whose peer is not identified yet (identified says
    // which are): a new connection beyond that ends the oldest unidentified one, so that idle
    // connections cannot keep a real site out. Without identified no connection is counted.
    void setUnidentifiedLimit(int limit, std::function<bool(const o_devTCP&)> identified);

    // The TCP step.
    void Timer1Timer();
    // More than tcpinterval x 12 ms since the last step (or the tick counter wrapped).
    bool stepDue() const;
    // Milliseconds until the step is due (0: due now), so that a loop can wait exactly that long.
    uint32_t msUntilStep() const;
    // Runs the step when it is due; true when it ran.
    bool stepIfDue();
    // Set when an exception escaped the step; the host restarts the module.
    bool restartWanted() const { return restart_; }

    // Where the module's lines go (empty: the main log, as the engines).
    void setLogFile(const std::string& file) { logFile_ = file; }
    const std::string& logFile() const { return logFile_; }

    int serverPort() const { return server_.port(); }
    bool listening() const { return server_.active(); }

    // ---- TLS
    bool tlsEnabled() const { return tls_.enabled(); }
    const std::shared_ptr<pl_tlsContext>& tlsContext() const { return tls_.context; }
    int tlsServerPort() const { return tlsServer_.port(); }
    bool tlsListening() const { return tlsServer_.active(); }
    // The key pinned for the object (pins re-read when linkSvc.ini changed), empty when none.
    std::string tlsPinOf(const std::string& objectName);
    // The object's own TLS port setting, 0 when it has none (its port + 1 is then taken).
    int tlsPortOf(const std::string& objectName);
    // Reads the site's key files again (on the service's reconfiguration): a new key serves every
    // later connection, a first key opens the TLS port. Unreadable or missing files leave the
    // key in use, with a log line.
    void reloadTlsIdentity();
    size_t handshakesUnderWay() const { return handshakes_.size(); }
    int clientCount() const { return static_cast<int>(clients_.size()); }
    std::shared_ptr<o_devTCPClient> clientDevice(int index) const;
    std::shared_ptr<pl_tcpConn> clientSocket(int index) const;
    static std::string clientSocketName(int index) {
        return "ClientSocket" + std::to_string(index + 1);
    }
    const std::vector<std::shared_ptr<o_devTCP>>& serverDevices() const { return servers_; }

    // The server device that serves this address (IP text), or null.
    o_devTCP* findDevByRemoteIP(const std::string& address) const;
    // A connected client device talking to this address, or null.
    o_devTCP* clientDevTalkingTo(const std::string& address) const;
    // Open connections with this address, served or called (a client counts from its call on).
    int connectionsWith(const std::string& address) const;
    int32_t perAddress() const { return perAddress_; }
    // A connected device other than except whose link identified this site (remoteSiteId), or null.
    o_devTCP* deviceLinkedTo(uint32_t siteId, const o_blockDev2* except) const;
    // "Версия Windows: " and the system's description (uname).
    static std::string osVersionLine();

  private:
    struct ClientSlot {
        std::shared_ptr<pl_tcpConn> sock;
        std::shared_ptr<o_devTCPClient> dev;
    };
    void log(std::string_view text, int level) const;
    ClientSlot& slot(int index);
    void bindClientSocket(int index);
    void bindServerConnection(const std::shared_ptr<pl_tcpConn>& conn);
    o_devTCP* serverDevOf(const pl_tcpConn* conn) const;
    void ServerSocket1ClientConnect(const std::shared_ptr<pl_tcpConn>& conn);
    void ServerSocket1ClientDisconnect(pl_tcpConn* conn);
    void ServerSocket1ClientRead(pl_tcpConn* conn);
    void ServerSocket1ClientError(pl_tcpConn* conn, int kind, int& code);
    void tickDevices();
    void writePasses();
    void readStreamingObjects();
    void writeOut();
    void doCheckAdrDup(std::string& stepName);
    void makeRoomForUnidentified();
    void resumeAcceptIfDue();
    void startTls(int plainPort);
    void openTlsServer();
    void refreshTlsPins();
    void TlsClientConnect(const std::shared_ptr<pl_tcpConn>& conn);
    std::shared_ptr<pl_tcpConn> takeHandshake(const pl_tcpConn* conn);
    void handshakeDone(pl_tcpConn* conn);
    void handshakeFailed(pl_tcpConn* conn);
    void expireHandshakes();

    pl_pollSet& set_;
    std::vector<ClientSlot> clients_;
    pl_tcpServer server_;
    std::vector<std::shared_ptr<o_devTCP>> servers_;
    o_tlsSettings tls_;
    pl_tcpServer tlsServer_;
    struct Handshake {
        std::shared_ptr<pl_tcpConn> conn;
        uint32_t since = 0;
    };
    std::vector<Handshake> handshakes_;  // oldest first
    int64_t iniSeenNs_ = -1;             // linkSvc.ini's modification time at the last pin read
    int32_t interval_ = kDefaultInterval;
    int32_t blockCount_ = kDefaultBlockCount;
    bool useHostNames_ = false;
    uint64_t connects_ = 0;
    int32_t perAddress_ = kDefaultPerAddress;
    bool streaming_ = false;
    std::map<std::string, bool> streamingByObject_;  // lower-cased names
    int defaultPort_ = o_devTCP::kDefaultPort;

    // prototype values for server devices
    void* owner_ = nullptr;
    std::string namePrefix_, ident1_, portText_, inTempDir_, inputDir_;
    int32_t maxBlock_ = 0;
    OnServerDevice onServerDevice_, onServerDeviceGone_;

    bool connecting_ = false;
    uint32_t connectTick_ = 0;
    uint32_t lastDupCheck_ = 0;
    bool dupChecked_ = false;
    uint64_t lastStepUs_ = 0;
    bool stepped_ = false;
    bool restart_ = false;
    std::string logFile_;
    int unidentifiedLimit_ = 0;
    std::function<bool(const o_devTCP&)> identified_;
    uint32_t acceptPausedAt_ = 0;
};
