// The link channel: the service's connection logic for one physical link. It owns the link's
// device (which is also its block engine), decides when to open, call, answer, hold and hang up,
// identifies the remote site by business cards before any file moves, takes the operator's
// commands and publishes the channel's status. The kinds of line are the subclasses of
// modem_channels.h and tcp_channel.h; identification lives in identification.cpp, the operator
// commands in operator_commands.cpp.
//
// Everything here runs on the service's worker thread: device events (send done, hang-up,
// receive done) arrive from the engine on that thread, and a receive-done event is only noted
// and served at the channel's next small or full tick, outside the engine's own work. The small
// tick also acts on the engine's news (actOnNews), so that answers and the next file do not
// wait for the full tick.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "link/block_engine.h"
#include "link_services.h"
#include "link_settings.h"
#include "model/channel_status.h"
#include "model/transport_objects.h"

class TDM_dTCP;
class pl_pollSet;

// Channel types (the channel record's kind; TCP channels get 3).
enum : uint8_t { chSwitched = 0, chDedicatedAT = 1, chDirectCOM = 2, chTCP = 3 };
// Operating modes.
enum : uint8_t { cmOff = 0, cmReceive = 1, cmOutgoing = 2, cmOn = 3, cmSchedule = 5 };

// What every channel of one service shares.
struct o_linkContext {
    o_trobList* trobList = nullptr;  // the object list, the own object taken out
    o_TrobLocal* own = nullptr;      // the own object (its card)
    o_linkSettings settings;
    o_linkServices* services = nullptr;  // null: the defaults
    TDM_dTCP* tcp = nullptr;             // the TCP module (interval, block count)
    pl_pollSet* pollSet = nullptr;       // where serial ports register
    std::string inputDir, inputTempDir;  // empty: the data tree's
    // Uniform 0..n-1 (dedicated-line attempts); null: a generator of the process.
    std::function<int(int)> random;
};

// Where an identification stands. The phase is kept together with the fields that files and
// peers see (peerName, confirmCount); the log shows every change by name.
enum class IdentPhase : uint8_t {
    off,        // no connection being identified
    cardOut,    // our card is out, the peer's name is not known yet
    peerKnown,  // the peer's card was taken, nothing confirmed yet
    confirmed,  // a confirmation went out or came in: identification is complete
    stopping,   // identification failed; the next tick ends the connection (stopReason)
};
const char* identPhaseName(IdentPhase phase);

// The growing retry delay: below 10 add 1, below 60 add 10, below the maximum add 60, else the
// maximum.
int32_t growRetryDelay(int32_t delay, int32_t maximum);

class o_mdmAny {
public:
    o_mdmAny(int32_t chNo, o_linkContext& context, uint8_t chType);
    virtual ~o_mdmAny();
    o_mdmAny(const o_mdmAny&) = delete;
    o_mdmAny& operator=(const o_mdmAny&) = delete;

    // ---- what the service host calls
    // One full tick: the device's result 0, 1 or 2 (2: the channel leaves the set).
    int tick(bool& restartWanted);
    void tickSmall();
    bool call(int index);
    bool callByID(int32_t id);

    // ---- virtual operations, in slot order
    virtual void tmCheck() {}
    virtual void startIdent();
    virtual bool sendNext();
    virtual void release(bool recreate);
    virtual bool takeCard(const std::string& file);
    virtual uint8_t effectiveMode();
    virtual bool statusRecord(o_chStatRec& record, std::vector<o_chStat>& rows);
    virtual bool openDevice() = 0;
    virtual bool answerRing() { return false; }
    virtual std::string connectProgress() { return {}; }
    virtual std::string addressOf(o_TrobLocal& object) = 0;
    virtual std::string addressWord(bool longForm) = 0;

    // ---- identification (identification.cpp)
    void identStep();
    // A completed stream whose name begins with "-".
    void serviceStream(const std::string& name, const std::string& dataPath, int32_t length);
    void additionalCard();
    void holdRequest();
    // Refreshes the card's transit descriptions before it goes out.
    void addTransitDescriptions();
    // Adds one object's description to the card (own object a transit node, not described yet).
    bool describeInCard(o_TrobLocal& object, std::string& names);
    // The engine may take a stream of this priority now.
    bool acceptsPriority(int32_t priority);

    // ---- the connection
    void endConnect(const std::string& reason);
    // Identification failed: the next tick ends the connection with the reason.
    void stopWith(const std::string& reason);
    bool stopRequested() const { return phase_ == IdentPhase::stopping; }
    IdentPhase phase() const { return phase_; }
    // Takes one completed incoming stream from the engine.
    void takeIncoming();
    // Publishes the channel's status file (deleted when there is no device); the file is
    // rewritten only when its content changed, at most a few times a second (o_statusPublisher).
    void writeStatus();
    // Reads and carries out one operator command; true when it was the reset or switch-off.
    bool takeOperatorCommand();
    void executeCommand(int code, const std::string& parameter, bool& resetOrOff);

    o_blockDev2* device() const { return dev.get(); }
    o_TrobLocal* peer() const;
    o_linkServices& services() const;
    o_linkContext& context() const { return ctx_; }
    // Logs through the device (its name and ": " first), or as chName when there is none; a
    // journal line also goes to the site journal.
    void log(int level, const std::string& text, bool journal = false) const;

    // ---- the channel's fields (shown in the status file, used by delivery and the host); the
    // moments are monotonic (durations are measured from them), the status shows them as wall time
    uint8_t prevDevState = cst_closed;
    int32_t schedIndex = -1;
    uint8_t mode = cmSchedule;
    MonoTime stateSince = 0;
    MonoTime lastCardSent = 0;
    std::string statusText;
    bool holdByOperator = false;
    bool holdByQueue = false;
    bool holdByRemote = false;
    int32_t callTarget = -1;
    int32_t peerIndex = -1;
    std::string peerName;
    MonoTime identStart = 0;
    MonoTime cardTimer = 0;
    MonoTime cardTry = 0;
    MonoTime cardReceived = 0;
    int32_t cardCount = 0;
    std::string selfName;
    int32_t confirmCount = 0;
    bool confirmSent = false;
    bool sendUnblocked = false;
    int32_t idleTicks = 0;
    MonoTime idleSince = 0;
    MonoTime retryAt = 0;
    int32_t retryDelay = 2;
    int32_t retryDelayMax = 1800;
    int32_t lineDelay = 0;
    MonoTime nextLineAttempt = 0;
    int32_t connectTimeout = 120;  // seconds
    MonoTime pauseUntil = 0;
    bool byRequest = false;
    std::unique_ptr<o_trob> card;  // our card: the own object, transit descriptions attached
    std::set<std::string> cardNames;  // lower-cased names already described to this peer
    bool extraCardDone = false;
    std::string chName;
    int32_t chNo = 0;
    uint8_t chType = chTCP;
    bool terminated = false;
    std::string stopReason;

protected:
    // Points the device's events at this channel.
    void connectEvents();
    // Dedicated lines: an attempt to connect, and waiting for the other end.
    virtual void dedicatedAttempt() {}
    virtual void dedicatedWait() {}
    // The device's account of its last failure.
    virtual std::string deviceErrorText() const { return {}; }
    // When (monotonic) the device closed its last connection (TCP), 0 otherwise.
    virtual MonoTime lastDisconnect() const { return 0; }
    // When (monotonic) the device last received bytes; 0 when unknown.
    virtual MonoTime lastIncomingData() const { return 0; }
    // Whether this card may be taken for the known object over this connection; false stops
    // identification (the reason logged by the override).
    virtual bool cardSourceAllowed(o_TrobLocal& object, const std::string& file) { return true; }
    // Whether a card with this name may identify the peer of an accepted connection, known
    // object or not; false stops identification (the override logs why and puts the card
    // aside).
    virtual bool peerNameAllowed(const std::string& name, const std::string& file) { return true; }
    // Called just before the device connects to the object.
    virtual void beforeCall(o_TrobLocal& object) {}
    // Called after a card matched its object.
    virtual void cardTaken(o_TrobLocal& object) {}
    virtual bool callsOut() const { return true; }
    // The peer key's fingerprint while the link runs inside TLS, empty otherwise.
    virtual std::string linkFingerprint() const { return {}; }
    // A call or connection whose device closed without the channel seeing cst_closing.
    void releaseIfClosedUnseen();
    void actOnState(bool resetOrOff);
    void connectedPhase();
    // Between full ticks: what happened on the connection since the channel last looked (a
    // reception completed, a stream finished) is acted on at once: a card taken is confirmed, and
    // once sending is unblocked the next queued file goes. Starting identification, idle time
    // and holding the line stay with the full tick.
    void actOnNews();
    void freeState();
    int random(int n) const;
    void setPhase(IdentPhase phase);
    // peerName and confirmCount as a phase (unless stopping).
    void updatePhase();
    // Moves a file into the input error folder (under a free name); the new path.
    std::string toErrorFolder(const std::string& file) const;
    // A new object with an even ID made from a received record.
    o_TrobLocal* addObjectFrom(const o_trob& record);

    o_linkContext& ctx_;
    std::shared_ptr<o_blockDev2> dev;
    IdentPhase phase_ = IdentPhase::off;
    int recvPending_ = 0;
    o_statusPublisher status_;
    std::string securityShown_;  // the fingerprint in the channel's ".tls" file, empty: none
    bool securityWritten_ = false;
    uint32_t seenNews_ = 0;  // the device's channelNews when the channel last looked
    MonoTime connectedAt_ = 0;
};

// The channel set.
class o_mdmList {
public:
    o_mdmAny* item(int i) const;
    int count() const { return static_cast<int>(items_.size()); }
    int32_t nextChNo() const;
    int indexOfDevice(const o_blockDev2* device) const;
    void writeAllStatus();
    // Channels whose remote object is identified (a link that is up).
    int identifiedCount() const;
    int add(std::unique_ptr<o_mdmAny> channel);
    void removeAt(int i);
    // Destroys the channels, last first.
    void clear();
    ~o_mdmList() { clear(); }

private:
    std::vector<std::unique_ptr<o_mdmAny>> items_;
};
