// siteCtl send and queue: queue a message for transport objects exactly as the workstation
// does, and show what waits in the queues with the queue file names decoded.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "siteCtl.h"
#include "data_tree.h"
#include "messages.h"
#include "transport_objects.h"

namespace fs = std::filesystem;

namespace {

// The workstation refuses attachments above this size; so does send.
constexpr int64_t kMaxAttachment = 2000000000;

// Help for send. cmdSend prints it to out on --help and to err with misuse messages.
void sendUsage(std::ostream& out) {
    out << "usage: siteCtl send --to NAME[,NAME...] [--title T] [--text T] [--urgency N] [FILE]\n"
           "\n"
           "Queues one message for every named transport object, as the workstation does: the\n"
           "message file (record, then FILE's bytes when a FILE is given) is written into the\n"
           "object's queue folder as \".hold\" and renamed to \".msh\" when complete; then the\n"
           "service is told to scan its queues.\n"
           "\n"
           "  --to NAME[,NAME...]  transport objects by name (letter case ignored) or ID;\n"
           "                       each object receives one copy however often it is named\n"
           "  --title T            the message title\n"
           "  --text T             the message text\n"
           "  --urgency N          urgency code 0..9 (2 urgent, 4 non-urgent; default 4)\n"
           "\n"
           "Prints the queued file of every destination. Exit code 0 when every copy was\n"
           "queued, 1 when one failed (the others are still queued), 2 on misuse.\n";
}

// Help for queue, printed the same way by cmdQueue.
void queueUsage(std::ostream& out) {
    out << "usage: siteCtl queue [NAME]\n"
           "\n"
           "Lists the files waiting in the queue folder of every transport object other than\n"
           "the own one (or of the named object), with the queue file name decoded: state\n"
           "(by extension), urgency, size class, attached file, sender, writer's number, time\n"
           "of queuing and registration number, then the message title from the record.\n"
           "Files the service is sending at the moment (in the \"now\" folder) are listed too.\n";
}

// "--name value" or "--name=value"; false when the value is missing.
bool optionValue(const CtlArgs& args, size_t& i, const std::string& name, std::string& value,
                 bool& matched) {
    // There are three outcomes. If args[i] is not this option, it returns true with matched false.
    // If it matches, it returns true with the value and moves i past a separate value word. If the
    // option is the last word with no value, it returns false.
    matched = false;
    const std::string& a = args[i];
    if (a == name) {
        matched = true;
        if (i + 1 >= args.size()) return false;
        value = args[++i];
        return true;
    }
    // The prefix test includes "=", so "--to" does not match "--title=x". "--to=" matches with an
    // empty value.
    if (a.rfind(name + "=", 0) == 0) {
        matched = true;
        value = a.substr(name.size() + 1);
        return true;
    }
    return true;
}

// Splits on commas, trims blanks and drops empty pieces, so "a,,b" gives ["a","b"].
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string part = trimBlanks(text.substr(start, comma - start));
        if (!part.empty()) out.push_back(part);
        start = comma + 1;
    }
    return out;
}

// An object by name (letter case ignored) or, failing that, by decimal ID.
o_TrobLocal* findObject(const o_trobList& list, const std::string& key) {
    // A case-insensitive name match comes first, so an all-digit name beats an object with that
    // ID. ID 0 is never looked up, and the cast gives null for items that are not o_TrobLocal.
    int i = list.indexOfNameCI(key);
    if (i >= 0) return list.at(i);
    int32_t id = 0;
    if (parseInt32(key, id) && id != 0) return dynamic_cast<o_TrobLocal*>(list.itemByID(id));
    return nullptr;
}

bool loadObjects(o_trobList& list, const char* cmd, std::ostream& err) {
    // Failure prints a hint about the program folder, and both callers then exit with 1.
    if (!list.loadAll(true)) {
        err << "siteCtl " << cmd << ": no transport objects in " << objectsDir()
            << " (is SITENET_PROGRAM_DIR set to the site's program folder?)\n";
        return false;
    }
    return true;
}

}  // namespace

// Parses options, then checks urgency, the file and every destination before any copy is written.
// It then queues one copy per distinct destination and signals a scan.
int cmdSend(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    std::string to, title, text, urgencyText, file;
    bool haveFile = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            sendUsage(out);
            return 0;
        }
        bool matched = false;
        bool ok = true;
        // The options are tried in turn, and the first match consumes the word and maybe the next
        // one. ok can only be false for that match, because a non-match returns true.
        for (auto [name, target] : {std::pair<const char*, std::string*>{"--to", &to},
                                    {"--title", &title},
                                    {"--text", &text},
                                    {"--urgency", &urgencyText}}) {
            ok = optionValue(args, i, name, *target, matched);
            if (matched) break;
        }
        if (!ok) {
            err << "siteCtl send: option " << a << " needs a value\n";
            return 2;
        }
        if (matched) continue;
        // A lone "-" is taken as FILE, not as an option.
        if (a.size() > 1 && a[0] == '-' && a != "-") {
            err << "siteCtl send: unknown option \"" << a << "\"\n";
            sendUsage(err);
            return 2;
        }
        if (haveFile) {
            err << "siteCtl send: only one FILE can be sent per message\n";
            return 2;
        }
        file = a;
        haveFile = true;
    }
    // A repeated --to replaces the earlier one, so only the last list is split.
    std::vector<std::string> names = splitList(to);
    if (names.empty()) {
        err << "siteCtl send: --to NAME is required\n";
        sendUsage(err);
        return 2;
    }
    // An empty value, as with "--urgency=", keeps the non-urgent default. Otherwise only whole
    // numbers 0 to 9 pass.
    int32_t urgency = kNonUrgent;
    if (!urgencyText.empty() && (!parseInt32(urgencyText, urgency) || urgency < 0 || urgency > 9)) {
        err << "siteCtl send: --urgency must be a code from 0 to 9, not \"" << urgencyText << "\"\n";
        return 2;
    }
    if (haveFile) {
        std::error_code ec;
        // A missing or non-regular file, or one over the size limit, ends with exit 1, not 2.
        auto st = fs::status(file, ec);
        if (ec || !fs::is_regular_file(st)) {
            err << "siteCtl send: file not found (or not a plain file): " << file << "\n";
            return 1;
        }
        if (static_cast<int64_t>(fs::file_size(file, ec)) > kMaxAttachment || ec) {
            err << "siteCtl send: Размер файла не должен превышать " << kMaxAttachment
                << " байт: " << file << "\n";
            return 1;
        }
        // The path is made absolute here, so the queued copies do not depend on the working
        // folder.
        file = fs::absolute(file, ec).string();
    }

    // Everything is checked before the first copy is written: a refused send leaves the
    // queues untouched.
    o_trobList list;
    // Failures from here on still come before any queue write, as the comment above says.
    if (!loadObjects(list, "send", err)) return 1;
    o_TrobLocal* own = list.own();
    if (own == nullptr) {
        err << "siteCtl send: Ошибка: не указан собственный объект\n";
        return 1;
    }
    std::vector<o_TrobLocal*> dests;
    for (const std::string& n : names) {
        o_TrobLocal* d = findObject(list, n);
        if (d == nullptr) {
            err << "siteCtl send: Указан неверный адрес: " << n << "\n";
            return 1;
        }
        if (d == own) {
            err << "siteCtl send: \"" << n << "\" is the own site; messages go to other sites\n";
            return 1;
        }
        // Duplicates are removed by object, so naming a site by name and by ID gives one copy. The
        // order of first mention is kept.
        if (std::find(dests.begin(), dests.end(), d) == dests.end()) dests.push_back(d);
    }

    // One template is shared by every copy, with the same title, text, urgency, zero secrecy, own
    // site as sender and one sending moment.
    o_msh msg;
    msg.setName(title);
    msg.msgText = text;
    msg.urgency = static_cast<uint8_t>(urgency);
    msg.secrecy = 0;
    msg.sourObj = own->name;
    msg.tmSend = nowDateTime();
    if (haveFile) {
        msg.attachedName = fileNameOf(file);
        // The int32 cast keeps the size, because the 2000000000 limit checked above is below
        // 2147483647.
        msg.attachedSize = static_cast<int32_t>(fileSize(file));
    }

    int failures = 0;
    int queued = 0;
    for (o_TrobLocal* d : dests) {
        o_msh copy;
        // Each copy gets its own destination. queueMessage fills in fileName and regNo, and the
        // line below prints them.
        copy.assign(msg);
        copy.destObj = d->name;
        std::string errorText;
        if (queueMessage(copy, d->ID, d->id2, errorText, {}, haveFile ? file : std::string(),
                         queueNormal)) {
            out << d->name << ": " << copy.fileName << " (рег.но " << copy.regNo << ")\n";
            ++queued;
        } else {
            err << "siteCtl send: " << d->name << ": " << errorText << "\n";
            ++failures;
        }
    }
    // A failed copy does not stop the later ones. The service is signalled only if at least one
    // copy was queued, and any failure gives exit 1.
    if (queued > 0) signalSendScan();
    return failures == 0 ? 0 : 1;
}

// ------------------------------------------------------------------ queue

namespace {

// What decodeQueueName can read from a file name. parsed stays false when the name is not in the
// queue form. For receipts only urgency and sizeClass are filled.
struct QueueName {
    bool parsed = false;
    bool receipt = false;
    char urgency = '?';
    char sizeClass = '?';
    std::string dataFile;
    std::string sender;
    std::string number;
    std::string queuedAt;  // "dd.mm.yyyy hh:nn:ss"
    std::string regNo;
};

// With n equal to 0 any non-empty length passes, otherwise exactly n digits. An empty text is
// false.
bool allDigits(const std::string& s, size_t n = 0) {
    if (s.empty() || (n != 0 && s.size() != n)) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty pieces are kept: "a--b" gives ["a","","b"], and "" gives [""].
std::vector<std::string> splitDash(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t d = s.find('-', start);
        out.push_back(s.substr(start, d == std::string::npos ? std::string::npos : d - start));
        if (d == std::string::npos) break;
        start = d + 1;
    }
    return out;
}

// urgency, size class, data file "#" sender "-" number "-" yymmddhhnnss "-" regNo
// [ "-" six hex digits of a free name ] extension; receipts: digits, "kw", the message's name.
QueueName decodeQueueName(const std::string& fileName) {
    QueueName q;
    // The extension is cut off first, so it cannot disturb the search for "kw", "#" or "-".
    std::string base = fileName.substr(0, fileName.size() - extractFileExt(fileName).size());
    if (base.size() < 2) return q;
    q.urgency = base[0];
    size_t kw = base.find("kw");
    auto digitAt = [&](size_t i) { return i < base.size() && base[i] >= '0' && base[i] <= '9'; };
    // A receipt carries the answered file's queue name, which begins with two digits itself.
    if ((kw == 1 || kw == 2) && digitAt(kw + 2) && digitAt(kw + 3)) {
        q.receipt = true;
        q.sizeClass = kw == 2 ? base[1] : '-';
        q.parsed = true;
        return q;
    }
    q.sizeClass = base[1];
    // The last '#' is used, so the data file part may itself contain '#'. A '#' before index 2
    // leaves no room for urgency and size class.
    size_t hash = base.rfind('#');
    if (hash == std::string::npos || hash < 2) return q;
    q.dataFile = base.substr(2, hash - 2);
    std::vector<std::string> t = splitDash(base.substr(hash + 1));
    // The time is the one 12-digit piece with a number before it and a number after it; the
    // sender may contain "-" itself.
    for (size_t i = t.size(); i-- > 2;) {
        if (i + 1 >= t.size() || !allDigits(t[i], 12) || !allDigits(t[i - 1]) ||
            !allDigits(t[i + 1]))
            continue;
        for (size_t k = 0; k + 1 < i; ++k) q.sender += (k ? "-" : "") + t[k];
        q.number = t[i - 1];
        const std::string& tm = t[i];
        // yymmddhhnnss is rearranged into dd.mm.20yy hh:nn:ss, so the century is always taken as
        // 20.
        q.queuedAt = tm.substr(4, 2) + "." + tm.substr(2, 2) + ".20" + tm.substr(0, 2) + " " +
                     tm.substr(6, 2) + ":" + tm.substr(8, 2) + ":" + tm.substr(10, 2);
        q.regNo = t[i + 1];
        q.parsed = true;
        break;
    }
    return q;
}

// Any character not listed, including '?' from an unparsed name, gives "?".
std::string sizeClassText(char c) {
    switch (c) {
        case '1': return "under 100 bytes";
        case '2': return "under 1000 bytes";
        case '3': return "up to 9999 bytes";
        case '4': return "up to 99999 bytes";
        case '5': return "up to 999999 bytes";
        case '6': return "up to 9999999 bytes";
        case '7': return "up to 99999999 bytes";
        case '9': return "larger or unknown";
        default: return "?";
    }
}

// Files in the "now" folder are "being sent" whatever their extension. Otherwise the extension is
// compared in lower case.
std::string stateText(const std::string& fileName, bool sending) {
    if (sending) return "being sent";
    std::string ext = lowerCase1251(extractFileExt(fileName));
    if (ext == ".msh") return "to send";
    if (ext == ".wait") return "waits for a link";
    if (ext == ".hold") return "held (or being written)";
    return "not sendable (" + (ext.empty() ? std::string("no extension") : ext) + ")";
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing or unreadable folder stops the loop and gives an empty list. Only regular files
    // are kept.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (it->is_regular_file(ec2)) out.push_back(it->path().filename().string());
    }
    // The order in which the service takes them: urgency and size class first.
    std::sort(out.begin(), out.end());
    return out;
}

// Prints the file name, then the decoded name on a second line. A third line comes from the
// message record, unless the file is a .hold outside "now".
void printFile(std::ostream& out, const std::string& dir, const std::string& name, bool sending) {
    QueueName q = decodeQueueName(name);
    out << "  " << (sending ? "now/" : "") << name << "\n    " << stateText(name, sending);
    if (q.receipt) {
        out << "; receipt; urgency " << q.urgency;
    } else if (q.parsed) {
        // The urgency character is turned into a number. Only the urgent and non-urgent codes get
        // a name.
        int u = q.urgency - '0';
        out << "; urgency " << q.urgency;
        if (u == kUrgent || u == kNonUrgent) out << " (" << urgencyName(u) << ")";
        out << "; size class " << q.sizeClass << " (" << sizeClassText(q.sizeClass) << ")"
            << "; sender " << q.sender << "; number " << q.number << "; queued " << q.queuedAt
            << "; reg.no " << q.regNo;
        if (!q.dataFile.empty()) out << "; file " << q.dataFile;
    } else {
        out << "; name not in the queue form";
    }
    out << "\n";
    // Files still being written are not read: they are not messages yet.
    if (extractFileExt(name) == ".hold" && !sending) return;
    o_msh m;
    std::string errorText;
    // A file that does not load is reported with its error text, and the listing goes on.
    bool isMsg = m.load(joinPath(dir, name), errorText);
    if (!isMsg) {
        out << "    not a message file: " << errorText << "\n";
        return;
    }
    out << "    " << (m.isReceipt() ? "receipt: " : "title: ") << m.caption() << "; to "
        << m.receiverText() << "; size " << m.sizeText() << "\n";
}

}  // namespace

// Takes at most one NAME, which may be a name or an ID. A lone "-" counts as NAME.
int cmdQueue(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    std::string only;
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            queueUsage(out);
            return 0;
        }
        if (a.size() > 1 && a[0] == '-') {
            err << "siteCtl queue: unknown option \"" << a << "\"\n";
            queueUsage(err);
            return 2;
        }
        if (!only.empty()) {
            err << "siteCtl queue: at most one NAME\n";
            return 2;
        }
        only = a;
    }
    o_trobList list;
    if (!loadObjects(list, "queue", err)) return 1;
    std::vector<o_TrobLocal*> objects;
    // A named object may be the own site. Its folder is then the own incoming folder, and the
    // heading says so.
    if (!only.empty()) {
        o_TrobLocal* o = findObject(list, only);
        if (o == nullptr) {
            err << "siteCtl queue: Указан неверный адрес: " << only << "\n";
            return 1;
        }
        objects.push_back(o);
    } else {
        // Without NAME every object except the own one is listed, null entries are skipped, and
        // the order is by ID.
        for (int i = 0; i < list.count(); ++i)
            if (list.at(i) != nullptr && list.at(i) != list.own()) objects.push_back(list.at(i));
        std::sort(objects.begin(), objects.end(), [](o_TrobLocal* a, o_TrobLocal* b) {
            return a->ID < b->ID;
        });
    }
    for (o_TrobLocal* o : objects) {
        std::string dir = msgDir(o->ID);
        std::string nowDir = msgNowDir(o->ID);
        std::vector<std::string> files = filesIn(dir);
        // The "now" files are printed before the waiting ones. The heading counts both together.
        std::vector<std::string> sending = filesIn(nowDir);
        out << o->name << " (ID " << o->ID << ", " << dir << "): "
            << files.size() + sending.size() << " file(s)"
            << (o == list.own() ? ", the own site's incoming folder" : "") << "\n";
        for (const std::string& f : sending) printFile(out, nowDir, f, true);
        for (const std::string& f : files) printFile(out, dir, f, false);
    }
    return 0;
}
