// The block engine of one link: multiplexes prioritised file and pipe channels over
// one byte stream, with receipts, adaptive block size and resumable transfers. Devices derive
// from it and supply the operations that touch the line.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channels.h"
#include "file_channel.h"
#include "blocks.h"
#include "block_size_tuner.h"
#include "local_pipe.h"
#include "model/channel_status.h"

class o_bChanPipe2;
class o_bChanOutPipe;
class o_bChanInPipe;
class o_OverPipe;
class o_chatPipe;

// Connection state: set by the device, read by the link channel, written to the status file.
enum : uint8_t {
    cst_closed = 0,
    cst_closing = 1,
    cst_free = 2,
    cst_connecting = 3,
    cst_connected = 4,
    cst_busy = 5,
    cst_noDialTone = 6,
    cst_noCarrier = 7,
    cst_error = 8,
    cst_lostCarrier = 9,
    cst_ATD = 10,
    cst_opening = 11,
};
// "подключен" and the rest; offForm shows cst_free as "? выключен ?".
std::string connStateWord(int state, bool offForm = false);

// Device kinds, set by the device constructors (3 by the link channel for leased modems).
enum : uint8_t { dk_none = 0, dk_tcp = 1, dk_modem = 2, dk_leasedModem = 3, dk_line = 4 };

// What the engine tells about itself for the channel's status file. The rows are the status
// file's own rows: the summary row (kind 0) first, then the outgoing channels (active, pending,
// waiting), the incoming slots and the received files.
struct o_engineStatus {
    std::string peerIdent1, peerIdent2;
    int32_t maxFileBlock = 0;
    double avgOutRate = 0, avgInRate = 0;  // bytes/s
    uint8_t connState = cst_closed;
    std::vector<o_chStat> rows;
    MonoTime lastFileActivity = 0;  // the summary row's moment on the monotonic clock
};

struct o_chanCounts {
    int32_t files = 0, pipes = 0;
    int32_t fileClass = 15, pipeClass = 15;  // most urgent class, 15 when none
};

class o_blockDev2 {
public:
    using OnSendDone = std::function<void(const std::string& key, const std::string& path,
                                          int32_t length, int32_t priorityClass)>;
    using OnHangUp = std::function<void(const std::vector<std::string>& received,
                                        const std::vector<std::string>& unsent)>;
    using OnRecvDone = std::function<void(const std::string& dataPath)>;
    // Asked to accept a pipe channel pair that the remote side opens: (pipe name, pipe name,
    // out maximum block size, out error text, out reserved, the pair, priority byte, second pipe
    // value, first pipe value). The handler attaches the local pipe (setPipe) and keeps the pair;
    // the pair lives as long as somebody holds it.
    using OnGetPipe = std::function<bool(const std::string& name, const std::string& name2,
                                         int32_t& maxBlockSize, std::string& errorText,
                                         int32_t& reserved,
                                         const std::shared_ptr<o_bChanPipe2>& pair, uint8_t prty,
                                         int32_t value2, int32_t value1)>;

    static constexpr int32_t kMaxIn = 32;  // incoming table slots (numbers 1..31)
    // Service streams taken before the peer is accepted: the card, its confirmation, the
    // transit descriptions and the hold request. Any service stream is at most this long (a
    // card larger than that is never taken anyway).
    static constexpr const char* kIdentStreams[] = {"-", "-!", "-t", "-hold"};
    static constexpr int32_t kMaxServiceStream = 4 * 1024 * 1024;

    // Empty folders take the defaults ("inTemp" and "inp" of the program folder). pipesDir: the
    // folder of the local pipes (devices pass pipesDir() of the data tree); empty: the chat pipe
    // is not served until setChatPipeDir.
    o_blockDev2(void* owner, std::string inTempDir, std::string inputDir, int32_t maxBlock,
                std::string ident2, std::string ident1, std::string name,
                std::string pipesDir = {});
    virtual ~o_blockDev2();
    o_blockDev2(const o_blockDev2&) = delete;
    o_blockDev2& operator=(const o_blockDev2&) = delete;

    // ---- device operations (slot order)
    virtual bool hasInput() = 0;
    // Moves every waiting byte into the input buffer (inputBuffer) and returns the count.
    virtual int32_t readInput() = 0;
    virtual bool canWrite() = 0;
    // Sends the first size bytes of the block (the buffer may be longer: it is a reused one);
    // owns the buffer in every case and may give it back through recycleBlock once sent.
    virtual bool writeBlock(std::vector<uint8_t>&& block, int32_t size) = 0;
    virtual void flushOut() {}
    virtual int32_t maxBlockSize(bool forPipe);
    // ---- engine operations
    // Builds and sends one block: -1 for a block that wants an answer soon, 1 for data, else 0.
    virtual int32_t Write(bool small);
    virtual void finishOut(std::unique_ptr<o_bChanOut> channel, std::string& outPath);
    virtual int32_t tick();
    virtual int32_t ticSmall() { return 0; }
    // Serves the local chat pipe (never blocks).
    virtual void chatTick();
    virtual void hangUp(const std::string& reason);
    virtual bool connect(const std::string& address, std::string& errorText);

    void reset();
    void procRead(const std::string& caller);

    // ---- services for the link channel
    bool sendStream(const std::string& key, const std::string& extra,
                    std::shared_ptr<const std::string> stream, std::string& errorText,
                    const std::string& path, int32_t priority);
    // deliveredBy (optional): the peer that was accepted on the connection the stream completed
    // on (empty name: none).
    bool getStream(bool deleteHeader, std::string& name, std::string& extra, TDateTime& fileTime,
                   int32_t& length, int32_t& priority, std::string& dataPath,
                   std::string& headerPath, o_deliveredBy* deliveredBy = nullptr);
    void cancelByName(const std::string& path);
    // Cancels an active channel (by identity); outPath gets its file path.
    void cancelChannel(const o_bChanOut* channel, std::string& outPath);
    void cancelByID(int32_t number, std::string& outPath);
    void changePriority(int32_t number, int32_t delta);
    void setSpeedLimit(int32_t bps);
    void chkAbortConnecting();
    bool isIdle() const;
    bool isIdleOrNoPipes();
    o_chanCounts channelCounts();
    o_engineStatus statusSnapshot();
    void recvDone(int32_t number);

    // ---- pipe channels (block_engine_pipes.cpp)
    // Opens an outgoing pipe channel pair on the local pipe; the caller keeps the pair.
    bool sendPipe(std::shared_ptr<o_OverPipe> pipe, const std::string& pipeName,
                  int32_t maxBlockSize, std::string& errorText, std::shared_ptr<o_bChanPipe2>& pair,
                  int32_t priority, int32_t value2, int32_t value1, const std::string& name);
    void checkPipeClients();
    void closeIncomingPipe(int32_t number);
    void setPipeClientReduction(bool on);
    bool pipeReduction() const { return pipeReduction_; }
    // Called by a pair that is being destroyed: cuts its halves loose and closes them.
    void pairGone(o_bChanPipe2* pair, o_bChanOutPipe* out, o_bChanInPipe* in);

    // ---- chat side stream (the chat pipe feeds and drains these queues)
    static constexpr size_t kMaxChatOut = 10;
    // Received lines kept for a local client that does not read; the oldest go first.
    static constexpr size_t kMaxChatIn = 100;
    bool queueChatLine(const std::string& lineUtf8);
    bool takeChatLine(std::string& lineUtf8);
    size_t chatInCount() const;
    size_t chatOutCount() const;
    // (Re)creates the chat pipe in the given folder.
    void setChatPipeDir(const std::string& pipesDir);
    const o_chatPipe* chatPipe() const { return chat_.get(); }

    // ---- state for the link channel and the devices
    uint8_t connState() const { return connState_; }
    void setConnState(uint8_t state) { connState_ = state; }
    uint8_t deviceKind() const { return devKind_; }
    void setDeviceKind(uint8_t kind) { devKind_ = kind; }
    void setClosing(bool on) { closing_ = on; }
    bool closing() const { return closing_; }
    void setStreamChannelsAllowed(bool on) { streamChannelsAllowed_ = on; }
    void setRemoteSiteId(uint32_t id) { remoteSiteId_ = id; }
    uint32_t remoteSiteId() const { return remoteSiteId_; }
    // A card stream's head was taken on this connection; says nothing of the card's content.
    bool cardReceived() const { return cardReceived_; }
    // The link channel accepted the peer's card: until then (and again after every hang-up) the
    // engine takes no user file and no pipe head, and only the service streams of
    // identification, within kMaxServiceStream. Every user file that completes is recorded with
    // the peer accepted at that moment (o_deliveredBy beside it in the input folder).
    void acceptPeer(const std::string& name, bool transitNode);
    const o_deliveredBy& acceptedPeer() const { return acceptedPeer_; }
    bool peerAccepted() const { return !acceptedPeer_.name.empty(); }
    bool isToSend() const { return isToSend_; }
    int32_t curBlockSize() const { return curBlockSize_; }
    int32_t minBlockSize() const { return minBlockSize_; }
    int32_t maxBlock() const { return maxBlockSize_; }
    const std::string& name() const { return name_; }
    const std::string& peerIdent1() const { return peerIdent1_; }
    const std::string& peerIdent2() const { return peerIdent2_; }
    const std::string& inputDir() const { return inputDir_; }
    const std::string& tempDir() const { return inTempDir_; }
    const std::string& serviceTempDir() const { return serviceTempDir_; }
    const std::string& lastSpeedText() const { return speedText_; }
    int32_t errorScore() const { return errScore_; }
    // ---- for a device that sends whenever its line takes data (TCP streaming)
    // A buffer the device is done with, kept for a later block: up to kSpareBlocks wait, so
    // that a block neither allocates nor zeroes 64 KiB afresh. Any thread.
    void recycleBlock(std::vector<uint8_t>&& buffer);
    size_t spareBlockCount() const;
    static constexpr size_t kSpareBlocks = 16;
    // Blocks handed to writeBlock so far.
    uint64_t blocksWritten() const { return blocksWritten_; }
    // The send type of the last block handed to writeBlock (snd_None before the first).
    uint8_t lastWrittenType() const { return lastWrittenType_; }
    // Own blocks sent since the newest one the remote side named in a receipt (0..99).
    int32_t unconfirmedBlocks() const;
    // When a receipt of the remote side last named a newer block of ours (0: not yet).
    uint32_t peerSeenTick() const { return peerSeenTick_; }
    // A block should go out now instead of waiting for the next step: a receipt other than a
    // running position waits unsent, or a stream head may go while no channel is open.
    bool answerDue();
    // Blocks received with data or a stream head since our last block that carried a receipt.
    int32_t receiptsOwed() const { return receiptsOwed_; }
    // Grows when something happened that the link channel acts on: a connection started, a
    // reception completed, an outgoing stream finished.
    uint32_t channelNews() const { return channelNews_; }
    int32_t receivedCount() const;
    size_t queuedReceipts() const;
    void* owner() const { return owner_; }

    OnSendDone onSendDone;
    OnHangUp onHangUp;
    OnRecvDone onRecvDone;
    OnGetPipe onGetPipe;

protected:
    // The device's read area: grows to need bytes (keeping nothing) and returns it.
    uint8_t* inputBuffer(int32_t need);
    int32_t inputBufferSize() const { return static_cast<int32_t>(inBuf_.size()); }
    // Hands a device's filled receive buffer to the engine as its input without copying it; the
    // device gets the engine's previous buffer back.
    void swapInputBuffer(std::vector<uint8_t>& buffer) { inBuf_.swap(buffer); }
    void log(int level, std::string_view text) const;
    // An incoming pipe head: opens the pair through onGetPipe (block_engine_pipes.cpp).
    virtual bool getPipe(const o_strmHead& head, int32_t& number, std::string& errorText);
    // A device's own account of how the last attempt ended (a refused connection), shown
    // where the speed of the last completed transfer is shown otherwise.
    void setLastSpeedText(const std::string& text) {
        std::lock_guard<std::recursive_mutex> g(lock_);
        speedText_ = text;
    }
    // The block size that modem and line devices give while pipe clients are served: files
    // shrink so that pipe traffic is not held up behind long file blocks - to a quarter of the
    // current size below quarterBelow, else to cap (modem 4100/1024, direct line 8196/2048).
    int32_t reducedBlockSize(bool forPipe, int32_t quarterBelow = 4100, int32_t cap = 1024);

private:
    struct RepEntry {
        o_blockHead h;
        int32_t sent = 0;
    };
    static constexpr int32_t kAcceptance = 15;  // addRep type: acceptance of a stream head
    static constexpr size_t kMaxStrayReps = 32;  // queued receipts about no channel of ours

    // block handling (block_engine_read.cpp)
    void handleBlock(int32_t r);
    void handleReceipt(const o_blockHead& h);
    void openIncoming(const o_blockHead& h, uint8_t& sndStrmID, uint8_t& answer, int32_t& position);
    int32_t allocInNumber(const std::string& name);
    void adaptBlockSize();

    // receipts and channel bookkeeping (block_engine.cpp)
    void addRep(int32_t number, int32_t type, int32_t blockNoRep, int32_t position);
    void rotateFirstReceipt();
    void recomputeIsToSend(uint8_t sndType);
    bool chkSend(int32_t p, o_headInfo& head);
    // position: what the closed channel held; data that still comes for it is answered with
    // an end receipt carrying that much, never more.
    void noteClosedIn(int32_t number, int32_t position = 0);
    void noteClosedOut(int32_t number);
    bool inClosedIn(int32_t number) const;
    int32_t closedInPosition(int32_t number) const;
    // A number from 5 upward given to a new channel is no longer a closed one.
    void takeInNumber(int32_t number) {
        if (number >= 5 && number < kMaxIn) closedIn_[number] = false;
    }
    // A refusal receipt on channel 0 answering the pending head: the head goes back to wait.
    void pendingRefused(const o_blockHead& h);
    // An incoming channel that is finished with, other than by completion: logged and freed.
    void dropIncoming(int32_t number);
    // An incoming file could not be stored: user files are refused for a while.
    void suspendFiles(const std::string& fileName, const std::string& error);
    // Whether the temporary input folder has room for a file of this length again.
    bool roomForFile(int32_t length) const;
    bool inClosedOut(int32_t number) const;
    void insertSorted(std::deque<std::unique_ptr<o_bChanOut>>& list, std::unique_ptr<o_bChanOut> ch);
    void sortActive();
    void statisticsStep();
    void retireOutgoing();
    void serveIncoming();
    // Pushes an incoming pipe channel's data to its program and asks the sender again for what
    // the channel had to refuse (block_engine_pipes.cpp).
    void servePipeIn(int32_t number);
    int32_t nextOutNumber();

    std::string name_, inputDir_, inTempDir_, serviceTempDir_;
    void* owner_ = nullptr;
    int32_t lastRcvBlockNo_ = 0;
    uint8_t ownBlockNo_ = 0;
    int32_t hundreds_ = 0;
    uint32_t lastSentTick_ = 0;
    bool anySent_ = false;

    // read guard with what the overlap message shows
    std::atomic<bool> reading_{false};
    int32_t readStep_ = 0, readPass_ = 0, readSize_ = 0, readPos_ = 0;
    std::string readCaller_;
    uint32_t readTick_ = 0;

    mutable std::recursive_mutex lock_;
    // Closed incoming channels are remembered by number, with what they held, until the number
    // is handed out again or the connection ends (not only the last four): the end of a file
    // whose end receipts were all lost is still confirmed when the sender comes back to it.
    bool closedIn_[kMaxIn] = {};
    int32_t closedInPos_[kMaxIn] = {};
    int32_t closedOut_[4] = {0, 0, 0, 0};
    int32_t closedOutAt_ = 0;
    std::unique_ptr<o_bChanIn> in_[kMaxIn];
    std::deque<std::unique_ptr<o_bChanOut>> active_;
    std::unique_ptr<o_bChanOut> pending_;
    std::deque<std::unique_ptr<o_bChanInFile>> received_;
    std::deque<std::unique_ptr<o_bChanOut>> waiting_;
    std::deque<RepEntry> reps_;
    struct ChatLine {
        std::string text;  // UTF-8
        uint8_t number = 0;
    };
    std::deque<ChatLine> chatOut_, chatIn_;
    int32_t chatSeq_ = 0;

    int32_t errScore_ = 0, emptyBlocks_ = 0;
    int32_t minBlockSize_ = 32;
    o_memBlock2 asm_;
    bool onlyServiceOut_ = true, onlyServiceIn_ = true;
    std::atomic<bool> closing_{false};
    bool newUrgent_ = false;
    int32_t nextOut_ = 1;

    int32_t bytesOutMin_ = 0, bytesInMin_ = 0;
    std::deque<std::pair<int32_t, int32_t>> history_;  // completed minutes: out, in
    MonoTime nextStatTime_ = 0;
    double avgOut_ = 0, avgIn_ = 0;
    int32_t minRate_ = 0;

    bool cardReceived_ = false;
    o_deliveredBy acceptedPeer_;
    // Whether a stream head may open a channel before or after the peer is accepted; false
    // with the refusal receipt type set and logged.
    bool admitHead(const std::string& name, uint8_t kind, int32_t length, uint8_t& answer);
    int32_t scoreRepPos_ = -1, scoreChan_ = -1;
    TDateTime lastRead_ = 0;
    uint32_t lastEmptyReadLog_ = 0;
    bool emptyReadLogged_ = false;
    int32_t lastRcvLen_ = 0, lastStarted_ = 0;
    std::string peerIdent1_, peerIdent2_;
    int32_t maxBlockSize_ = 64512;
    TDateTime connStart_ = 0;
    MonoTime connStartMono_ = 0;  // the same moment, for the rate test's ten minutes
    int32_t nextIn_ = 10;
    std::atomic<bool> ticking_{false};
    uint8_t connState_ = cst_closed;
    int32_t curBlockSize_ = 64512;
    bool isToSend_ = false;
    std::vector<uint8_t> inBuf_;
    // A spare buffer for the next block (its old bytes stay: every block writes all of its own).
    std::vector<uint8_t> takeBlockBuffer();
    mutable std::mutex spareLock_;
    std::vector<std::vector<uint8_t>> spare_;
    bool pipeReduction_ = false, pipeReduction2_ = false;
    void switchPipeReduction(bool on, const std::string& reason);
    void detachPairs();
    std::unique_ptr<o_chatPipe> chat_;
    std::vector<o_bChanPipe2*> pairs_;  // live pairs, cut loose when the engine goes
    int32_t reReqMs_ = 500, reReqBlocks_ = 4;
    uint8_t devKind_ = dk_none;
    uint32_t remoteSiteId_ = 0;
    bool streamChannelsAllowed_ = false;
    std::string ident1_, ident2_;
    uint32_t lastInTick_ = 0;
    bool anyInput_ = false;
    std::atomic<bool> writing_{false};
    std::string speedText_;
    TDateTime lastFileActivity_ = 0;  // shown in the status
    MonoTime lastFileMono_ = 0;       // measured from (the link's close delay)
    void noteFileActivity() {
        lastFileActivity_ = nowDateTime();
        lastFileMono_ = monoNow();
    }
    uint32_t connGen_ = 0;  // grows at every hang-up, so a read notices one in its midst
    // After an incoming file could not be written (a full disk), user files are refused until
    // this tick, so senders come back later instead of resending at line rate.
    bool refuseFiles_ = false;
    uint32_t refuseFilesUntil_ = 0;
    uint32_t refuseFilesMs_ = 0;
    // The folder had no room when files were refused: they are taken again once it has.
    bool refusedForRoom_ = false;
    uint64_t blocksWritten_ = 0;
    uint8_t lastWrittenType_ = 0;
    uint8_t peerSeenNo_ = 0;  // our newest block that a receipt of the remote side named
    uint32_t peerSeenTick_ = 0;
    int32_t receiptsOwed_ = 0;
    uint32_t channelNews_ = 0;
    void notePeerSeen(uint8_t blockNo);
    BlockSizeTuner sizeTuner_;  // the block size from the damage the remote side reports

public:
    const BlockSizeTuner& sizeTuner() const { return sizeTuner_; }
};
