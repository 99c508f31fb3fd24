// Pipe channels: a local program's byte stream carried over the link. The outgoing half reads
// what the program writes into its local pipe, the incoming half writes what arrives into the
// same pipe; the pair ties both to the engine and to the pipe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "channels.h"
#include "local_pipe.h"

class o_blockDev2;
class o_bChanPipe2;

constexpr int32_t kPipeBufSize = 32768;   // per channel and direction
constexpr int32_t kPipeMaxBlock = 32768;  // largest pipe block
// Result of pushing received data when a noResends client's data had to be dropped.
constexpr int32_t kPipeDropped = -5;

// Ready: the dispatcher set a ready time (monotonic) and it has come.
bool pipeReady(MonoTime readyTime);

class o_bChanOutPipe : public o_bChanOut {
public:
    o_bChanOutPipe(o_bChanPipe2* pair, int32_t priority, int32_t value1, int32_t value2,
                   uint8_t backChId, const std::string& key, const std::string& pipeName,
                   int32_t maxBlockSize);
    ~o_bChanOutPipe() override;

    void setCurPos(int32_t p) override;
    void setRepPos(int32_t p) override;
    bool ChanOutToDev(uint8_t* dst, int32_t room, std::string& text, bool flag,
                      int32_t& outPosition, int32_t& size) override;
    void headOfChanOut(o_headInfo& head) override;
    void getRep(const o_inRep& rep, int32_t ownCounter) override;

    // Moves what the local program wrote into the send buffer (never blocks).
    void readFromPipe();
    int32_t buffered() const { return buf_.dataSize(); }
    int64_t droppedBytes() const { return dropped_; }
    bool noResends() const;

    o_bChanPipe2* pair = nullptr;  // null once the pair is gone
    std::shared_ptr<o_OverPipe> pipe;
    uint8_t backChId = 0;    // the paired incoming number
    int32_t value1 = 0;      // head bytes 4..7
    int32_t value2 = 0;      // head bytes 16..19
    int32_t pairedIn = -1;   // acceptor: the incoming number it pairs with
    MonoTime readyTime = 0;
    int32_t maxBlockSize = kPipeMaxBlock;
    std::string pipeName;
    bool noRes = false;  // the local program does not tolerate repetitions on this link

private:
    o_ciBuff buf_{kPipeBufSize};
    std::vector<uint8_t> readArea_;
    uint32_t retryStart_ = 0;
    bool retryArmed_ = false;
    bool clientGone_ = false;   // the local program closed its end
    uint32_t lastIdleLog_ = 0;
    int64_t dropped_ = 0;
    FILE* dump_ = nullptr;
};

class o_bChanInPipe : public o_bChanIn {
public:
    o_bChanInPipe(o_bChanPipe2* pair, int32_t priority, const std::string& key, uint8_t number);
    ~o_bChanInPipe() override;

    uint8_t ChanInFromMemBlock(int32_t ownCounter, int32_t answeredNo, std::string& text,
                               const o_inBlock& block, int32_t blockLimit,
                               int32_t timeLimitMs) override;
    void pushToLocal() override;
    // Writes buffered data to the pipe: the write's result, 0 while the pipe is busy,
    // kPipeDropped when a noResends client's data was dropped.
    int32_t pushBuffers();
    bool noResends() const;
    int64_t droppedBytes() const { return dropped_; }
    int32_t plannedCount() const { return static_cast<int32_t>(planned_.size()); }
    int32_t extraCount() const { return static_cast<int32_t>(extra_.size()); }
    // A block refused because the pipe could not take it (not ready yet, its previous write not
    // done) moves the sender nowhere; when that block was the last the sender holds, no later
    // block shows the gap. True once per refusal, as soon as the pipe can take data again: the
    // engine then asks the sender for the stream from this channel's position.
    bool takeReRequest();

    o_bChanPipe2* pair = nullptr;
    std::shared_ptr<o_OverPipe> pipe;
    MonoTime readyTime = 0;
    bool noRes = false;

private:
    // Drops from a block the part that lies before the written position (a repetition); false
    // when nothing new is left.
    bool skipRepeated(const uint8_t*& data, int32_t& n, int32_t& pos) const;
    uint8_t directBlock(const o_inBlock& block);
    uint8_t bufferedBlock(const o_inBlock& block);
    int32_t writeRun(std::vector<uint8_t>& run, int32_t start, const char* what);
    void takeIntoExtra(int32_t pos, const uint8_t* data, int32_t n);
    void endWhenDrained();

    std::vector<uint8_t> planned_;
    int32_t plannedStart_ = 0;
    std::vector<uint8_t> extra_;
    int32_t extraStart_ = 0, extraInitLen_ = 0;
    int64_t dropped_ = 0;
    bool endReceived_ = false;   // the remote side ended the stream; done once the pipe took all
    bool refused_ = false;       // a block was refused since the last one written
    FILE* dump_ = nullptr;
};

// The two halves of one local program's channel. The engine owns the halves; whoever opened
// the pair (the dispatcher) holds the pair, and letting it go closes both halves.
class o_bChanPipe2 {
public:
    o_bChanPipe2(o_blockDev2* dev, int32_t maxBlockSize, int32_t priority, int32_t value1,
                 int32_t value2, bool noResends, const std::string& key,
                 const std::string& pipeName, uint8_t inNumber, std::shared_ptr<o_OverPipe> pipe);
    ~o_bChanPipe2();
    o_bChanPipe2(const o_bChanPipe2&) = delete;
    o_bChanPipe2& operator=(const o_bChanPipe2&) = delete;

    // Attaches the local pipe to both halves; noResends follows its option for the link's kind.
    void setPipe(std::shared_ptr<o_OverPipe> pipe);
    // The local client is attached: data may flow from this (monotonic) moment on.
    void setReady(MonoTime when);

    // The engine takes the halves when it stores them.
    std::unique_ptr<o_bChanOutPipe> takeOut() { return std::move(outOwned_); }
    std::unique_ptr<o_bChanInPipe> takeIn() { return std::move(inOwned_); }

    o_bChanOutPipe* out() const { return out_; }
    o_bChanInPipe* in() const { return in_; }
    bool incomingClosed() const { return inClosed_; }
    bool outgoingGone() const { return out_ == nullptr; }
    int32_t inNumber() const { return inNumber_; }

    o_blockDev2* dev = nullptr;  // null once the engine is gone
    bool noResends = false;
    std::string key, pipeName;
    int32_t value1 = 0, value2 = 0;
    int32_t priority = 0;
    uint8_t lastSndType = 0;
    TDateTime lastSndTime = 0;
    std::shared_ptr<o_OverPipe> pipe;
    // Set (to the reason) when the engine dropped the halves with its connection: the call lost
    // its link and whoever holds the pair must end it.
    std::string linkLost;

private:
    friend class o_bChanOutPipe;
    friend class o_bChanInPipe;
    std::unique_ptr<o_bChanOutPipe> outOwned_;
    std::unique_ptr<o_bChanInPipe> inOwned_;
    o_bChanOutPipe* out_ = nullptr;
    o_bChanInPipe* in_ = nullptr;
    bool inClosed_ = false;
    int32_t inNumber_ = 0;
};
