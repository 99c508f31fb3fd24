// Channel status files, operator command files and the daily traffic counters: the files
// through which the service and the workstation share the state of every link channel.
//
// Folder rules (the data tree's general rules in data_tree.h apply):
// - Status files "Ts/Stat/Stat/<n>.st" are written by the service only, under "<n>.st.tmp" in
//   the same folder and renamed over the old file, so a reader never meets half a record.
//   Readers open "<n>.st" alone and skip every other name; clearStatus removes temporaries too.
// - Command files "Ts/Stat/Cmd/<nn>-<parameter>.<code>" are written by the workstation (and by
//   the service for its own mode restore) under "~" + the final name and renamed; the service
//   takes (and deletes) them. A "~" name never matches a channel's digits, so it is never taken.
// - "Ts/Stat/stat.day" is written by the service (temporary "stat.day.tmp", then renamed) and
//   read by both programs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "date_time.h"

class o_stream;

// Sizes that the workstation and the service rely on (both ends of the status file).
inline constexpr int32_t kStatRecSize = 245;
inline constexpr int32_t kChStatSize = 151;
// Channel numbers: 0..256 may be written, status files are read for 1..256.
inline constexpr int kMaxChannelNo = 256;

// Row kinds of a status file.
enum : uint8_t {
    rk_summary = 0,
    rk_active = 1,    // outgoing, sending
    rk_pending = 2,   // outgoing, head sent, not yet accepted
    rk_waiting = 3,   // outgoing, waiting for its turn
    rk_incoming = 4,  // a slot of the incoming table
    rk_received = 5,  // completely received, not yet taken
};

// Operator command codes (the extension of a command file).
namespace chCmd {
inline constexpr int reset = 0;
inline constexpr int on = 1;
inline constexpr int outgoing = 2;
inline constexpr int receive = 3;
inline constexpr int off = 4;
inline constexpr int hold = 5;
inline constexpr int priorityUp = 6;
inline constexpr int priorityDown = 7;
inline constexpr int cancel = 8;
inline constexpr int answer = 9;
inline constexpr int tcpInterval = 10;
inline constexpr int tcpBlockCount = 11;
inline constexpr int invalid = 12;  // what a command file with an unreadable code carries
}  // namespace chCmd

// The daily counters that the service keeps (4..7 exist in the file but are not counted).
namespace trafficCounter {
inline constexpr int ownSent = 0;        // own message sent
inline constexpr int received = 1;       // message received for this site
inline constexpr int transitSent = 2;    // transit message sent
inline constexpr int transitPassed = 3;  // message passed on in transit
inline constexpr int count = 8;
}  // namespace trafficCounter

// One channel row of a status file. Texts are UTF-8 and kept whole in memory; the file keeps
// the first 31 (key) or 63 (reason) cp1251 characters.
struct o_chStat {
    int32_t rowSize = kChStatSize;
    // Engine channel id; 0 for the pending channel, the negated id for a waiting one.
    int32_t number = 0;
    std::string key;        // file or stream key; the engine name on the summary row
    TDateTime created = 0;  // summary row: start of the connection
    uint8_t rowKind = rk_summary;
    uint8_t content = 0;  // 0 file, 1 pipe, other values other streams
    int32_t initPriority = 0;
    int32_t priority = 0;
    int32_t size = 0;      // summary row: the maximum block size for pipe channels
    int32_t position = 0;  // never below startPos
    uint8_t state = 0;     // the highest state the channel has reached
    TDateTime stateTime = 0;
    double speed = 0;  // kilobytes per second (bytes per millisecond)
    std::string stateReason;
    int32_t startPos = 0;  // resume point
};

// The status record that heads a status file.
struct o_chStatRec {
    int32_t recSize = kStatRecSize;
    std::string deviceName;  // up to 63 characters in the file
    TDateTime written = 0;
    TDateTime stateSince = 0;
    uint8_t chType = 0;  // 0 switched, 1 dedicated AT, 2 direct COM, 3 TCP
    uint8_t cts = 0, dsr = 0, dcd = 0, ring = 0;
    int32_t lineSpeed1 = 0, lineSpeed2 = 0;
    int32_t outRate = 0, inRate = 0;  // the engine's averages, bytes per second
    uint8_t effMode = 0;
    uint8_t mode = 0;        // 5 = by schedule
    std::string statusText;  // up to 63
    uint8_t hold = 0;
    uint8_t holdByRemote = 0;
    int32_t peerNo = 0;    // the engine's remote site identifier, 0 when none
    std::string peerName;  // up to 31
    int32_t maxBlock = 0;  // current maximum block size for files
    int32_t tcpInterval = 0;
    int32_t tcpBlockCount = 0;
};

// Field by field, little-endian; false when the stream is short. The size fields are written
// as 245/151 whatever the struct holds; reading refuses other sizes and bounds every length
// byte by its field's capacity.
bool writeStatRecord(o_stream& s, const o_chStatRec& rec);
bool readStatRecord(o_stream& s, o_chStatRec& rec);
bool writeChStat(o_stream& s, const o_chStat& row);
bool readChStat(o_stream& s, o_chStat& row);

// What a link channel knows of itself and its device when it publishes its state. The line
// fields count only where the line has them (see buildStatusRecord).
struct o_chStatSource {
    std::string deviceName;
    TDateTime stateSince = 0;
    uint8_t chType = 0;
    bool cts = false, dsr = false, dcd = false, ring = false;
    int32_t lineSpeed1 = 0, lineSpeed2 = 0;
    uint8_t effMode = 0, mode = 0;
    std::string statusText;
    bool hold = false, holdByRemote = false;
    uint32_t remoteSiteId = 0;  // the engine's
    std::string peerName;
    int32_t tcpInterval = 0, tcpBlockCount = 0;
    // From the engine's status snapshot.
    double avgOutRate = 0, avgInRate = 0;  // bytes per second
    int32_t maxFileBlock = 0;
};
// The status record with the moment of now; texts cut to their capacity. Lines and the first
// line speed are copied for switched and direct COM channels, the second speed for switched
// channels only; elsewhere they are zero.
o_chStatRec buildStatusRecord(const o_chStatSource& src);

// ---- status files
// Creates or replaces the status file of channel 0..256: the record, then every row.
bool writeStatus(int channel, const o_chStatRec& rec, const std::vector<o_chStat>& rows,
                 std::string& errorText);
// Publishes the status file of one channel. A link channel publishes its state on every full
// step, which comes many times a second while files flow; rewriting the file each time costs a
// temporary file and a rename for nothing. The file is rewritten when what it shows changed (the
// moment of writing aside), at most every kMinGapMs, and at least every kRefreshMs even when
// nothing changed: the workstation takes a record older than two minutes for a dead service. A
// change held back by the gap is written by the first publication after it, so the last state
// always reaches the file while the channel keeps publishing.
class o_statusPublisher {
  public:
    static constexpr uint32_t kMinGapMs = 250;
    static constexpr uint32_t kRefreshMs = 30000;

    // False only when a write that was due failed (with the error text); the next publication
    // then tries again.
    bool publish(int channel, const o_chStatRec& rec, const std::vector<o_chStat>& rows,
                 std::string& errorText);
    // Deletes the channel's status file; the next publication writes whatever it is given.
    bool remove(int channel, std::string& errorText);

  private:
    std::string shown_;  // the file's bytes as last written, the moment of writing zeroed
    uint32_t writtenAt_ = 0;
    bool written_ = false;
};

// A missing file is no error.
bool deleteStatus(int channel, std::string& errorText);

// ---- link protection beside the status file
// The status record's layout is fixed, so whether a TCP link runs inside TLS is told by a file
// of its own beside it, "Ts/Stat/Stat/<n>.tls": one line "encrypted " + the peer key's
// fingerprint. No file: the link is in clear (or down). Readers of "<n>.st" never open it.
std::string linkSecurityFile(int channel);
// Writes the file (fingerprint non-empty) or removes it (empty).
bool writeLinkSecurity(int channel, const std::string& fingerprint, std::string& errorText);
// The peer key's fingerprint of an encrypted link, empty when the link is in clear.
std::string readLinkSecurity(int channel);
// Deletes every file of the status folder, temporaries included.
bool clearStatus(std::string& errorText);
// Reads the status file of channel 1..256. On a torn file the record and the whole rows read
// so far are kept and the result is false with "ошибка чтения данных"; rec.recSize is 0 when
// no whole record was read.
bool readStatus(int channel, bool withRows, o_chStatRec& rec, std::vector<o_chStat>& rows,
                std::string& errorText);
// Channels 1..256 that have a status file, ascending.
std::vector<int> statusChannels();

// ---- command files
// "07-" + parameter + "." + code: the channel number with at least two digits.
std::string commandFileName(int channel, int code, const std::string& parameter);
bool writeCommand(int channel, int code, const std::string& parameter, std::string& errorText);
// Takes the oldest command file of the channel and deletes it. True when a command for this
// channel was taken; code is chCmd::invalid when the name's code is not a number. False with
// an empty error text when there was none; with a text when the file could not be deleted
// (the command is then not carried out, so it cannot repeat on every tick).
bool takeCommand(int channel, int& code, std::string& parameter, std::string& errorText);

// ---- display words shared by the workstation and siteCtl
std::string commandWord(int code);
std::string rowKindWord(int kind);
std::string rowKindMark(int kind);
// "-", "-!" and "-hold" by what they are; other keys as they are.
std::string statKeyText(const std::string& key);
std::string chTypeText(int type);
std::string chModeText(int mode);
// (priority - 100) / 10, not below 0.
int32_t priorityShown(int32_t priority);

// ---- daily traffic counters
// "Ts/Stat/stat.day".
std::string trafficFile();

// The counters of the current and the previous year, as the counters file holds them. The
// service and the workstation each own one.
class o_trafficDay {
  public:
    static constexpr int kMonths = 12, kDays = 31;
    static constexpr int kBlockInts = kMonths * kDays * trafficCounter::count;  // 2976
    static constexpr uint32_t kTrafficFlushMs = 60000;
    static constexpr int kBlockBytes = kBlockInts * 4;                          // 11904
    // The block's year lives in the slot of 30 February, counter 0 (byte offset 1920).
    static constexpr int kYearSlot = (1 * kDays + 29) * trafficCounter::count;

    // Empty: trafficFile() of the data tree at the time of use.
    explicit o_trafficDay(std::string path = {}) : path_(std::move(path)) {}
    void setFile(const std::string& path) { path_ = path; }
    std::string file() const;

    // Both blocks zero, the file counts as not read yet.
    void clear();
    // Adds one to today's counter i (0..7; others ignored), in memory: saveTraffic writes it.
    void countTraffic(int i);
    // Counts taken since the file was last written here.
    bool pending() const { return pending_; }
    // Replaces the file with the counters when counts are pending; flushed at most once every
    // kTrafficFlushMs.
    bool saveTraffic(std::string& errorText);
    // Reads the file when it changed since it was last read or written here.
    bool loadTraffic(std::string& errorText);

    // The stored year of the current block, 0 when none was stored yet.
    int32_t year() const { return blocks_[kYearSlot]; }
    // block 0 current year, 1 previous; month 1..12, day 1..31; 0 outside.
    int32_t value(int block, int month, int day, int counter) const;
    // The counter of a calendar date, from whichever block holds that year (0 when none).
    int32_t count(int year, int month, int day, int counter) const;

  private:
    static int index(int month, int day, int counter) {
        return ((month - 1) * kDays + (day - 1)) * trafficCounter::count + counter;
    }
    std::string path_;
    std::array<int32_t, 2 * kBlockInts> blocks_{};
    // The file as last read or written here: modification time (ns) and inode.
    int64_t seenNs_ = 0;
    uint64_t seenIno_ = 0;
    bool pending_ = false;
    bool flushed_ = false;     // a count was written with the flushes since this object exists
    uint32_t flushedAt_ = 0;   // tickCount() of that write
};
