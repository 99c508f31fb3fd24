// The rules of the link monitor, apart from its widgets: which physical channels get a grid row,
// the texts of the detail fields, the estimated end of a transfer, the detail and journal texts
// of an operator command, and how long to wait before the next attempt to start the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel_status.h"
#include "date_time.h"

// A record older than this counts as stale (2 minutes).
inline constexpr double kStaleDays = 1.0 / 720.0;

// "hh:nn:ss" for a moment of today, else "dd.mm.yy  hh:nn:ss".
std::string gridMoment(TDateTime moment, TDateTime now);

// A TCP channel counts as idle when its status text is "Свободен", empty, or speaks of the pause
// between connections.
bool tcpIdle(const std::string& statusText);

// One channel as the list refresh read it.
struct ReadChannel {
    int number = 0;
    bool read = false;  // a whole status record was read
    o_chStatRec rec;
};

// Which read channels get a row of the physical channel grid, in row order (indices into
// `channels`). Idle TCP channels share one row: the first TCP channel takes it, a busy TCP
// channel after an idle one takes it over, further idle TCP channels get none. A channel that
// could not be read keeps a row (its cells fade, see PhysicalGrid).
std::vector<size_t> physicalRows(const std::vector<ReadChannel>& channels);

// The six cells of a physical channel row: "N type", written, peer, state, block, channel.
std::vector<std::string> physicalCells(int row, const ReadChannel& ch, TDateTime now);

// The physical channel grid across refreshes: the rows of readable channels are built anew, a
// channel that cannot be read keeps its last cells and loses one of them per refresh, from the
// right. Channel numbers that never had a row get none.
class PhysicalGrid {
  public:
    struct Row {
        int channel = 0;
        std::vector<std::string> cells;
    };
    // The channels 1 up to the highest present, as read now.
    void refresh(const std::vector<ReadChannel>& channels, TDateTime now);
    const std::vector<Row>& rows() const { return rows_; }

  private:
    std::vector<Row> rows_;
};

// "Режим работы": the mode text (the effective mode's when the mode is 5, by schedule), with
// " + удерж.линии" or " + удерж.с той стороны".
std::string modeLine(const o_chStatRec& rec);
// "Абонент": the peer name, and ", " + number when it is positive.
std::string peerLine(const o_chStatRec& rec);
// "Защита связи" of a TCP channel: "зашифрована (TLS)" when the service named the peer's key
// (peerKey, from the file beside the status file), "не зашифрована" when a peer is connected
// without one; empty for a TCP channel without a peer and for every other kind of line.
std::string securityLine(const o_chStatRec& rec, const std::string& peerKey);
// The peer key's fingerprint as shown under it: two lines of eight groups; empty when the link
// is not encrypted.
std::string peerKeyLines(const o_chStatRec& rec, const std::string& peerKey);
// Bytes per second as kilobytes with two decimals.
std::string kbText(double bytesPerSecond);
// Outgoing and incoming exchange speeds, " / " between them.
std::string exchangeSpeedLine(const o_chStatRec& rec);
// The first connection speed, and " / " + the second when the first is positive.
std::string connectSpeedLine(const o_chStatRec& rec);

// The colours of the modem-line lamps ("" when the line is off).
struct Lamps {
    std::string dsr, cts, cd, ring;
};
Lamps lampColours(const o_chStatRec& rec);

// What the action buttons of a physical channel allow.
struct ChannelActions {
    bool modes = false;  // " Режим работы" and "Удержание"
    bool reset = false, delFile = false;
    bool answer = false;  // "Ответ модема"
};
ChannelActions channelActions(const o_chStatRec& rec);

// The estimated end of a transfer; none when the position is at most 1, the creation moment is
// unset or nothing was transferred since the start position.
std::optional<TDateTime> estimatedEnd(const o_chStat& row, TDateTime now);
// "hh:nn:ss" when it falls on today, else "dd.mm.yy"; empty for none.
std::string estimatedEndText(const o_chStat& row, TDateTime now);
// The current speed with one decimal, " / ", and — once the channel has existed for 2 seconds —
// the average since its creation in kilobytes per second.
std::string speedLine(const o_chStat& row, TDateTime now);
// "position/size".
std::string sizeLine(const o_chStat& row);
// Row kinds whose channel can be taken off the line, and whose priority can be changed.
bool canCancel(uint8_t rowKind);
bool canChangePriority(uint8_t rowKind);

// ---- operator commands
// The command detail for codes 6..8 on a virtual channel; peer: the remote object's name.
std::string commandDetail(const o_chStat& row, const std::string& peer);
struct CommandRequest {
    int channel = 0;
    int code = 0;
    std::string parameter;
    std::string deviceName;
    std::string detail;
    // Displayed priorities of the virtual channel (-1 without one).
    int initShown = -1, currentShown = -1;
};
// Writes the command file and logs and journals it; false (journalled) when it was not written.
bool issueChannelCommand(const CommandRequest& request);

// The line that replaces modem.log before a modem poll on port n.
std::string modemPollLine(int port, TDateTime now);

// ---- starting the service
enum class SvcErr {
    none,
    noBus,           // the service manager cannot be reached
    timeout,         // it did not answer in time
    noPath,          // the unit's file is gone
    accessDenied,
    invalidName,
    disabled,        // the unit refuses to be started by hand
    masked,
    noService,       // no such unit
    depFailed,       // a unit it depends on failed
    logonFailed,     // the service user does not exist
    markedForDelete,
    alreadyRunning,
    invalidArgument,
    locked,          // another job holds the unit
    other,
};
struct SvcResult {
    SvcErr kind = SvcErr::none;
    std::string text;
    bool ok() const { return kind == SvcErr::none; }
};
// Seconds before the next attempt after a failure of this kind.
int serviceRetrySeconds(SvcErr kind);
// The kind of a D-Bus error name (the bus's own and systemd's).
SvcErr svcErrOfDbus(const std::string& errorName);

// How the service manager is reached (D-Bus in the program, a fake in tests).
class ServiceManagerLink {
  public:
    virtual ~ServiceManagerLink() = default;
    virtual SvcResult connect() = 0;
    virtual SvcResult openService(const std::string& unit) = 0;
    // stopped: the unit is inactive or failed.
    virtual SvcResult queryState(bool& stopped) = 0;
    virtual SvcResult start() = 0;
};

// One attempt at most per waiting time: query the unit, start it when it is stopped, log what
// happened. The waiting time is measured on the tick counter.
class ServiceStarter {
  public:
    static constexpr const char* kUnit = "sv144_mdmDialer.service";
    // True when an attempt was made.
    bool tryStart(ServiceManagerLink& link);
    // Seconds the last attempt set to wait.
    int lastWait() const { return lastWait_; }

  private:
    bool waiting_ = false;
    uint32_t nextTry_ = 0;
    int lastWait_ = 0;
};
