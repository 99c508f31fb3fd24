// The metrics file for a collector: the process's counters with the queue gauges, written whole
// under a temporary name and renamed (a collector never reads half a file), at the interval of
// the settings and once more when the service stops.
#pragma once

#include <string>

#include "common/date_time.h"

class o_queueIndex;
class o_trobList;
class o_TrobLocal;

class o_metricsFile {
public:
    o_metricsFile(std::string path, int intervalSec) : path_(std::move(path)), intervalSec_(intervalSec) {}
    bool enabled() const { return !path_.empty(); }
    // Writes when the interval has gone by (or at once when forced); a failure is logged, once
    // until a write succeeds again.
    // The queue gauges come from the queue index, so that no folder is listed for them.
    void writeIfDue(o_queueIndex& queues, const o_trobList& objects, const o_TrobLocal* own, int linksUp,
                    bool force = false);

private:
    std::string path_;
    int intervalSec_;
    MonoTime next_ = 0;
    bool failing_ = false;
};
