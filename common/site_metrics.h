// The numbers operators graph: counters the service keeps while it runs and gauges read when the
// text is made, in the Prometheus text format (sitenet_..._total, bytes and seconds). Counters
// start at zero with the process, as the format expects of a restarted exporter.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// One object's queue as it stands: how many files wait and how old the oldest is.
struct QueueGauge {
    std::string object;
    int64_t files = 0;
    double oldestAgeSeconds = 0;
};

class SiteMetrics {
public:
    void countSent(const std::string& object, int64_t bytes);
    void countReceived(const std::string& object, int64_t bytes);
    // A receipt for one of the site's own messages, by its level (delivered, read, ...).
    void countReceipt(int level);
    void countConnect(const std::string& object);
    void countCrcError();
    void countResumed();

    // The whole text: every family described (HELP, TYPE), then its samples.
    std::string text(const std::vector<QueueGauge>& queues, int linksUp) const;

private:
    struct PerObject {
        int64_t sent = 0, sentBytes = 0, received = 0, receivedBytes = 0, connects = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, PerObject> objects_;
    std::map<int, int64_t> receipts_;
    int64_t crcErrors_ = 0, resumed_ = 0;
};

// The process's counters: the link engine, the file channels and delivery count into it.
SiteMetrics& siteMetrics();
