// How far our own sending may run ahead of a serial line: what was handed to the port is
// carried at the line's speed (ten bits a byte), and a new block goes only while less than a
// short allowance is still on its way. Drivers and pseudo-terminals take whole blocks at once
// and report them as sent; without this every block parked there would be sent again after a
// damaged one, and receipts would answer seconds-old data.
#pragma once

#include <cstdint>

class LinePacer {
public:
    // Time the line may still be busy with earlier bytes when the next block goes.
    static constexpr uint32_t kAheadMs = 250;

    // bitsPerSecond <= 0: no pacing (the speed is not known).
    void setSpeed(int32_t bitsPerSecond);
    int32_t speed() const { return bitsPerSecond_; }
    // bytes were handed to the port at nowMs (a millisecond tick).
    void noteWritten(int64_t bytes, uint32_t nowMs);
    // Milliseconds the line needs to carry what is still on its way at nowMs.
    uint32_t backlogMs(uint32_t nowMs) const;
    bool mayWrite(uint32_t nowMs) const { return bitsPerSecond_ <= 0 || backlogMs(nowMs) < kAheadMs; }
    // Longest time one block should hold the line: a damaged block costs no more, and the
    // receipts about it come back soon.
    static constexpr uint32_t kBlockMs = 1000;
    // The largest power of two of bytes (at least 32) the line carries within kBlockMs; 0 when
    // the speed is not known.
    int32_t blockCap() const;
    void clear();

private:
    int32_t bitsPerSecond_ = 0;
    bool busy_ = false;
    uint32_t busyUntil_ = 0;  // tick when the line has carried everything written
};
