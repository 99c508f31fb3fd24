// Virtual channels of the block engine: the common part, the incoming and the outgoing base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/date_time.h"
#include "common/text.h"

// Channel kinds as they travel in a stream head and appear in logs ("F", "P", "C").
enum : uint8_t { chk_file = 0, chk_pipe = 1 };

// Channel states. A state only ever rises; the engine's tick retires channels by it.
enum : uint8_t {
    chs_open = 0,
    chs_open1 = 1,
    chs_failed = 2,
    chs_failed3 = 3,
    chs_cancelled = 4,  // the remote side took the channel off
    chs_done = 5,
};

// What a channel sees of one received block: the send part and the block's own content
// (chat prefix and stream head already skipped). content is null and contentSize -1 when the
// block's content offset was not valid.
struct o_inBlock {
    uint8_t sndType = 0;
    uint8_t sndStrmID = 0;
    int32_t sndPos = 0;
    uint8_t blockNo = 0;
    uint8_t blockNoRep = 0;
    const uint8_t* content = nullptr;
    int32_t contentSize = 0;
};

// What an outgoing channel sees of one received receipt.
struct o_inRep {
    uint8_t repType = 0;
    uint8_t repStrmID = 0;
    int32_t repPos = 0;
    uint8_t sndType = 0;
    int32_t sndPos = 0;
    uint8_t blockNoRep = 0;
};

// The fields of a stream head record that a channel fills or is created from. name is the raw
// (cp1251) content of the head's name field: for files two length-prefixed strings, for pipes
// the pipe's name.
struct o_headInfo {
    uint8_t kind = chk_file;
    uint8_t prty = 0;
    uint8_t backChId = 0;
    int32_t length = 0;
    TDateTime fileTime = 0;
    int32_t value2 = 0;
    std::string name;
};

// Raw head name of a file channel: [L1][file name][L2][extra text], cp1251. The parts are
// UTF-8 in memory; the cut keeps the whole record within the 255 bytes of the name field.
std::string buildFileHeadName(std::string_view fileNameUtf8, std::string_view extraUtf8);
// Splits a raw head name; parts that run past the end are cut to what is there.
void splitFileHeadName(std::string_view raw, std::string& fileNameUtf8, std::string& extraUtf8);

class o_bChan {
public:
    o_bChan(uint8_t kind, std::string key, int32_t priority);
    virtual ~o_bChan() = default;
    o_bChan(const o_bChan&) = delete;
    o_bChan& operator=(const o_bChan&) = delete;

    // slot 0: takes the speed sample and sets the position.
    virtual void setCurPos(int32_t position);

    // States only rise; a lower value is ignored.
    void setState(uint8_t newState, std::string_view reason);
    uint8_t state() const { return state_; }
    const std::string& stateReason() const { return stateReason_; }
    TDateTime stateTime() const { return stateTime_; }

    // "in"/"out"/"ch" + kind letter + number + quoted key + ":".
    std::string logPrefix() const;
    virtual const char* dirWord() const { return "ch"; }
    void log(int level, std::string_view text) const;
    // Bytes per millisecond over the speed samples, 0 when the ticks do not increase.
    double speed() const;

    bool isPipe() const { return kind == chk_pipe; }
    bool isFile() const { return kind == chk_file; }
    bool isServiceKey() const { return !key.empty() && key[0] == '-'; }

    uint8_t number = 0;
    int32_t blockNoAtSend = 0;
    int32_t position = 0;
    std::string headName;  // raw head name (cp1251) as carried in the stream head
    uint32_t prevBlockTick = 0, lastBlockTick = 0, headTick = 0;
    int32_t lastPayloadSize = 0;
    uint32_t posSetTick = 0;  // when the position was last set
    int32_t startPos = 0;
    uint8_t kind = chk_file;
    int32_t priority = 0, initPriority = 0;
    int32_t length = 0;
    std::string key;
    TDateTime created = 0;
    MonoTime createdMono = 0;  // the same moment on the monotonic clock, for the shown speed

protected:
    uint32_t sampleStartTick_ = 0, samplePrevTick_ = 0, sampleCurTick_ = 0;
    int32_t sampleStartPos_ = 0, samplePrevPos_ = 0, sampleCurPos_ = 0;
    bool sampled_ = false;
    uint8_t state_ = chs_open;
    std::string stateReason_;
    TDateTime stateTime_ = 0;
};

class o_bChanIn : public o_bChan {
public:
    using o_bChan::o_bChan;
    const char* dirWord() const override { return "in"; }
    // slot 1: saves the header state; true when nothing had to be written or it was written.
    virtual bool fflush(std::string& errorText, bool force);
    // slot 2: takes one block addressed to this channel; returns the receipt type to answer.
    // ownCounter: the engine's block counter; answeredNo: the block's blockNoRep.
    virtual uint8_t ChanInFromMemBlock(int32_t ownCounter, int32_t answeredNo, std::string& text,
                                       const o_inBlock& block, int32_t blockLimit,
                                       int32_t timeLimitMs);
    // Pipe channels push buffered data to their local pipe from the engine's tick.
    virtual void pushToLocal() {}
    // The finished data file (file channels).
    virtual std::string dataPath() const { return {}; }

    uint8_t lastAnswer = 0;
};

class o_bChanOut : public o_bChan {
public:
    using o_bChan::o_bChan;
    const char* dirWord() const override { return "out"; }

    // slot 1: the confirmed position (the first one also becomes the starting position).
    virtual void setRepPos(int32_t position);
    // slot 2: data for the next block, written to dst (room bytes at most; 64 when room is
    // negative). size: bytes given, 0 for "nothing now", -1 for "end of stream without data".
    // Returns whether the channel yields (size != 0).
    virtual bool ChanOutToDev(uint8_t* dst, int32_t room, std::string& text, bool flag,
                              int32_t& outPosition, int32_t& size);
    // slot 3: fills the stream head.
    virtual void headOfChanOut(o_headInfo& head) = 0;
    // slot 4: one receipt for this channel.
    virtual void getRep(const o_inRep& rep, int32_t ownCounter);
    // slot 5: after a checksum error notice.
    virtual void backToConfirmed();
    // The source file of a file channel ("" for streams and pipes).
    virtual std::string filePath() const { return {}; }
    // Back to the waiting list after a failure: open again, nothing confirmed.
    void resetForRequeue();

    int32_t repPos = 0;  // lastRepPos: highest confirmed position
    bool anyRep = false;  // a position was confirmed at least once
    uint32_t lastRepTick = 0;
    uint32_t avgDelay = 0;
    bool delayKnown = false;
    uint8_t lastRepType = 0;
    int32_t repCount = 0;
    uint8_t lastHandledRep = 0;
    bool closing = false;
    bool repositioned = false;
    int32_t lastRoom = 0;
    // Own block counter when the last re-request moved this channel; re-requests answering
    // blocks sent before that moment are stale.
    int32_t reposBlockNo = -1;
    TDateTime startTime = 0;  // when the remote side accepted the channel
    // Heads the remote side refused in a row, and the tick before which the head is not
    // offered again (meaningful while refusals > 0).
    int32_t refusals = 0;
    uint32_t retryTick = 0;
    int32_t headOwnBlockNo = -1;  // own block counter of the block that carried the last head
    // Remembers the block that carried a head of this channel; an acceptance answering one of
    // the last few is this channel's own.
    void noteHeadBlock(uint8_t blockNo);
    bool answersOwnHead(uint8_t blockNoRep) const;

protected:
    void noteReceiptTime();

private:
    uint8_t headBlocks_[4] = {0, 0, 0, 0};
    int headBlockAt_ = 0;
};

// The priority scale: classes 0..9 map to 104 + 10 x class, negative classes to 154,
// 200 and more to 200; other values stay.
int32_t mapPriority(int32_t classOrPriority);
// Displays show a class again: (priority - 100) / 10, never negative.
int32_t priorityClass(int32_t priority);
