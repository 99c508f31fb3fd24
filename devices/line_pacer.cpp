// Pacing of our own blocks by the line speed (see line_pacer.h).
#include "line_pacer.h"

#include <algorithm>

namespace {
// a is later than b on the wrapping millisecond tick.
bool after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
}  // namespace

void LinePacer::setSpeed(int32_t bitsPerSecond) {
    bitsPerSecond_ = std::max(0, bitsPerSecond);
    busy_ = false;
}

void LinePacer::clear() { busy_ = false; }

void LinePacer::noteWritten(int64_t bytes, uint32_t nowMs) {
    if (bitsPerSecond_ <= 0 || bytes <= 0) return;
    const uint32_t start = busy_ && after(busyUntil_, nowMs) ? busyUntil_ : nowMs;
    const int64_t ms = (bytes * 10 * 1000 + bitsPerSecond_ - 1) / bitsPerSecond_;
    busyUntil_ = start + static_cast<uint32_t>(std::min<int64_t>(ms, 600000));
    busy_ = true;
}

uint32_t LinePacer::backlogMs(uint32_t nowMs) const {
    if (!busy_ || !after(busyUntil_, nowMs)) return 0;
    return busyUntil_ - nowMs;
}

int32_t LinePacer::blockCap() const {
    if (bitsPerSecond_ <= 0) return 0;
    const int64_t bytes = static_cast<int64_t>(bitsPerSecond_) * kBlockMs / 10000;
    int32_t cap = 32;
    while (cap * 2 <= bytes && cap < (1 << 30)) cap *= 2;
    return cap;
}
