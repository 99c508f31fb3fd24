// The block size of a link from the damage its receiver reports: a per-byte damage rate over
// recent traffic, and the block length that carries the most file data at that rate.
#pragma once

#include <cstdint>

class BlockSizeTuner {
public:
    // Header bytes every block costs.
    static constexpr double kBlockOverhead = 24;
    // Traffic the estimate starts from, as if sent without damage: one report alone does not
    // take a long clean stream for a bad line.
    static constexpr double kPriorBytes = 16384;
    // Past this much traffic the counts are halved, so the estimate follows the line.
    static constexpr double kWindowBytes = 98304;

    // Bytes sent so far as a counter that may start again from 0 (the engine's per-minute
    // count); what it grew by since the last call counts as traffic.
    void noteSentCounter(int64_t counter);
    // The remote side reported one of our blocks as damaged.
    void noteDamaged();
    // Damaged blocks per byte sent, as estimated now.
    double damageRate() const;
    // The block length (header included) that carries the most data at this rate; a very
    // large number when no damage is known.
    double bestLength() const;
    // The size to use next: one halving or doubling of current toward bestLength when it lies
    // more than half a step away, kept within minSize..maxSize.
    int32_t choose(int32_t current, int32_t minSize, int32_t maxSize) const;

    double damaged() const { return damaged_; }
    double sent() const { return sent_; }

private:
    void addTraffic(double bytes);

    double damaged_ = 0;
    double sent_ = 0;
    int64_t lastCounter_ = 0;
};
