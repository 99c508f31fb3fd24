// The service's counters and their text.
#include "site_metrics.h"

#include <cstdio>

namespace {

// Label values are quoted; a backslash, a quote and a newline are escaped.
std::string labelValue(const std::string& value) {
    // Backslash and quote get a backslash in front of themselves, and a newline becomes the two
    // characters backslash and n, so a"b\c comes out as a\"b\\c.
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            // The continue skips the plain append below; otherwise the raw newline would follow
            // its escape.
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string number(double v) {
    char buf[64];
    // %.17g gives enough digits for a double to read back as the same value; whole numbers print
    // without a point, so 42 gives "42".
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    // Each family gets its HELP line, then its TYPE line, ahead of its samples.
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void sample(std::string& out, const char* name, const std::string& label, const std::string& value, double v) {
    // With an empty label the sample is the bare name and value; otherwise, for example, name "x",
    // label "object", value "a" and 3 give x{object="a"} 3.
    out += name;
    if (!label.empty()) out += "{" + label + "=\"" + labelValue(value) + "\"}";
    out += " " + number(v) + "\n";
}

const char* receiptState(int level) {
    // Levels 1 to 6 have their own state names; every other level, zero and negatives included, is
    // labelled "other".
    switch (level) {
        case 1: return "bad";
        case 2: return "passed_on";
        case 3: return "expired";
        case 4: return "delivered";
        case 5: return "deleted";
        case 6: return "read";
        default: return "other";
    }
}

}  // namespace

void SiteMetrics::countSent(const std::string& object, int64_t bytes) {
    std::lock_guard lock(mutex_);
    // operator[] creates a zeroed entry on an object's first mention, so no registration is
    // needed.
    auto& o = objects_[object];
    ++o.sent;
    // Negative byte counts add nothing, while the file itself is still counted.
    o.sentBytes += bytes > 0 ? bytes : 0;
}

void SiteMetrics::countReceived(const std::string& object, int64_t bytes) {
    std::lock_guard lock(mutex_);
    auto& o = objects_[object];
    ++o.received;
    o.receivedBytes += bytes > 0 ? bytes : 0;
}

void SiteMetrics::countReceipt(int level) {
    std::lock_guard lock(mutex_);
    // Receipts are kept per level; the text turns levels into state names.
    ++receipts_[level];
}

void SiteMetrics::countConnect(const std::string& object) {
    std::lock_guard lock(mutex_);
    ++objects_[object].connects;
}

void SiteMetrics::countCrcError() {
    std::lock_guard lock(mutex_);
    ++crcErrors_;
}

void SiteMetrics::countResumed() {
    std::lock_guard lock(mutex_);
    ++resumed_;
}

std::string SiteMetrics::text(const std::vector<QueueGauge>& queues, int linksUp) const {
    // The lock is held for the whole text so all counters come from one moment; queues and linksUp
    // are the caller's values and are not covered by it.
    std::lock_guard lock(mutex_);
    std::string out;
    struct PerObjectFamily {
        const char* name;
        const char* help;
        // A pointer to a PerObject member lets the one loop below print all five families.
        int64_t PerObject::*field;
    };
    const PerObjectFamily perObject[] = {
        {"sitenet_messages_sent_total", "Files delivered to the object over a link (messages, receipts, files).",
         &PerObject::sent},
        {"sitenet_sent_bytes_total", "Bytes of the files delivered to the object.", &PerObject::sentBytes},
        {"sitenet_messages_received_total", "Files received from the object (repeats not counted).",
         &PerObject::received},
        {"sitenet_received_bytes_total", "Bytes of the files received from the object.", &PerObject::receivedBytes},
        {"sitenet_link_connects_total", "Links identified with the object; each reconnect counts.",
         &PerObject::connects},
    };
    for (const auto& f : perObject) {
        family(out, f.name, "counter", f.help);
        // Objects come in name order from the map; an object whose counter in this family is still
        // zero gets no sample line.
        for (const auto& [name, o] : objects_)
            if (o.*f.field > 0) sample(out, f.name, "object", name, double(o.*f.field));
    }
    family(out, "sitenet_receipts_received_total", "counter", "Receipts for the site's own messages, by state.");
    // Receipt states appear in ascending level order.
    for (const auto& [level, n] : receipts_) sample(out, "sitenet_receipts_received_total", "state", receiptState(level), double(n));
    family(out, "sitenet_crc_errors_total", "counter", "Blocks received with a wrong checksum.");
    // Families without a label print a single sample, even when it is zero.
    sample(out, "sitenet_crc_errors_total", {}, {}, double(crcErrors_));
    family(out, "sitenet_resumed_transfers_total", "counter", "Receptions resumed from a position after a break.");
    sample(out, "sitenet_resumed_transfers_total", {}, {}, double(resumed_));
    family(out, "sitenet_queue_files", "gauge", "Files waiting in the object's queue.");
    for (const auto& q : queues) sample(out, "sitenet_queue_files", "object", q.object, double(q.files));
    family(out, "sitenet_queue_oldest_age_seconds", "gauge", "Age of the oldest file in the object's queue.");
    for (const auto& q : queues) sample(out, "sitenet_queue_oldest_age_seconds", "object", q.object, q.oldestAgeSeconds);
    family(out, "sitenet_links_up", "gauge", "Channels with an identified remote object.");
    sample(out, "sitenet_links_up", {}, {}, linksUp);
    return out;
}

SiteMetrics& siteMetrics() {
    // A function-local static is built on the first call, and its construction is thread-safe in
    // C++11 and later.
    static SiteMetrics metrics;
    return metrics;
}
