// siteCtl init, objects and object: set up a site's data tree and describe the transport objects
// it reaches, as the workstation's configuration tables do, from the shell.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "error_texts.h"
#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "siteCtl.h"
#include "options.h"
#include "diag_log.h"
#include "data_tree.h"
#include "event_journal.h"
#include "channel_config.h"
#include "config_rules.h"
#include "transport_objects.h"

namespace {

// ---------------------------------------------------------------- usage texts

void initUsage(std::ostream& out) {
    // Printed to out for --help, and to err after the error line when cmdInit gets no NAME or more
    // than one.
    out << "usage: siteCtl init NAME [--id N] [--number N] [--phone NUMBER] [--transit] [--tcp-port N]\n"
           "\n"
           "Creates the data tree of a new site beside the program folder (or beside the folder\n"
           "named by SITENET_PROGRAM_DIR): the folders of the tree, the own transport object\n"
           "NAME, \"selfID\" in Self/self.dat and the default channel list (one TCP channel on\n"
           "port 14459). An existing site is never overwritten.\n"
           "\n"
           "  --id N          the own object's ID (default 1)\n"
           "  --number N      the site's conventional number, published to the other sites\n"
           "  --phone NUMBER  the telephone number the site publishes\n"
           "  --transit       the site relays traffic for others\n"
           "  --tcp-port N    the port the TCP channel listens on (default 14459)\n"
           "\n"
           "Exit code 0 when the site was created, 1 when it exists or cannot be written,\n"
           "2 on misuse.\n";
}

void objectsUsage(std::ostream& out) {
    // Printed only by cmdObjects, and only for --help.
    out << "usage: siteCtl objects\n"
           "\n"
           "Lists the transport objects of the site, one per line sorted by name: ID, mark\n"
           "(\"сам\" for the own site, \"транзит\" for a transit node), name, how the object is\n"
           "reached (its descriptive line) and its call schedule. Ends with the objects that\n"
           "have no route.\n";
}

void objectUsage(std::ostream& out) {
    // Shared by the three object actions: cmdObject writes it to err when no action is given, and
    // to out for help before or after the action.
    out << "usage: siteCtl object add NAME [OPTIONS]\n"
           "       siteCtl object set NAME|ID [OPTIONS] [--name NEW]\n"
           "       siteCtl object remove NAME|ID\n"
           "\n"
           "Adds, changes or removes a remote transport object. Changes are written at once and\n"
           "the service is told to reconfigure. Removing moves the object's queued messages to\n"
           "the Err folder, then deletes its queue and its folder; the own object cannot be\n"
           "removed.\n"
           "\n"
           "options:\n"
           "  --ip HOST[:PORT]     address for TCP connections (\"\" removes it)\n"
           "  --phone NUMBER       telephone number to dial: digits, blank, comma, w p t S\n"
           "                       (\"\" removes it)\n"
           "  --via NAME           reached through the transit object NAME (a transit node);\n"
           "                       clears the address, telephone number and schedule\n"
           "  --schedule LIST      call intervals \"hh:mm-hh:mm,...\"; \"always\" (the default)\n"
           "                       or \"never\"\n"
           "  --dedicated LIST     intervals in which the object is reached over a dedicated\n"
           "                       line \"hh:mm-hh:mm,...\" (\"\" removes them)\n"
           "  --ports LIST         allowed COM ports \"1,3\" (1..254) or \"any\"\n"
           "  --number N           the operator's conventional number of the object\n"
           "  --transit | --no-transit   use the object as a transit node\n"
           "  --hidden | --shown   offer the object in the addressee lists or not\n"
           "\n"
           "Exit code 0 on success, 1 when the change could not be made or written, 2 on\n"
           "misuse.\n";
}

// ---------------------------------------------------------------- value checks

// HOST, HOST:PORT, [V6] or [V6]:PORT; a port must be 1..65535.
bool validAddress(const std::string& text, std::string& message) {
    // The failure text is set first, so every early return below leaves it in message. It is
    // cleared only when all checks pass.
    message = "invalid address \"" + text + "\": expected HOST or HOST:PORT (port 1..65535)";
    if (text.size() > kMaxObjectFieldChars) return false;
    // Any blank, control byte or byte outside printable ASCII rejects the whole text, so a host
    // name with Cyrillic letters fails here.
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 0x7F) return false;
    }
    std::string host = text, port;
    // Bracketed form: "[::1]:8080" gives host "::1" and port "8080". "[]" fails because the
    // closing bracket is at index 1, and anything after "]" other than ":PORT" fails.
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close == 1) return false;
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else if (size_t colon = text.find(':'); colon != std::string::npos) {
        // "host:80" splits into "host" and "80". A second colon means an unbracketed IPv6 address
        // such as "fe80::1", which is refused.
        if (text.find(':', colon + 1) != std::string::npos) return false;  // bare IPv6: use [..]
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // "host:" with nothing after the colon is refused rather than read as having no port.
        if (port.empty()) return false;
    }
    if (host.empty()) return false;
    // The port is optional. When present it must parse as a 32-bit number in 1..65535, so "0" and
    // "70000" both fail.
    if (!port.empty()) {
        int32_t p = 0;
        if (!parseInt32(port, p) || p < 1 || p > 65535) return false;
    }
    message.clear();
    return true;
}

// Each comma-separated part "hh:mm-hh:mm" becomes one call element appended to into, marked
// dedicated or not. Elements already in into stay. On the first bad part it returns false with
// message set, after the earlier parts were appended. applyObjectOptions passes a local list, so a
// failure leaves the object's schedule as it was.
bool parseIntervals(const std::string& text, bool dedicated, o_tm2List& into, std::string& message) {
    for (const std::string& part : splitComma(text)) {
        size_t dash = part.find('-');
        TDateTime from = 0, till = 0;
        if (dash == std::string::npos || !parseHourMinute(part.substr(0, dash), from) ||
            !parseHourMinute(part.substr(dash + 1), till)) {
            message = "invalid interval \"" + part + "\": expected hh:mm-hh:mm";
            return false;
        }
        auto el = std::make_unique<o_tmCallEl>();
        el->tmFrom = from;
        el->tmTill = till;
        el->dedicated = dedicated;
        into.add(std::move(el));
    }
    return true;
}

// ports is cleared first, and "any" or an empty text leaves it empty, meaning any port. Otherwise
// each number in 1..254 is stored as one char holding that value, with duplicates dropped: "1,3,1"
// gives two chars, 1 and 3.
bool parsePorts(const std::string& text, std::string& ports, std::string& message) {
    ports.clear();
    if (text == "any" || text.empty()) return true;
    for (const std::string& part : splitComma(text)) {
        int32_t p = 0;
        if (!parseInt32(part, p) || p < 1 || p > 254) {
            message = "invalid COM port \"" + part + "\": expected 1..254";
            return false;
        }
        if (ports.find(static_cast<char>(p)) == std::string::npos) ports.push_back(static_cast<char>(p));
    }
    return true;
}

// ---------------------------------------------------------------- shared steps

o_TrobLocal* findObject(const o_trobList& list, const std::string& key) {
    // The name is looked up first, case-insensitively and without surrounding blanks. Only when no
    // name matches is key read as an ID, so an object named "7" wins over the object with ID 7. ID
    // 0 never matches, and the cast gives null when the item with that ID is not an o_TrobLocal.
    int i = list.indexOfNameCI(trimBlanks(key));
    if (i >= 0) return list.at(i);
    int32_t id = 0;
    if (parseInt32(key, id) && id != 0) return dynamic_cast<o_TrobLocal*>(list.itemByID(id));
    return nullptr;
}

// Applies the options shared by add and set. own: the own object (no IP address of its own).
int applyObjectOptions(const Options& o, o_TrobLocal& obj, const o_trobList& list, bool own,
                       std::ostream& err, const std::string& cmd) {
    std::string message;
    // The return codes are exit codes: 2 for a bad or conflicting option, 1 when the --via target
    // is unusable, 0 otherwise. obj is changed only in memory, and the caller decides whether to
    // write it.
    const bool via = o.has("--via");
    if (via && (o.has("--ip") || o.has("--phone") || o.has("--schedule") || o.has("--dedicated") ||
                o.has("--ports"))) {
        err << cmd << ": --via cannot be combined with --ip, --phone, --schedule, --dedicated or --ports\n";
        return 2;
    }
    // For the own object, --ip and --via are refused as misuse before anything is changed.
    if (own && (o.has("--ip") || via)) {
        err << cmd << ": the own object has no IP address and no transit object\n";
        return 2;
    }
    // An empty --ip clears the address and turns IP connections off. A non-empty one must pass
    // validAddress and turns them on.
    if (o.has("--ip")) {
        std::string ip = trimBlanks(o.value("--ip"));
        if (!ip.empty() && !validAddress(ip, message)) {
            err << cmd << ": " << message << "\n";
            return 2;
        }
        obj.ipAddr = ip;
        obj.ipAllowed = !ip.empty();
    }
    // checkPhone decides what is valid. An empty number clears the telephone and turns dialing
    // off.
    if (o.has("--phone")) {
        std::string phone = trimBlanks(o.value("--phone"));
        if (!checkPhone(phone, message)) {
            err << cmd << ": " << message << "\n";
            return 2;
        }
        obj.phone = phone;
        obj.phoneAllowed = !phone.empty();
    }
    if (o.has("--schedule") || o.has("--dedicated")) {
        o_tm2List schedule;
        // Keep the part of the schedule that is not being replaced.
        for (int i = 0; i < obj.tmList.count(); ++i) {
            auto* el = dynamic_cast<o_tmCallEl*>(obj.tmList.item(i));
            if (!el) continue;
            // Each element is kept unless its kind is being replaced. With only --dedicated, the
            // ordinary call intervals survive and only the dedicated ones are rebuilt, and the
            // other way round. Example: 08:00-12:00 plus dedicated 13:00-14:00, given "--schedule
            // never", becomes the dedicated 13:00-14:00 plus 00:00-00:00.
            bool replaced = el->dedicated ? o.has("--dedicated") : o.has("--schedule");
            if (!replaced) {
                auto copy = std::make_unique<o_tmCallEl>();
                // The elements are copied, and obj.tmList is cleared only after all parsing
                // succeeded, so an error return leaves the object's schedule untouched.
                copy->assign(*el);
                schedule.add(std::move(copy));
            }
        }
        if (o.has("--schedule")) {
            std::string text = trimBlanks(o.value("--schedule"));
            // "never" adds one interval with both ends zero instead of leaving the list empty,
            // because an empty list becomes a whole-day interval below. "always" adds nothing.
            if (text == "never") {
                schedule.add(std::make_unique<o_tmCallEl>());  // 00:00-00:00
            } else if (text != "always" && !parseIntervals(text, false, schedule, message)) {
                err << cmd << ": " << message << "\n";
                return 2;
            }
        }
        if (o.has("--dedicated") && !parseIntervals(o.value("--dedicated"), true, schedule, message)) {
            err << cmd << ": " << message << "\n";
            return 2;
        }
        obj.tmList.clear();
        obj.tmList.moveFrom(schedule);
        if (obj.tmList.count() == 0) {
            // No schedule means always.
            auto all = std::make_unique<o_tmCallEl>();
            // As a fraction of a day, 86399/86400 is 23:59:59, so the element spans 00:00 to
            // 23:59:59.
            all->tmTill = 86399.0 / 86400.0;
            obj.tmList.add(std::move(all));
        }
    }
    // parsePorts writes straight into obj.comPorts.
    if (o.has("--ports") && !parsePorts(trimBlanks(o.value("--ports")), obj.comPorts, message)) {
        err << cmd << ": " << message << "\n";
        return 2;
    }
    if (o.has("--number")) {
        int32_t n = 0;
        if (!parseInt32(trimBlanks(o.value("--number")), n)) {
            err << cmd << ": --number needs a decimal number\n";
            return 2;
        }
        // Any 32-bit value is taken, negative or zero included.
        obj.lclID2 = n;
    }
    // Each listed flag sets its field in turn. If both --transit and --no-transit are present,
    // whichever comes later in o.flags decides.
    for (const auto& f : o.flags) {
        if (f == "--transit") obj.useForTransit = true;
        if (f == "--no-transit") obj.useForTransit = false;
        if (f == "--hidden") obj.showInList = false;
        if (f == "--shown") obj.showInList = true;
    }
    // The transit object is checked after the other options. It must exist, differ from obj, not
    // be the own object and already be a transit node. These failures return 1, a failed change,
    // rather than 2.
    if (via) {
        o_TrobLocal* hub = findObject(list, o.value("--via"));
        if (!hub || hub == &obj || hub->isOwn) {
            err << cmd << ": no transit object \"" << o.value("--via") << "\"\n";
            return 1;
        }
        if (!hub->useForTransit) {
            err << cmd << ": \"" << hub->name << "\" is not a transit node (siteCtl object set \""
                << hub->name << "\" --transit)\n";
            return 1;
        }
        // Reached through another object: no address, telephone or schedule of its own.
        obj.transObj = hub->name;
        obj.ipAddr.clear();
        obj.phone.clear();
        obj.comPorts.clear();
        obj.tmList.clear();
        // The schedule is left empty here; it is not refilled with the whole-day interval as in
        // the branch above.
        obj.ipAllowed = obj.phoneAllowed = false;
    } else if (!obj.ipAddr.empty() || !obj.phone.empty()) {
        obj.transObj.clear();
    }
    // Run last, so the result reflects the final schedule, including the one cleared by --via.
    obj.computeHasDedicated();
    return 0;
}

bool loadSite(o_trobList& list, const std::string& cmd, std::ostream& err) {
    // A failing loadAll(true) is reported as no site at all, and callers exit with 1.
    if (!list.loadAll(true)) {
        err << cmd << ": no site in " << trRootDir()
            << " (create one with siteCtl init, or set SITENET_PROGRAM_DIR to the site's program folder)\n";
        return false;
    }
    return true;
}

// Loads the site and finds the object named (or numbered) key in it; nullptr, with the reason
// written to err, when either fails.
o_TrobLocal* loadSiteObject(o_trobList& list, const std::string& key, const std::string& cmd,
                            std::ostream& err) {
    if (!loadSite(list, cmd, err)) return nullptr;
    // The site is loaded first, so list holds obj and keeps it alive for the caller. A missing
    // object is reported here, and the caller only returns 1.
    o_TrobLocal* obj = findObject(list, key);
    if (!obj) err << cmd << ": no transport object \"" << key << "\"\n";
    return obj;
}

// Writes the object and the own record, then tells the service.
int commit(o_trobList& list, o_TrobLocal& obj, const std::string& cmd, std::ostream& err) {
    std::string error;
    // The object file is written first, then the own record built from the whole list. The service
    // is told to reconfigure only after both writes succeed; a failure in either returns 1 without
    // a signal.
    if (!obj.saveLocal("", error)) {
        err << cmd << ": " << error << "\n";
        return 1;
    }
    if (!writeOwnRecord(list, error)) {
        err << cmd << ": " << error << "\n";
        return 1;
    }
    signalReconfigure();
    return 0;
}

int objectAdd(const Options& o, std::ostream& out, std::ostream& err) {
    const std::string cmd = "siteCtl object add";
    // Exactly one positional argument, the name; options are already split off by parseOptions.
    if (o.plain.size() != 1) {
        err << cmd << ": expected one NAME\n";
        return 2;
    }
    if (o.has("--name")) {
        err << cmd << ": --name is for set; the name follows add\n";
        return 2;
    }
    std::string name, message;
    // checkObjectName validates the raw argument and gives the name to store in name.
    if (!checkObjectName(o.plain[0], name, message)) {
        err << cmd << ": " << message << "\n";
        return 2;
    }
    o_trobList list;
    if (!loadSite(list, cmd, err)) return 1;
    // nullptr excludes no object from the duplicate check, unlike set, which excludes the object
    // being renamed.
    if (objectNameTaken(list, name, nullptr)) {
        err << cmd << ": " << kDupNameMessage << " \"" << name << "\"\n";
        return 1;
    }
    auto obj = std::make_unique<o_TrobLocal>();
    // newID(true) returns 0 when no ID is free. orderNo is twice the ID: ID 5 gives order 10.
    obj->ID = list.newID(true);
    if (obj->ID == 0) {
        err << cmd << ": no object ID left\n";
        return 1;
    }
    obj->orderNo = 2 * obj->ID;
    obj->setName(name);
    obj->recordKind = recKind::local;
    // A new object starts with IP and dialing off and one 00:00-23:59:59 interval. --ip, --phone,
    // --schedule or --dedicated then replace these in applyObjectOptions.
    obj->ipAllowed = obj->phoneAllowed = false;
    obj->tmList.add([] {
        auto all = std::make_unique<o_tmCallEl>();
        all->tmTill = 86399.0 / 86400.0;
        return all;
    }());
    if (int rc = applyObjectOptions(o, *obj, list, false, err, cmd)) return rc;
    // The reference is taken before the move, because obj is empty afterwards. The list owns the
    // object from here on.
    o_TrobLocal& added = *obj;
    // The object is added before commit, so writeOwnRecord sees it.
    list.add(std::move(obj));
    if (int rc = commit(list, added, cmd, err)) return rc;
    // The journal entry is written only after a successful commit.
    logWithJournal(logSettings().journal, 2, "Добавление абонента " + added.name + ", " + added.phone + ", " + added.scheduleText(), true);
    out << "added " << added.name << " (ID " << added.ID << "): " << added.describe() << "\n";
    return 0;
}

int objectSet(const Options& o, std::ostream& out, std::ostream& err) {
    const std::string cmd = "siteCtl object set";
    if (o.plain.size() != 1) {
        err << cmd << ": expected one NAME or ID\n";
        return 2;
    }
    o_trobList list;
    o_TrobLocal* obj = loadSiteObject(list, o.plain[0], cmd, err);
    if (!obj) return 1;
    if (o.has("--name")) {
        std::string name, message;
        if (!checkObjectName(o.value("--name"), name, message)) {
            err << cmd << ": " << message << "\n";
            return 2;
        }
        // A fixed name may still be set to itself; only a different name is refused, with exit 1.
        if (nameFixed(*obj) && name != obj->name) {
            err << cmd << ": the name of \"" << obj->name << "\" comes from the object itself and cannot be changed\n";
            return 1;
        }
        // obj is passed so that its own current name does not count as taken.
        if (objectNameTaken(list, name, obj)) {
            err << cmd << ": " << kDupNameMessage << " \"" << name << "\"\n";
            return 1;
        }
        obj->setName(name);
    }
    // The own object gets own=true here, which refuses --ip and --via.
    if (int rc = applyObjectOptions(o, *obj, list, obj->isOwn, err, cmd)) return rc;
    if (int rc = commit(list, *obj, cmd, err)) return rc;
    logWithJournal(logSettings().journal, 2, "Изменение параметров объекта " + obj->name + ", " + obj->describe(), true);
    out << "changed " << obj->name << " (ID " << obj->ID << "): " << obj->describe() << "\n";
    return 0;
}

int objectRemove(const Options& o, std::ostream& out, std::ostream& err) {
    const std::string cmd = "siteCtl object remove";
    // remove takes no options. cmdObject also gives parseOptions no valued options or flags for
    // it, so one given there already fails.
    if (o.plain.size() != 1 || !o.values.empty() || !o.flags.empty()) {
        err << cmd << ": expected one NAME or ID and no options\n";
        return 2;
    }
    o_trobList list;
    o_TrobLocal* obj = loadSiteObject(list, o.plain[0], cmd, err);
    if (!obj) return 1;
    if (obj->isOwn) {
        err << cmd << ": " << kNoDeleteOwnMessage << "\n";
        return 1;
    }
    // The name is copied before the object leaves the list, for the final message.
    const std::string name = obj->name;
    std::string report;
    // A failed data removal does not stop the rest. The object still leaves the list, the own
    // record is rewritten and the service signalled, and the exit code becomes 1.
    bool ok = removeTrobData(*obj, report);
    list.deleteAt(list.indexOfID(obj->ID));
    std::string error;
    if (!writeOwnRecord(list, error)) {
        err << cmd << ": " << error << "\n";
        ok = false;
    }
    signalReconfigure();
    out << "Объект " << name << " удален" << (ok ? "" : " с предупреждениями") << "\n";
    // The report goes to out when everything succeeded and to err otherwise.
    if (!report.empty()) (ok ? out : err) << report << "\n";
    return ok ? 0 : 1;
}

}  // namespace

// ---------------------------------------------------------------- the subcommands

int cmdInit(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    const std::string cmd = "siteCtl init";
    Options o;
    std::string message;
    // Parsing starts at index 0 because args already exclude the word "init".
    if (!parseOptions(args, 0, {"--id", "--number", "--phone", "--tcp-port"}, {"--transit"}, o, message)) {
        err << cmd << ": " << message << "\n";
        return 2;
    }
    if (o.help) {
        initUsage(out);
        return 0;
    }
    if (o.plain.size() != 1) {
        err << cmd << ": expected the site's NAME\n";
        initUsage(err);
        return 2;
    }
    std::string name;
    if (!checkObjectName(o.plain[0], name, message)) {
        err << cmd << ": " << message << "\n";
        return 2;
    }
    int32_t id = 1, number = 0;
    // The ID defaults to 1 and must be positive. --number may be any 32-bit value, defaulting to
    // 0.
    if (o.has("--id") && (!parseInt32(trimBlanks(o.value("--id")), id) || id <= 0)) {
        err << cmd << ": --id needs a positive decimal number\n";
        return 2;
    }
    if (o.has("--number") && !parseInt32(trimBlanks(o.value("--number")), number)) {
        err << cmd << ": --number needs a decimal number\n";
        return 2;
    }
    std::string phone = trimBlanks(o.value("--phone"));
    // The phone is checked whether or not --phone was given.
    if (!checkPhone(phone, message)) {
        err << cmd << ": " << message << "\n";
        return 2;
    }
    int32_t tcpPort = kDefaultTcpPort;
    if (o.has("--tcp-port") && !checkTcpPort(trimBlanks(o.value("--tcp-port")), tcpPort, message)) {
        err << cmd << ": " << oneLine(message) << "\n";
        return 2;
    }

    const std::string root = trRootDir();
    // An objects folder counts as a site only when it holds at least one loadable object. If it
    // does, or the self file or the channel file exists, nothing is written and the exit code is
    // 1.
    bool objectsPresent = false;
    if (dirExists(objectsDir())) {
        o_trobList existing;
        existing.loadAll(false);
        objectsPresent = existing.count() > 0;
    }
    if (fileExists(selfFile()) || fileExists(channelCfgFile()) || objectsPresent) {
        err << cmd << ": a site already exists in " << root << "; nothing was changed\n";
        return 1;
    }

    // All folders are made before any file is written; msgDir(id) depends on the chosen ID. The
    // first folder that cannot be made ends init with 1, and the folders made before it stay.
    for (const std::string& dir : {objectsDir(), selfDir(), tsDir(), inpDir(), inpTmpDir(), inpErrDir(),
                                   sentDir(), statDir(), cmdDir(), msgsDir(), msgDir(id), flopDir(), errDir(),
                                   kwitDir(), eventsDir(), pipesDir()}) {
        if (int e = forceDirs(dir); e != 0) {
            err << cmd << ": cannot create " << dir << ": " << systemErrorText(e) << "\n";
            return 1;
        }
    }
    // The journal viewer finds the journals by their description files.
    if (!ensureJournals()) err << cmd << ": warning: the journal description files could not all be written\n";

    // The own object is built here and saved as a local record; only its telephone, number and
    // transit mark come from the options.
    o_TrobLocal self;
    self.ID = id;
    self.orderNo = 2 * id;
    self.setName(name);
    self.recordKind = recKind::local;
    self.lclID2 = number;
    self.phone = phone;
    self.phoneAllowed = !phone.empty();
    self.ipAllowed = false;
    self.useForTransit = o.has("--transit");
    std::string error;
    if (!self.saveLocal("", error)) {
        err << cmd << ": " << error << "\n";
        return 1;
    }
    if (!writeSelfID(id, error)) {
        err << cmd << ": " << error << "\n";
        return 1;
    }
    // The list is loaded after the own object and selfID are written, so the own record built from
    // it includes the new site.
    o_trobList list;
    list.loadAll(true);
    if (!writeOwnRecord(list, error)) {
        err << cmd << ": " << error << "\n";
        return 1;
    }
    o_ioList channels;
    bool wasEmpty = false;
    if (!loadChannels(channelCfgFile(), channels, error, wasEmpty)) {
        err << cmd << ": " << error << "\n";
        return 1;
    }
    // The channel file is rewritten only for a non-default port, which is then set on every TCP
    // channel in the list; other kinds keep their ports.
    if (tcpPort != kDefaultTcpPort) {
        for (int i = 0; i < channels.count(); ++i)
            if (auto* c = dynamic_cast<o_chDescription*>(channels.item(i)); c && c->kind == chKind::tcp) c->portNo = tcpPort;
        if (!saveChannels(channelCfgFile(), channels, error)) {
            err << cmd << ": " << error << "\n";
            return 1;
        }
    }
    out << "site " << name << " (ID " << id << ") created in " << root << "\n"
        << "channels: TCP on port " << tcpPort << "\n";
    return 0;
}

int cmdObjects(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    const std::string cmd = "siteCtl objects";
    Options o;
    std::string message;
    if (!parseOptions(args, 0, {}, {}, o, message)) {
        err << cmd << ": " << message << "\n";
        return 2;
    }
    if (o.help) {
        objectsUsage(out);
        return 0;
    }
    if (!o.plain.empty()) {
        err << cmd << ": takes no arguments\n";
        return 2;
    }
    o_trobList list;
    if (!loadSite(list, cmd, err)) return 1;
    // Every item's sortColumn is set to 'n' before sortByName is called.
    for (int i = 0; i < list.count(); ++i) list.at(i)->sortColumn = 'n';
    list.sortByName();
    // The width starts at 4, the length of the "NAME" header, and grows to the longest name
    // counted in characters by cp1251Length, so Cyrillic names line up.
    size_t nameWidth = 4;
    for (int i = 0; i < list.count(); ++i) nameWidth = std::max(nameWidth, cp1251Length(list.at(i)->name));
    out << "      ID  " << padded("", 9) << padded("NAME", nameWidth) << "  ROUTE  /  SCHEDULE\n";
    std::vector<std::string> unreachable;
    for (int i = 0; i < list.count(); ++i) {
        o_TrobLocal* obj = list.at(i);
        // The own mark takes precedence over the transit mark.
        std::string mark = obj->isOwn ? "сам" : obj->useForTransit ? "транзит" : "";
        std::string line = obj->describe();
        // An object with addrKind 0 is listed as unreachable at the end, except the own object.
        if (obj->addrKind == 0 && !obj->isOwn) unreachable.push_back(obj->name);
        std::string id = std::to_string(obj->ID);
        // IDs are right-aligned in 8 columns: "12" gets six leading blanks, and IDs of 8 or more
        // digits get none.
        out << std::string(id.size() < 8 ? 8 - id.size() : 0, ' ') << id << "  " << padded(mark, 9)
            << padded(obj->name, nameWidth) << "  " << line << "  /  " << obj->scheduleText() << "\n";
    }
    // Printed when the loaded list has no own object; the exit code stays 0.
    if (!list.own()) out << "Собственный объект не определен\n";
    if (!unreachable.empty()) {
        std::string names;
        for (const auto& n : unreachable) names += (names.empty() ? "" : ", ") + n;
        out << "Следующие объекты недоступны: " << names << "\n";
    }
    return 0;
}

int cmdObject(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    // With no action at all, the usage goes to err and the exit code is 2.
    if (args.empty()) {
        objectUsage(err);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        objectUsage(out);
        return 0;
    }
    const std::string& action = args[0];
    if (action != "add" && action != "set" && action != "remove") {
        err << "siteCtl object: unknown action \"" << action << "\" (add, set or remove)\n";
        return 2;
    }
    Options o;
    std::string message;
    // The accepted options depend on the action: set also takes --name, and remove takes no valued
    // options and no flags.
    std::vector<std::string> valued = {"--ip", "--phone", "--via", "--schedule", "--dedicated", "--ports", "--number"};
    if (action == "set") valued.push_back("--name");
    if (action == "remove") valued.clear();
    std::vector<std::string> flags;
    if (action != "remove") flags = {"--transit", "--no-transit", "--hidden", "--shown"};
    // Parsing starts at index 1, after the action word.
    if (!parseOptions(args, 1, valued, flags, o, message)) {
        err << "siteCtl object " << action << ": " << message << "\n";
        return 2;
    }
    if (o.help) {
        objectUsage(out);
        return 0;
    }
    if (action == "add") return objectAdd(o, out, err);
    if (action == "set") return objectSet(o, out, err);
    return objectRemove(o, out, err);
}
