// siteCtl status, command and traffic: the link state the service publishes for every channel,
// operator commands to a channel, and the daily traffic counters, shown with the words of the
// workstation's monitor.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/block_engine.h"
#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "siteCtl.h"
#include "data_tree.h"
#include "channel_status.h"

namespace {

void statusUsage(std::ostream& out) {
    out << "usage: siteCtl status [N] [--watch [--interval SECONDS] [--count K]]\n"
           "\n"
           "Shows the status record and the virtual channels of every link channel that has a\n"
           "status file (or of channel N), as the service last wrote them: channel type, line\n"
           "state, state text, modes, peer, hold marks, rates, block size, modem lines or TCP\n"
           "settings, then one line per virtual channel with its direction mark and word,\n"
           "engine id, key, priority, size, positions, speed and moments.\n"
           "\n"
           "  --watch            redraw every second until interrupted (Ctrl-C)\n"
           "  --interval SECONDS time between redraws (default 1; fractions allowed)\n"
           "  --count K          stop after K redraws\n"
           "\n"
           "Exit code 0; 1 when channel N has no readable status file; 2 on misuse.\n";
}

void commandUsage(std::ostream& out) {
    out << "usage: siteCtl command N CODE [PARAM]\n"
           "\n"
           "Gives channel N an operator command, as the workstation's monitor does: a command\n"
           "file that the service takes on its next full step. Codes:\n";
    // One line per code, from 0 up to chCmd::invalid. The two TCP codes get fixed texts, and codes
    // from priorityUp through cancel note that PARAM is the engine channel id.
    for (int c = 0; c < chCmd::invalid; ++c) {
        std::string word = commandWord(c);
        if (c == chCmd::tcpInterval) word = "TCP work interval (PARAM: the new interval)";
        if (c == chCmd::tcpBlockCount) word = "TCP block count (PARAM: the new count)";
        if (c >= chCmd::priorityUp && c <= chCmd::cancel) word += " (PARAM: engine channel id)";
        out << "  " << std::setw(2) << c << "  " << word << "\n";
    }
    out << "\nExit code 0 when the file was written, 1 when refused, 2 on misuse.\n";
}

void trafficUsage(std::ostream& out) {
    out << "usage: siteCtl traffic\n"
           "\n"
           "Shows the service's daily traffic counters (Ts/Stat/stat.day) of this month\n"
           "and of last month: one row per day, one column per counter.\n";
}

std::string moment(TDateTime t) { return timeText("4", t); }

// Converts bytes per second to kB/s with two decimals: 2048 gives "2.00", 1536 gives "1.50".
std::string kbPerSecond(double bytesPerSecond) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(2) << bytesPerSecond / 1024.0;
    return s.str();
}

// 0 and 1 name file and pipe; every other value prints as stream.
std::string contentWord(uint8_t content) {
    if (content == 0) return "file";
    if (content == 1) return "pipe";
    return "stream";
}

std::string onOff(uint8_t v) { return onOffText('v', v != 0); }

// One channel's status record and rows.
void printChannel(std::ostream& out, int channel, const o_chStatRec& rec,
                  const std::vector<o_chStat>& rows) {
    out << "channel " << channel << "  " << chTypeText(rec.chType) << "  " << rec.deviceName
        << "\n";
    out << "  written       " << moment(rec.written) << "\n";
    // The summary is taken only from the first row, and only if that row is marked rk_summary.
    // Without it, the line state, pipe counts and connection moment are left out.
    const o_chStat* summary = !rows.empty() && rows[0].rowKind == rk_summary ? &rows[0] : nullptr;
    if (summary) out << "  line          " << connStateWord(summary->state) << "\n";
    out << "  state         " << rec.statusText << "\n";
    out << "  since         " << moment(rec.stateSince) << "\n";
    out << "  mode          " << chModeText(rec.effMode)
        << " (set: " << (rec.mode == 5 ? std::string("по расписанию") : chModeText(rec.mode))
        << ")\n";
    out << "  peer          "
        << (rec.peerName.empty() && rec.peerNo == 0
                ? std::string("-")
                : rec.peerName + " (" + std::to_string(rec.peerNo) + ")")
        << "\n";
    out << "  hold line     " << onOff(rec.hold) << ", remote hold request "
        << onOff(rec.holdByRemote) << "\n";
    out << "  exchange      out " << kbPerSecond(rec.outRate) << " kB/s, in "
        << kbPerSecond(rec.inRate) << " kB/s\n";
    out << "  block         " << rec.maxBlock;
    if (summary) out << " (pipes " << summary->size << ", current " << summary->position << ")";
    out << "\n";
    if (summary) out << "  connected at  " << moment(summary->created) << "\n";
    // Types 0 and 2 print modem lines and line speeds, and type 3 prints the TCP settings. Any
    // other type prints neither.
    if (rec.chType == 0 || rec.chType == 2) {
        out << "  modem lines   CTS " << int(rec.cts) << "  DSR " << int(rec.dsr) << "  DCD "
            << int(rec.dcd) << "  RI " << int(rec.ring) << "\n";
        out << "  line speeds   " << rec.lineSpeed1 << " / " << rec.lineSpeed2 << "\n";
    }
    if (rec.chType == 3) {
        out << "  TCP           interval " << rec.tcpInterval << ", blocks " << rec.tcpBlockCount
            << "\n";
        // A non-empty result prints its peer key. Otherwise the link is called in clear only when
        // a peer name is known; with no peer, no link line is printed.
        const std::string fp = readLinkSecurity(channel);
        if (!fp.empty())
            out << "  link          encrypted (TLS), peer key " << fp << "\n";
        else if (!rec.peerName.empty())
            out << "  link          in clear\n";
    }
    size_t n = 0;
    // Counts the rows that are not the summary; each comparison adds 0 or 1.
    for (const auto& r : rows) n += r.rowKind != rk_summary;
    if (n == 0) {
        out << "  no virtual channels\n";
        return;
    }
    out << "  <?>  id    kind                    content prio  size       position   start      "
           "kB/s     created              key\n";
    for (const auto& r : rows) {
        if (r.rowKind == rk_summary) continue;
        std::string kind = rowKindWord(r.rowKind);
        // Column widths count characters, not the bytes of Cyrillic letters.
        const size_t kindLen = cp1251Length(kind);
        // The kind is padded to 23 characters by hand, because setw would count the bytes of a
        // multibyte text.
        if (kindLen < 23) kind += std::string(23 - kindLen, ' ');
        std::ostringstream speed;
        speed << std::fixed << std::setprecision(2) << r.speed;
        // std::left applies to every setw field of the row, and std::right is restored at its end
        // so later output is right-aligned again.
        out << "  " << std::left << std::setw(4) << rowKindMark(r.rowKind) << " " << std::setw(5)
            << r.number << " " << kind << " " << std::setw(7) << contentWord(r.content) << " "
            << std::setw(5)
            << (std::to_string(priorityShown(r.initPriority)) + "/" +
                std::to_string(priorityShown(r.priority)))
            << " " << std::setw(10) << r.size << " " << std::setw(10) << r.position << " "
            << std::setw(10) << r.startPos << " " << std::setw(8) << speed.str() << " "
            << std::setw(20) << moment(r.created) << " " << statKeyText(r.key) << std::right
            << "\n";
        if (!r.stateReason.empty())
            out << "       state " << int(r.state) << " at " << moment(r.stateTime) << ": "
                << r.stateReason << "\n";
    }
}

// One drawing of every channel (channel 0) or of one channel; the exit code.
int drawStatus(int channel, std::ostream& out, std::ostream& err) {
    out << "link status at " << moment(nowDateTime()) << "\n";
    // Channel 0 means every channel statusChannels lists.
    std::vector<int> channels = channel > 0 ? std::vector<int>{channel} : statusChannels();
    if (channels.empty()) {
        out << "no channel status files in " << statDir() << " (is the service running?)\n";
        return 0;
    }
    int code = 0;
    for (int n : channels) {
        o_chStatRec rec;
        std::vector<o_chStat> rows;
        std::string errorText;
        const bool ok = readStatus(n, true, rec, rows, errorText);
        // When reading fails and rec.recSize stays 0, nothing is printed for the channel. In the
        // all-channels listing, a status file that has vanished since the listing is skipped
        // silently.
        if (!ok && rec.recSize == 0) {
            // A file removed since the listing (the service restarting) is no error there.
            if (channel == 0 && !fileExists(statFile(n))) continue;
            err << "siteCtl status: " << errorText << "\n";
            code = 1;
            continue;
        }
        out << "\n";
        printChannel(out, n, rec, rows);
        // A partly read record is still printed, followed by the error text, and the exit code
        // becomes 1.
        if (!ok) {
            out << "  " << errorText << "\n";
            code = 1;
        }
    }
    return code;
}

// Written only by the SIGINT handler and read by the watch loop. A volatile sig_atomic_t makes
// that write from a signal handler well defined.
volatile std::sig_atomic_t interrupted = 0;
extern "C" void onInterrupt(int) { interrupted = 1; }

}  // namespace

int cmdStatus(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    int channel = 0;
    bool watch = false;
    double interval = 1.0;
    int64_t count = 0;  // 0: until interrupted
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // --help returns as soon as it is reached; an error in an earlier argument is reported
        // first.
        if (a == "--help" || a == "-h") {
            statusUsage(out);
            return 0;
        }
        if (a == "--watch") {
            watch = true;
            continue;
        }
        if (a == "--interval" || a == "--count") {
            if (i + 1 >= args.size()) {
                err << "siteCtl status: option " << a << " needs a value\n";
                return 2;
            }
            const std::string& v = args[++i];
            bool ok = false;
            if (a == "--count") {
                // --count must be a positive number.
                count = parseNumber(v, &ok);
                ok = ok && count > 0;
            } else {
                char* end = nullptr;
                // --interval must be a number in 0..3600 filling the whole text: "0.5" passes,
                // while "1s" fails because end stops short of the terminating null.
                interval = std::strtod(v.c_str(), &end);
                ok = !v.empty() && end && *end == '\0' && interval >= 0 && interval <= 3600;
            }
            if (!ok) {
                err << "siteCtl status: bad value for " << a << ": \"" << v << "\"\n";
                return 2;
            }
            continue;
        }
        // A lone "-" is not an option; it falls through to the channel number parse and fails
        // there.
        if (a.size() > 1 && a[0] == '-') {
            err << "siteCtl status: unknown option \"" << a << "\"\n";
            statusUsage(err);
            return 2;
        }
        int32_t n = 0;
        // A second channel number is refused like a bad one, with exit code 1 rather than 2.
        if (channel != 0 || !parseInt32(a, n)) {
            err << "siteCtl status: ошибочный номер порта: " << a << "\n";
            return 1;
        }
        if (n < 1 || n > kMaxChannelNo) {
            err << "siteCtl status: ошибочный номер порта: " << n << "\n";
            return 1;
        }
        channel = n;
    }
    if (!watch) return drawStatus(channel, out, err);

    // A terminal gets each drawing on a cleared screen; a pipe or file gets them one after
    // the other.
    const bool screen = &out == &std::cout && ::isatty(STDOUT_FILENO);
    // Reset, so an interrupt from an earlier watch in the same process does not end this one at
    // once.
    interrupted = 0;
    // The previous handler is saved and put back after the loop. If installing failed and returned
    // SIG_ERR, the default action is restored instead.
    auto previous = std::signal(SIGINT, onInterrupt);
    int code = 0;
    for (int64_t drawn = 0; !interrupted;) {
        if (screen) out << "\x1b[H\x1b[2J";
        code = drawStatus(channel, out, err);
        out.flush();
        // With --count K, the loop stops right after the K-th drawing without waiting.
        if (count > 0 && ++drawn >= count) break;
        // Wait in small steps so that Ctrl-C ends the watch at once.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::microseconds(static_cast<int64_t>(interval * 1e6));
        while (!interrupted && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Without a screen, consecutive drawings are separated by a blank line.
        if (!screen) out << "\n";
    }
    std::signal(SIGINT, previous == SIG_ERR ? SIG_DFL : previous);
    // The exit code is the one from the last drawing.
    return code;
}

int cmdCommand(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    // --help anywhere among the arguments wins over everything else.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            commandUsage(out);
            return 0;
        }
    }
    if (args.size() < 2 || args.size() > 3) {
        commandUsage(err);
        return 2;
    }
    int32_t channel = 0, code = 0;
    // Channel and code are only parsed as numbers here. writeCommand judges them further, and a
    // refusal returns 1 with its text.
    if (!parseInt32(args[0], channel)) {
        err << "siteCtl command: ошибочный номер порта: " << args[0] << "\n";
        return 1;
    }
    if (!parseInt32(args[1], code)) {
        err << "siteCtl command: ошибочная команда: " << args[1] << "\n";
        return 1;
    }
    const std::string parameter = args.size() > 2 ? args[2] : std::string();
    std::string errorText;
    if (!writeCommand(channel, code, parameter, errorText)) {
        err << "siteCtl command: " << errorText << "\n";
        return 1;
    }
    out << "channel " << channel << ": command " << code << " \"" << commandWord(code) << "\""
        << (parameter.empty() ? std::string() : " (" + parameter + ")") << " written to "
        << cmdDir() << "/" << commandFileName(channel, code, parameter) << "\n";
    return 0;
}

namespace {

int daysInMonth(int year, int month) {
    // month must be 1..12. A year is leap when divisible by 4, except years divisible by 100 but
    // not by 400.
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

void printMonth(std::ostream& out, const o_trafficDay& t, int year, int month, int lastDay) {
    // The four counters of a day, in the order of index c in t.count.
    static const char* const kHeads[4] = {"own sent", "received", "transit sent", "passed on"};
    out << "\n" << decText(month, -2) << "." << year << "\n";
    out << "  day";
    for (const char* h : kHeads) out << std::setw(14) << h;
    out << "\n";
    // The totals are 64-bit, so summing a month of 32-bit day counts cannot overflow.
    int64_t total[4] = {0, 0, 0, 0};
    for (int d = 1; d <= lastDay; ++d) {
        out << "  " << std::setw(3) << d;
        for (int c = 0; c < 4; ++c) {
            const int32_t v = t.count(year, month, d, c);
            total[c] += v;
            out << std::setw(14) << v;
        }
        out << "\n";
    }
    out << "  all";
    for (int64_t v : total) out << std::setw(14) << v;
    out << "\n";
}

}  // namespace

int cmdTraffic(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    // Only the first argument is looked at. Help prints the usage, and anything else is refused
    // with exit code 2.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            trafficUsage(out);
            return 0;
        }
        err << "siteCtl traffic: unexpected argument \"" << a << "\"\n";
        trafficUsage(err);
        return 2;
    }
    o_trafficDay traffic;
    const std::string path = traffic.file();
    // A counter file that does not exist yet is not an error: exit code 0.
    if (!fileExists(path)) {
        out << "no daily counters yet: " << path << " does not exist\n";
        return 0;
    }
    std::string errorText;
    if (!traffic.loadTraffic(errorText)) {
        err << "siteCtl traffic: " << path << ": " << errorText << "\n";
        return 1;
    }
    DateTimeParts today;
    decodeDateTime(nowDateTime(), today);
    out << "daily traffic counters, " << path << "\n";
    out << "(own sent: own messages sent; received: messages received for this site;\n"
           " transit sent: transit messages sent; passed on: messages passed on in transit)\n";
    // For January, last month is December of the previous year.
    const int lastMonth = today.month == 1 ? 12 : today.month - 1;
    const int lastYear = today.month == 1 ? today.year - 1 : today.year;
    // Last month is shown in full; the current month runs only up to today's day.
    printMonth(out, traffic, lastYear, lastMonth, daysInMonth(lastYear, lastMonth));
    printMonth(out, traffic, today.year, today.month, today.day);
    return 0;
}
