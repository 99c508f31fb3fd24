// Block size from reported damage (see block_size_tuner.h).
#include "block_size_tuner.h"

#include <algorithm>
#include <cmath>
#include <limits>

void BlockSizeTuner::noteSentCounter(int64_t counter) {
    const int64_t grown = counter >= lastCounter_ ? counter - lastCounter_ : counter;
    lastCounter_ = counter;
    if (grown > 0) addTraffic(static_cast<double>(grown));
}

void BlockSizeTuner::noteDamaged() { damaged_ += 1; }

void BlockSizeTuner::addTraffic(double bytes) {
    sent_ += bytes;
    while (sent_ > kWindowBytes) {
        sent_ /= 2;
        damaged_ /= 2;
    }
}

double BlockSizeTuner::damageRate() const { return damaged_ / (sent_ + kPriorBytes); }

double BlockSizeTuner::bestLength() const {
    // A block of length L arrives whole with probability about exp(-r L) and carries L - H
    // bytes of data; (L - H) / L * exp(-r L) is largest where L (L - H) = H / r.
    const double r = damageRate();
    if (r <= 0) return std::numeric_limits<double>::max();
    const double h = kBlockOverhead;
    return h / 2 + std::sqrt(h * h / 4 + h / r);
}

int32_t BlockSizeTuner::choose(int32_t current, int32_t minSize, int32_t maxSize) const {
    if (maxSize < minSize) maxSize = minSize;
    int32_t size = std::clamp(current, minSize, maxSize);
    const double best = bestLength();
    // Half a step on the scale of powers of two: sqrt(2).
    constexpr double kHalfStep = 1.41421356;
    if (best > size * kHalfStep && size < maxSize) return std::min(size * 2, maxSize);
    if (best < size / kHalfStep && size > minSize) return std::max(size / 2, minSize);
    return size;
}
