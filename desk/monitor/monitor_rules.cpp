// The link monitor's rules; see monitor_rules.h.
#include "monitor_rules.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "diag_log.h"
#include "event_journal.h"
#include "text.h"

namespace {

// TDateTime counts days in its whole part, so two moments are on the same day when their floors
// match: 10.2 and 10.9 are, 10.9 and 11.1 are not.
bool sameDay(TDateTime a, TDateTime b) { return std::floor(a) == std::floor(b); }

// Uses snprintf's "%.*f", so decimals sets the digits after the point: fixed(3.14159, 2) gives
// "3.14".
std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace

// The day test compares the moment with now through sameDay; today's moments get timeText's "h"
// form and all others its "0" form.
std::string gridMoment(TDateTime moment, TDateTime now) {
    return sameDay(moment, now) ? timeText("h", moment) : timeText("0", moment);
}

// "Свободен" must match the whole text, while the pause text counts anywhere in it, so any status
// that contains it is idle.
bool tcpIdle(const std::string& statusText) {
    return statusText.empty() || statusText == "Свободен" ||
           statusText.find("Перерыв между соединениями") != std::string::npos;
}

// Trace: [serial, TCP idle, TCP busy, TCP idle, TCP busy] gives [0, 2, 4]: the first TCP channel
// takes row 1, the busy one at index 2 takes it over, the idle one at index 3 gets none, and the
// last busy one appends.
std::vector<size_t> physicalRows(const std::vector<ReadChannel>& channels) {
    constexpr uint8_t kTcp = 3;
    std::vector<size_t> rows;
    std::optional<size_t> tcpRow;  // the row the first TCP channel took
    bool tcpRowIdle = false;
    for (size_t i = 0; i < channels.size(); ++i) {
        const ReadChannel& ch = channels[i];
        // An unread channel keeps its row whatever its type, because the idle test needs the
        // status text of a read record.
        if (!ch.read || ch.rec.chType != kTcp) {
            rows.push_back(i);
            continue;
        }
        const bool idle = tcpIdle(ch.rec.statusText);
        if (!tcpRow) {
            tcpRow = rows.size();
            tcpRowIdle = idle;
            rows.push_back(i);
        } else if (tcpRowIdle && !idle) {
            rows[*tcpRow] = i;
            tcpRowIdle = false;
        } else if (!idle) {
            rows.push_back(i);
        }
    }
    return rows;
}

std::vector<std::string> physicalCells(int row, const ReadChannel& ch, TDateTime now) {
    return {std::to_string(row) + " " + chTypeText(ch.rec.chType),
            gridMoment(ch.rec.written, now),
            ch.rec.peerName,
            ch.rec.statusText,
            std::to_string(ch.rec.maxBlock),
            std::to_string(ch.number)};
}

// Rows are rebuilt in physicalRows order; an unread channel reuses the cells of its previous row
// matched by channel number, and one with no previous row is dropped.
void PhysicalGrid::refresh(const std::vector<ReadChannel>& channels, TDateTime now) {
    std::vector<Row> next;
    for (size_t i : physicalRows(channels)) {
        const ReadChannel& ch = channels[i];
        Row row{ch.number, {}};
        if (ch.read) {
            // The row number counts the rows kept so far, so a dropped unread channel leaves no
            // gap in the numbering.
            row.cells = physicalCells(static_cast<int>(next.size()) + 1, ch, now);
        } else {
            bool had = false;
            for (const Row& old : rows_) {
                if (old.channel != ch.number) continue;
                had = true;
                row.cells = old.cells;
                // Blanks the rightmost non-empty cell and keeps it as an empty string, so a
                // six-cell row is fully blank after six unread refreshes, yet it stays because a
                // previous row was found.
                for (auto c = row.cells.rbegin(); c != row.cells.rend(); ++c) {
                    if (c->empty()) continue;
                    c->clear();
                    break;
                }
            }
            if (!had) continue;
        }
        next.push_back(std::move(row));
    }
    rows_ = std::move(next);
}

// A line hold by this side wins over a hold by the remote side; at most one suffix is added.
std::string modeLine(const o_chStatRec& rec) {
    std::string s = chModeText(rec.mode == 5 ? rec.effMode : rec.mode);
    if (rec.hold) s += " + удерж.линии";
    else if (rec.holdByRemote) s += " + удерж.с той стороны";
    return s;
}

std::string peerLine(const o_chStatRec& rec) {
    std::string s = rec.peerName;
    if (rec.peerNo > 0) s += ", " + std::to_string(rec.peerNo);
    return s;
}

// Type 3 is the TCP type, the same value physicalRows uses.
std::string securityLine(const o_chStatRec& rec, const std::string& peerKey) {
    if (rec.chType != 3) return {};
    if (!peerKey.empty()) return "зашифрована (TLS)";
    return rec.peerName.empty() ? std::string() : "не зашифрована";
}

std::string peerKeyLines(const o_chStatRec& rec, const std::string& peerKey) {
    if (rec.chType != 3 || peerKey.empty()) return {};
    // "XXXX:" is five characters: the ninth group begins the second line.
    constexpr size_t kHalf = 8 * 5;
    // A key of exactly 40 characters stays on one line; a longer one is split after the 40th, and
    // the rest, however long, goes on the second line.
    if (peerKey.size() <= kHalf) return peerKey;
    return peerKey.substr(0, kHalf) + "\n" + peerKey.substr(kHalf);
}

// Divides by 1024, so 2048 bytes per second gives "2.00".
std::string kbText(double bytesPerSecond) { return fixed(bytesPerSecond / 1024.0, 2); }

std::string exchangeSpeedLine(const o_chStatRec& rec) {
    return kbText(rec.outRate) + " / " + kbText(rec.inRate);
}

// With a first speed of zero or below only that value shows, e.g. "0.00".
std::string connectSpeedLine(const o_chStatRec& rec) {
    std::string s = kbText(rec.lineSpeed1);
    if (rec.lineSpeed1 > 0) s += " / " + kbText(rec.lineSpeed2);
    return s;
}

// Each lamp is its colour when the signal byte is non-zero, else empty; the cd lamp follows the
// dcd field.
Lamps lampColours(const o_chStatRec& rec) {
    auto lamp = [](uint8_t on, const char* colour) { return std::string(on ? colour : ""); };
    return {lamp(rec.dsr, "lime"), lamp(rec.cts, "lime"), lamp(rec.dcd, "yellow"),
            lamp(rec.ring, "red")};
}

// Only types 0 and 1 in modes 1 to 3 can answer; TCP lines get no mode buttons.
ChannelActions channelActions(const o_chStatRec& rec) {
    ChannelActions a;
    a.modes = rec.chType != 3;
    a.reset = a.delFile = true;
    a.answer = (rec.chType == 0 || rec.chType == 1) && rec.mode >= 1 && rec.mode <= 3;
    return a;
}

// The guard makes done positive. Without speed, the elapsed pace is extended: size 1100, position
// 600, start 100, 0.01 days elapsed gives left 500, done 500, and an end at now plus 0.01 days.
std::optional<TDateTime> estimatedEnd(const o_chStat& row, TDateTime now) {
    if (row.position <= 1 || row.created <= 0 || row.startPos >= row.position) return {};
    const double elapsed = now - row.created;  // days
    if (elapsed <= 0) return {};
    const double left = static_cast<double>(row.size) - row.position;
    const double done = static_cast<double>(row.position) - row.startPos;
    // With a speed of at least 1, the divisor adds the average per day and the speed times
    // 86400000, and the quotient is doubled.
    if (row.speed >= 1) return now + left / (done / elapsed + row.speed * 86400000.0) * 2;
    return now + elapsed * left / done;
}

std::string estimatedEndText(const o_chStat& row, TDateTime now) {
    const auto end = estimatedEnd(row, now);
    if (!end) return {};
    return sameDay(*end, now) ? timeText("h", *end) : timeText("d", *end);
}

std::string speedLine(const o_chStat& row, TDateTime now) {
    std::string s = fixed(row.speed, 1) + " / ";
    // Days become seconds; an average needs a set creation moment and at least 2 seconds, so 20000
    // bytes over 4 seconds gives "5.0", and before that the line ends in " / ".
    const double seconds = (now - row.created) * 86400.0;
    if (row.created > 0 && seconds >= 2)
        s += fixed((static_cast<double>(row.position) - row.startPos) / 1000.0 / seconds, 1);
    return s;
}

std::string sizeLine(const o_chStat& row) {
    return std::to_string(row.position) + "/" + std::to_string(row.size);
}

// Cancel allows only the two named kinds, while the priority range also admits any kind whose
// value lies between them.
bool canCancel(uint8_t rowKind) { return rowKind == rk_active || rowKind == rk_waiting; }
bool canChangePriority(uint8_t rowKind) { return rowKind >= rk_active && rowKind <= rk_waiting; }

// A virtual-channel content takes precedence; otherwise a shown initial priority above 3 counts as
// non-urgent.
std::string commandDetail(const o_chStat& row, const std::string& peer) {
    std::string s;
    if (row.content != 0) s = " для вирт.канала";
    else if (priorityShown(row.initPriority) > 3) s = " для несрочного сообщ. ";
    else s = " для срочного сообщ. ";
    return s + ", объект \"" + peer + "\", текущий приоритет " +
           std::to_string(priorityShown(row.priority));
}

// On a write failure only the journal entry is made. On success, the log line carries the channel
// number and the journal entry does not.
bool issueChannelCommand(const CommandRequest& r) {
    const std::string name = commandWord(r.code);
    std::string err;
    if (!writeCommand(r.channel, r.code, r.parameter, err)) {
        logWithJournal("", 2,
                       "Ошибка выдачи каналу " + r.deviceName + " команды \"" + name + "\" :" + err,
                       true);
        return false;
    }
    logLine("",
            "Выдача каналу " + r.deviceName + " (" + std::to_string(r.channel) + ") команды \"" +
                name + "\"" + r.detail,
            4);
    logWithJournal("", 1, "Выдача каналу " + r.deviceName + " команды \"" + name + "\"" + r.detail,
                   true);
    // These extra entries mark a crossing between the classes commandDetail uses: raising a
    // non-urgent message whose current shown priority is 4, or lowering an urgent one whose
    // current shown priority is 3.
    if (r.code == chCmd::priorityUp && r.initShown > 3 && r.currentShown == 4)
        logWithJournal("", 2, "Увеличение приоритета несрочного сообщения до уровня срочного", true);
    if (r.code == chCmd::priorityDown && r.initShown >= 0 && r.initShown < 4 &&
        r.currentShown == 3)
        logWithJournal("", 2, "Уменьшение приоритета срочного сообщения до уровня несрочного", true);
    return true;
}

// Ends with "\r\n", so it forms one whole line of the log it starts.
std::string modemPollLine(int port, TDateTime now) {
    return timeText("0", now) + " ---- Опрос модема на COM" + std::to_string(port) + "\r\n";
}

// The first group waits 600 seconds and the second 10; every other kind, including noBus, timeout,
// other and none, waits 60.
int serviceRetrySeconds(SvcErr kind) {
    switch (kind) {
        case SvcErr::noPath:
        case SvcErr::accessDenied:
        case SvcErr::invalidName:
        case SvcErr::disabled:
        case SvcErr::masked:
        case SvcErr::noService:
        case SvcErr::depFailed:
        case SvcErr::logonFailed:
        case SvcErr::markedForDelete:
            return 600;
        case SvcErr::alreadyRunning:
        case SvcErr::invalidArgument:
        case SvcErr::locked:
            return 10;
        default:
            return 60;
    }
}

// Matching is exact and case-sensitive; an unlisted name, or an empty one, gives other.
SvcErr svcErrOfDbus(const std::string& name) {
    static const std::pair<const char*, SvcErr> kNames[] = {
        {"org.freedesktop.systemd1.NoSuchUnit", SvcErr::noService},
        {"org.freedesktop.systemd1.UnitMasked", SvcErr::masked},
        {"org.freedesktop.systemd1.OnlyByDependency", SvcErr::disabled},
        {"org.freedesktop.systemd1.JobTypeNotApplicable", SvcErr::disabled},
        {"org.freedesktop.systemd1.TransactionIsDestructive", SvcErr::locked},
        {"org.freedesktop.systemd1.TransactionJobsConflicting", SvcErr::locked},
        {"org.freedesktop.systemd1.UnitIsBound", SvcErr::depFailed},
        {"org.freedesktop.systemd1.NoSuchProcess", SvcErr::logonFailed},
        {"org.freedesktop.DBus.Error.AccessDenied", SvcErr::accessDenied},
        {"org.freedesktop.DBus.Error.AuthFailed", SvcErr::accessDenied},
        {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", SvcErr::accessDenied},
        {"org.freedesktop.DBus.Error.FileNotFound", SvcErr::noPath},
        {"org.freedesktop.DBus.Error.InvalidArgs", SvcErr::invalidArgument},
        {"org.freedesktop.DBus.Error.NoReply", SvcErr::timeout},
        {"org.freedesktop.DBus.Error.Timeout", SvcErr::timeout},
        {"org.freedesktop.DBus.Error.TimedOut", SvcErr::timeout},
        {"org.freedesktop.DBus.Error.ServiceUnknown", SvcErr::noBus},
        {"org.freedesktop.DBus.Error.NoServer", SvcErr::noBus},
        {"org.freedesktop.DBus.Error.Disconnected", SvcErr::noBus},
    };
    for (const auto& [n, kind] : kNames)
        if (name == n) return kind;
    return SvcErr::other;
}

// The first call always tries, because waiting_ starts false. Each attempt, failed or not, sets
// the next one; a connect failure of kind noBus, for example, waits 60 seconds, i.e. 60000 ticks,
// since seconds are multiplied by 1000.
bool ServiceStarter::tryStart(ServiceManagerLink& link) {
    const uint32_t now = tickCount();
    if (waiting_ && tickAfter(nextTry_, now)) return false;
    int wait = 60;
    auto fail = [&](const char* what, const SvcResult& r) {
        logLine("", std::string(what) + ": " + r.text, 1);
        wait = serviceRetrySeconds(r.kind);
    };
    // The steps run in order and stop at the first failure, whose kind then chooses the wait.
    if (SvcResult r = link.connect(); !r.ok()) {
        fail("Ошибка подключения к менеджеру служб", r);
    } else if (SvcResult r = link.openService(kUnit); !r.ok()) {
        fail("Ошибка подключения к службе", r);
    } else {
        bool stopped = false;
        if (SvcResult q = link.queryState(stopped); !q.ok()) {
            fail("Ошибка запроса состояния службы", q);
        } else {
            // A successful query rechecks after 10 seconds, unless a failed start then sets the
            // wait by its kind.
            wait = 10;
            if (stopped) {
                logLine("", "Обнаружен останов службы, попытка запуска...", 1);
                if (SvcResult s = link.start(); !s.ok()) fail("Ошибка запуска службы", s);
                else logLine("", "Служба успешно запущена", 1);
            }
        }
    }
    lastWait_ = wait;
    waiting_ = true;
    nextTry_ = now + static_cast<uint32_t>(wait) * 1000u;
    return true;
}
