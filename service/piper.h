// The remote call dispatcher: lends the service's links to local programs. A program connects
// to the service pipe, registers as a handler under a name, places calls to programs at other
// sites, takes the calls that arrive for its name, asks about its calls and closes them. Each
// call is a pipe channel pair of a block engine joined to a data pipe of its own, through which
// the program exchanges its byte stream. The dispatcher finds or frees a link for an outgoing
// call, and may break a switched-line connection that only carries files to make room.
//
// On this platform the service pipe is one listening local socket; each accepted connection
// takes the first free one of the eight client slots (a ninth is told why it is refused and
// closed). Everything runs on the service's worker thread from tick() and from the engines'
// incoming-pipe event; no socket operation ever waits, and one slot's client can hold up only
// itself: a slot takes a bounded number of requests per tick, and stops reading requests while
// its client leaves too many replies unread.
//
// Registered engines are kept by address: whoever destroys an engine removes it first
// (removeDevice), as the service host and the link channels do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "piper_request.h"

class o_blockDev2;
class o_bChanPipe2;
class o_OverPipe;
class o_mdmList;
class o_trobList;
class o_trobPipeWait;
class pl_pollSet;

// The service pipe and the beginning of every data pipe's name.
inline constexpr const char* kPiperServicePipe = "pipe144_5403_serv";
inline constexpr const char* kPiperDataPipePrefix = "pipe144_5403_data_";
// What `siteCtl calls` reads: the handlers and their calls, rewritten when they change.
inline constexpr const char* kPiperCallsFile = "pipe144_5403_calls.txt";
inline constexpr int kPiperSlots = 8;

// The name of a call's data pipe: prefix + handler name + number + "_" + counter. Bytes a pipe
// name cannot hold ("/", control characters) become "_"; when the socket path in pipesDir would
// exceed the 107 bytes a socket address holds, the handler name and number are cut (on a
// character boundary) so that it fits. The "_" + counter at the end is never cut, and the
// counter is different for every data pipe of the process, so two data pipes never share a name.
std::string piperDataPipeName(const std::string& pipesDir, const std::string& handler, uint32_t number,
                              uint32_t counter);

struct o_piperSettings {
    std::string pipesDir;           // where the service pipe and the data pipes live
    bool breakFileForPipe = false;  // "break chFile for pipe": may end a file-only link
};

// One call of a handler (`o_pipeClientCh`), with its engine channel pair and data pipe.
class o_pipeClientCh {
public:
    virtual ~o_pipeClientCh() = default;
    int32_t chID = 0;  // handle of the local data pipe
    TDateTime moment = 0;
    uint8_t state = pcs_none;
    std::string text;
};

class o_pipeClientChServ : public o_pipeClientCh {
public:
    ~o_pipeClientChServ() override;
    // Working once the remote side took the pair, finished once a half of it has gone.
    void refreshState();
    std::shared_ptr<o_bChanPipe2> pair;
    std::string pipeName;
    std::shared_ptr<o_OverPipe> pipe;

    // An outgoing call placed on a link that was still being set up: a TCP device clears its
    // channels when the connection comes up, so the pair is opened again once it is connected.
    struct Reopen {
        o_blockDev2* dev = nullptr;
        std::string remoteName, handler;
        int32_t maxBlock = 0, priority = 0, value2 = 0, value1 = 0;
    };
    bool reopenPending = false;
    Reopen reopen;
};

class o_bPiper;

// One client slot.
class o_bPiperClientEl {
public:
    o_bPiperClientEl(o_bPiper& piper, int slot);
    ~o_bPiperClientEl();
    o_bPiperClientEl(const o_bPiperClientEl&) = delete;
    o_bPiperClientEl& operator=(const o_bPiperClientEl&) = delete;

    bool connected() const { return conn >= 0; }
    bool registered() const { return !name.empty(); }
    // Forgets the handler, its calls and its client (whose connection is closed).
    void reset(bool reconnect);
    const o_pipeClientChServ* findCall(int32_t chID) const;

    o_bPiper& piper;
    int slot = 0;
    int conn = -1;  // the client's connection: this slot's instance of the service pipe
    std::string name;
    std::vector<std::string> allowedFrom;  // sites that may call the handler; empty: any identified
    TDateTime lastRequest = 0;
    MonoTime waitingSince = 0;  // an incomplete request waits since then (0: none)
    std::vector<std::unique_ptr<o_pipeClientChServ>> calls;
    std::vector<std::unique_ptr<o_pipeClientChServ>> incoming;  // not yet taken
    int32_t maxBlock = 0;
    bool extraFlag = false;
    uint32_t extra = 0;  // bit 0: no resends over TCP, bit 1: no resends over COM

private:
    friend class o_bPiper;
    std::vector<uint8_t> in_;   // bytes of the next request read so far (at most 292)
    std::vector<uint8_t> out_;  // replies the client has not taken yet
    size_t outPos_ = 0;
    int pollToken_ = 0;
};

class o_bPiper {
public:
    // Creates the slots; the service pipe is created by the first tick. set may be null.
    o_bPiper(pl_pollSet* set, o_piperSettings settings);
    virtual ~o_bPiper();
    o_bPiper(const o_bPiper&) = delete;
    o_bPiper& operator=(const o_bPiper&) = delete;

    // ---- virtual operations, in slot order
    // Registers an engine and becomes its incoming-pipe handler.
    virtual bool addDevice(o_blockDev2* device, std::string& errorText);
    virtual bool removeDevice(o_blockDev2* device, std::string& errorText);
    virtual void clearDevices();
    // The engine to carry a call to `number`; nil with the reason, and deferred set when a link
    // is being freed for it.
    virtual o_blockDev2* deviceFor(const std::string& handler, uint32_t number, std::string& errorText,
                                   bool& deferred);
    virtual void withdrawWait(const std::string& handler, uint32_t number) {}

    // One pass: new clients, every slot's requests, duplicate handlers. An exception asks for
    // a restart.
    void tick(bool& restart);

    // The engines' incoming-pipe event: the remote side opens a pipe channel pair to a handler.
    bool incomingPipe(o_blockDev2* device, const std::string& name, int32_t& maxBlockSize,
                      std::string& errorText, const std::shared_ptr<o_bChanPipe2>& pair, int32_t value2,
                      int32_t value1);

    const o_bPiperClientEl& slot(int i) const { return *slots_[size_t(i)]; }
    const std::vector<o_blockDev2*>& devices() const { return devices_; }
    const o_piperSettings& settings() const { return settings_; }
    bool serving() const { return listen_ >= 0; }
    std::string servicePipePath() const;

    // Bounds on what one client can make the service hold.
    static constexpr int kMaxRequestsPerTick = 16;   // per slot
    static constexpr size_t kMaxUnreadReplies = 64;  // replies queued before reading stops
    static constexpr size_t kMaxCalls = 64;          // calls and waiting incoming calls per slot

protected:
    void log(int level, const std::string& text) const;
    o_pipeReq reply(uint8_t type, const o_pipeReq& to) const;

private:
    friend class o_bPiperClientEl;
    void ensureListener();
    void acceptClients();
    void refuseClient(int fd);
    void serveSlot(o_bPiperClientEl& s);
    // Reads what the client sent; false once it has gone.
    bool fillInput(o_bPiperClientEl& s);
    // Takes the next complete request out of the slot's input; false when none is due.
    bool nextRequest(o_bPiperClientEl& s, std::vector<uint8_t>& record);
    void handleRequest(o_bPiperClientEl& s, const o_pipeReq& req);
    void registerHandler(o_bPiperClientEl& s, const o_pipeReq& req, bool withExtras);
    void allowFrom(o_bPiperClientEl& s, const o_pipeReq& req);
    void unregisterHandler(o_bPiperClientEl& s);
    void outgoingCall(o_bPiperClientEl& s, const o_pipeReq& req);
    void closeCall(o_bPiperClientEl& s, const o_pipeReq& req);
    void callState(o_bPiperClientEl& s, const o_pipeReq& req);
    void takeIncoming(o_bPiperClientEl& s, const o_pipeReq& req);
    void send(o_bPiperClientEl& s, const o_pipeReq& rec);
    // Writes queued replies; false once the client has gone.
    bool flushOutput(o_bPiperClientEl& s);
    void checkDuplicates(int i);
    // Opens again the pairs of calls whose link cleared them while it connected.
    void reopenCalls(o_bPiperClientEl& s);
    // Ends the calls whose link went: waiting incoming calls are dropped, the others fail.
    void endLostCalls(o_bPiperClientEl& s);
    // The call failed: its program reads the end of its data pipe and may ask why.
    void failCall(o_pipeClientChServ& c, const std::string& text);
    void updatePoll(o_bPiperClientEl& s);
    void pipeReduction(bool on);
    void logRequest(const o_pipeReq& req);
    void writeCallsFile();

    pl_pollSet* set_ = nullptr;
    o_piperSettings settings_;
    std::vector<std::unique_ptr<o_bPiperClientEl>> slots_;
    std::vector<o_blockDev2*> devices_;
    int listen_ = -1;
    uint64_t listenDev_ = 0, listenIno_ = 0;
    int listenToken_ = 0;
    bool acceptReady_ = false;  // the listening socket was readable since the last accept
    bool listenTried_ = false;
    uint32_t listenRetry_ = 0;
    uint32_t pipeCounter_ = 0;
    // The folded request log.
    std::string foldHead_, foldLine_;
    MonoTime foldWritten_ = 0;
    int foldCount_ = 0;
    bool restartWanted_ = false;
    bool callsChanged_ = true;
    uint32_t callsWritten_ = 0;
    std::string lastCallsText_;
};

// The service's dispatcher: numbers name transport objects (number / 100 is the object's
// lclID2), and a call may make a free channel call the object, or free a switched line.
class o52_piper : public o_bPiper {
public:
    // channels: the channel set (which channel owns an engine); objects: the object list (it may
    // be set later); requests: the call request list of the delivery.
    o52_piper(pl_pollSet* set, o_mdmList& channels, o_trobList* const& objects, o_trobPipeWait& requests,
              o_piperSettings settings);
    o_blockDev2* deviceFor(const std::string& handler, uint32_t number, std::string& errorText,
                           bool& deferred) override;
    void withdrawWait(const std::string& handler, uint32_t number) override;

private:
    o_mdmList& channels_;
    o_trobList* const& objects_;
    o_trobPipeWait& requests_;
};
