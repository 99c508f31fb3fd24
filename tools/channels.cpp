// siteCtl channel: lists, adds and removes the channels of the site's channel list, with the
// channel editor's rules and messages, so that a site without the workstation can be set up.
#include <ostream>
#include <string>

#include "channel_config.h"
#include "config_rules.h"
#include "data_tree.h"
#include "file_helpers.h"
#include "model_constants.h"
#include "options.h"
#include "siteCtl.h"
#include "text.h"

namespace {

// Prints to the stream it is given: out when help is asked for, err after a usage error in
// chat-like callers. The text is fixed prose, so its defaults and ranges are not read from the
// constants and checks that channelAdd uses.
void channelUsage(std::ostream& out) {
    out << "usage: siteCtl channel [list]\n"
           "       siteCtl channel add tcp [--port N] [--block-size N]\n"
           "       siteCtl channel add dialup|dedicated-at|direct [COM] [OPTIONS]\n"
           "       siteCtl channel remove tcp|COM\n"
           "\n"
           "The channels the transport service keeps (the channel list of the data tree). The\n"
           "service reads the list when it starts or is told to reconfigure.\n"
           "  tcp                the TCP channel (at most one): the port the service listens on\n"
           "  dialup             a dial-up modem on serial port COM (dials and answers)\n"
           "  dedicated-at       a modem on a dedicated line, driven by AT commands\n"
           "  direct             a direct serial line (null-modem cable)\n"
           "  COM                the serial port number 1..255 (\"COM3\" or \"3\"); without it the\n"
           "                     smallest port number no channel uses\n"
           "Options:\n"
           "  --port N           TCP port 1000..65535 (default 14459)\n"
           "  --block-size N     block size 64..65536 of the TCP link (default 64000)\n"
           "  --init TEXT        the modem's initialization string (dialup, dedicated-at)\n"
           "  --pulse            pulse dialling instead of tone (dialup)\n"
           "  --schedule LIST    working intervals \"hh:mm-hh:mm=MODE,...\", MODE one of in, out,\n"
           "                     both, off (default: 00:00-23:59=both)\n";
}

// A kind named on the command line; -1 when unknown.
int kindFromWord(const std::string& word) {
    // Matching is exact and case-sensitive, so "TCP" or "Dialup" give -1, which channelAdd reports
    // as an unknown kind.
    if (word == "tcp") return chKind::tcp;
    if (word == "dialup") return chKind::dialUp;
    if (word == "dedicated-at") return chKind::dedicatedAT;
    if (word == "direct") return chKind::direct;
    return -1;
}

// "COM3" or "3" through the editor's check (its message on failure).
bool parseComPort(const std::string& word, int32_t& port, std::string& message) {
    std::string text = word;
    // The prefix is cut only when something follows it, and it is compared without regard to case.
    // So "COM3" and "com3" both become "3", "3" passes unchanged, and a bare "com" goes to
    // checkComPort as it stands and is judged there.
    if (text.size() > 3 && lowerCase1251(text.substr(0, 3)) == "com") text = text.substr(3);
    return checkComPort(text, port, message);
}

// Maps a schedule mode word to its chMode value, exactly and case-sensitively. Any other word
// gives -1, which parseSchedule turns into its element error.
int modeFromWord(const std::string& word) {
    if (word == "off") return chMode::off;
    if (word == "in") return chMode::incoming;
    if (word == "out") return chMode::outgoing;
    if (word == "both") return chMode::both;
    return -1;
}

// Appends one element to into for each comma-separated part of the form "from-till=mode". For
// "08:00-17:30=in" the first '-' is at 2 and the '=' at 11, so tmFrom gets "08:00", tmTill gets
// "17:30" and mode is incoming. Blanks around each piece are trimmed, and the first bad part stops
// the parse with a message that quotes it.
bool parseSchedule(const std::string& text, o_tm2List& into, std::string& message) {
    for (const std::string& part : splitComma(text)) {
        size_t eq = part.find('=');
        size_t dash = part.find('-');
        auto el = std::make_unique<o_chRec1>();
        int mode = eq == std::string::npos ? -1 : modeFromWord(trimBlanks(part.substr(eq + 1)));
        // The dash must come before the equals sign, so "08:00=in-17:30" is refused. Because find
        // takes the first '-', a part such as "08:00-17:30-x=in" hands "17:30-x" to
        // parseHourMinute.
        if (dash == std::string::npos || eq == std::string::npos || dash > eq || mode < 0 ||
            !parseHourMinute(trimBlanks(part.substr(0, dash)), el->tmFrom) ||
            !parseHourMinute(trimBlanks(part.substr(dash + 1, eq - dash - 1)), el->tmTill)) {
            message = "bad schedule element \"" + part + "\" (expected hh:mm-hh:mm=in|out|both|off)";
            return false;
        }
        el->mode = static_cast<uint8_t>(mode);
        into.add(std::move(el));
    }
    // This checks the whole list, so the error can only arise when nothing was added to a list
    // that started empty.
    if (into.count() == 0) {
        message = "the schedule names no interval";
        return false;
    }
    return true;
}

// Yields null for any item of the list that is not an o_chDescription, and callers must skip or
// guard such items.
o_chDescription* channelAt(const o_ioList& list, int i) { return dynamic_cast<o_chDescription*>(list.item(i)); }

// Prints one row per channel, padding the port name to 11 columns and the kind name to 17 to match
// the header. TCP rows show the port and block size. Serial rows show the schedule captions, or a
// fixed note when the schedule is empty; dial-up rows put the dial name first, and a non-empty
// init string is quoted at the end. Duplicate ports are not refused here; they are only warned
// about after the table.
void listChannels(const o_ioList& list, std::ostream& out) {
    out << "PORT       KIND             SETTINGS\n";
    for (int i = 0; i < list.count(); ++i) {
        const o_chDescription* c = channelAt(list, i);
        if (!c) continue;
        std::string settings;
        if (c->kind == chKind::tcp) {
            settings = "port " + std::to_string(c->portNo) + ", block " + std::to_string(c->blockSize);
        } else {
            settings = c->schedule.count() ? c->schedule.captions() : "не указано расписание";
            if (c->kind == chKind::dialUp) settings = dialName(*c) + ", " + settings;
            if (!c->initstr.empty()) settings += ", init \"" + c->initstr + "\"";
        }
        out << padded(portName(*c), 11) << padded(chKindName(c->kind), 17) << settings << "\n";
    }
    if (hasDuplicatePorts(list)) out << kDupPortsWarning << "\n";
}

// Builds one channel from the options, checks it against the loaded list, appends it, writes the
// whole list back and asks the service to reconfigure. It returns 2 for misuse or a value the
// editor's checks refuse, 1 for a conflict with the list or a failed save, and 0 on success.
int channelAdd(const Options& o, o_ioList& list, std::ostream& out, std::ostream& err) {
    const std::string cmd = "siteCtl channel add";
    if (o.plain.empty()) {
        err << cmd << ": expected the kind: tcp, dialup, dedicated-at or direct\n";
        return 2;
    }
    const int kind = kindFromWord(o.plain[0]);
    if (kind < 0) {
        err << cmd << ": unknown kind \"" << o.plain[0] << "\" (tcp, dialup, dedicated-at or direct)\n";
        return 2;
    }
    auto c = std::make_unique<o_chDescription>();
    c->kind = static_cast<uint8_t>(kind);
    std::string message;
    if (kind == chKind::tcp) {
        // The TCP kind takes no port word and none of the modem options; a second positional word
        // is refused rather than ignored.
        if (o.plain.size() != 1 || o.has("--init") || o.has("--pulse") || o.has("--schedule")) {
            err << cmd << " tcp: takes only --port and --block-size\n";
            return 2;
        }
        if (hasTcpChannel(-1, list)) {
            err << cmd << ": the site already has its TCP channel (at most one)\n";
            return 1;
        }
        // The defaults go in first, so each check overwrites only the field it validates when its
        // option is given, and an absent option keeps the default.
        c->portNo = kDefaultTcpPort;
        c->blockSize = kDefaultTcpBlockSize;
        if (o.has("--port") && !checkTcpPort(trimBlanks(o.value("--port")), c->portNo, message)) {
            err << cmd << ": " << oneLine(message) << "\n";
            return 2;
        }
        if (o.has("--block-size") && !checkBlockSize(trimBlanks(o.value("--block-size")), c->blockSize, message)) {
            err << cmd << ": " << oneLine(message) << "\n";
            return 2;
        }
        // A channel added without --schedule gets one default-constructed schedule element, so its
        // saved schedule is not empty.
        c->schedule.add(std::make_unique<o_chRec1>());
    } else {
        if (o.plain.size() > 2) {
            err << cmd << ": expected the kind and at most the COM port\n";
            return 2;
        }
        if (o.has("--port") || o.has("--block-size")) {
            err << cmd << ": --port and --block-size are for the TCP channel\n";
            return 2;
        }
        // --init is allowed for dialup and dedicated-at, and --pulse only for dialup; both
        // mismatches share one message.
        if ((o.has("--init") && kind == chKind::direct) || (o.has("--pulse") && kind != chKind::dialUp)) {
            err << cmd << ": --init is for modems, --pulse for dial-up channels\n";
            return 2;
        }
        if (o.plain.size() == 1) {
            // With no port word, the port comes from freeComPort, which the usage text describes
            // as the smallest number no channel uses. The conflict check below still runs on that
            // port.
            c->portNo = freeComPort(list, -1, 0);
        } else if (!parseComPort(o.plain[1], c->portNo, message)) {
            err << cmd << ": " << oneLine(message) << "\n";
            return 2;
        }
        if (portInUse(c->portNo, -1, list)) {
            err << cmd << ": " << kDupPortMessage << "\n";
            return 1;
        }
        c->toneDial = !o.has("--pulse");
        c->initstr = o.value("--init");
        if (o.has("--schedule")) {
            if (!parseSchedule(o.value("--schedule"), c->schedule, message)) {
                err << cmd << ": " << oneLine(message) << "\n";
                return 2;
            }
        } else {
            c->schedule.add(std::make_unique<o_chRec1>());
        }
    }
    // The name is taken before the move, because c is empty once the list owns the channel.
    const std::string name = portName(*c);
    list.add(std::move(c));
    std::string error;
    // The reconfigure signal is sent only after the file is written, so the service rereads a list
    // that already holds the new channel. A failed save returns 1 with the channel added only in
    // memory.
    if (!saveChannels(channelCfgFile(), list, error)) {
        err << cmd << ": " << error << "\n";
        return 1;
    }
    signalReconfigure();
    out << "channel " << name << " added\n";
    return 0;
}

// Removes the first matching channel: "tcp" matches any TCP channel, and a COM port matches a
// serial channel with that portNo. The loop stops at the first hit, so a list with a duplicated
// port loses one entry per call.
int channelRemove(const Options& o, o_ioList& list, std::ostream& out, std::ostream& err) {
    const std::string cmd = "siteCtl channel remove";
    if (o.plain.size() != 1) {
        err << cmd << ": expected tcp or the COM port\n";
        return 2;
    }
    int found = -1;
    std::string message;
    int32_t port = 0;
    const bool tcp = o.plain[0] == "tcp";
    if (!tcp && !parseComPort(o.plain[0], port, message)) {
        err << cmd << ": " << oneLine(message) << "\n";
        return 2;
    }
    for (int i = 0; i < list.count() && found < 0; ++i) {
        const o_chDescription* c = channelAt(list, i);
        if (c && (tcp ? c->kind == chKind::tcp : c->kind != chKind::tcp && c->portNo == port)) found = i;
    }
    if (found < 0) {
        err << cmd << ": no channel " << (tcp ? std::string("TCP-канал") : "COM" + std::to_string(port)) << "\n";
        return 1;
    }
    // The name is read before deleteAt removes the entry.
    const std::string name = portName(*channelAt(list, found));
    list.deleteAt(found);
    // An empty list would be replaced by the default TCP channel at the next load: say so.
    std::string error;
    if (!saveChannels(channelCfgFile(), list, error)) {
        err << cmd << ": " << error << "\n";
        return 1;
    }
    signalReconfigure();
    out << "channel " << name << " removed\n";
    if (list.count() == 0) out << "the list is empty: the service will use the default TCP channel on port "
                               << kDefaultTcpPort << "\n";
    return 0;
}

}  // namespace

int cmdChannel(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    // A bare "siteCtl channel" lists the channels. parseOptions starts at index 1 to skip the
    // action word, and starts at index 0 only when args is empty.
    const std::string action = args.empty() ? "list" : args[0];
    if (action == "--help" || action == "-h" || action == "help") {
        channelUsage(out);
        return 0;
    }
    if (action != "list" && action != "add" && action != "remove") {
        err << "siteCtl channel: unknown action \"" << action << "\" (list, add or remove)\n";
        return 2;
    }
    Options o;
    std::string message;
    std::vector<std::string> valued, flags;
    // Only add takes options; list and remove pass empty option sets to parseOptions.
    if (action == "add") {
        valued = {"--port", "--block-size", "--init", "--schedule"};
        flags = {"--pulse"};
    }
    if (!parseOptions(args, args.empty() ? 0 : 1, valued, flags, o, message)) {
        err << "siteCtl channel " << action << ": " << message << "\n";
        return 2;
    }
    if (o.help) {
        channelUsage(out);
        return 0;
    }
    // The site check comes before loading, so a missing site is reported as such rather than as a
    // failure to load the channel file.
    if (!fileExists(selfFile())) {
        err << "siteCtl channel: no site in " << trRootDir() << " (siteCtl init NAME sets one up)\n";
        return 1;
    }
    o_ioList list;
    bool wasEmpty = false;
    std::string error;
    if (!loadChannels(channelCfgFile(), list, error, wasEmpty)) {
        err << "siteCtl channel: " << error << "\n";
        return 1;
    }
    if (action == "add") return channelAdd(o, list, out, err);
    if (action == "remove") return channelRemove(o, list, out, err);
    // The list action is reached last and takes no positional words.
    if (!o.plain.empty()) {
        err << "siteCtl channel list: takes no arguments\n";
        return 2;
    }
    listChannels(list, out);
    return 0;
}
