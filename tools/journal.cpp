// siteCtl journal: one day of one event journal as a table, columns named and typed by the
// journal's description file, the way the workstation's journal viewer shows it.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "siteCtl.h"
#include "data_tree.h"
#include "event_journal.h"

namespace {

// Prints the help text. cmdJournal sends it to out for --help or -h and exits 0. For a wrong
// number of words it sends it to err and exits 2.
void journalUsage(std::ostream& out) {
    out << "usage: siteCtl journal KIND [DAY]\n"
           "\n"
           "Prints the records of one day of one event journal as a table, one row per record\n"
           "in the order they were written. The columns take their captions and types from the\n"
           "journal's description file KIND.ini in the program folder; a journal without one\n"
           "(MsgLogErr) uses its built-in field list.\n"
           "\n"
           "  KIND  MsgLogIn, MsgLogOut, MsgLogWork, MsgLogErr, Msg_LogOut2, Msg_LogIn2, UserDo,\n"
           "        or any other journal described in the program folder\n"
           "  DAY   yyyymmdd or dd.mm.yyyy (default: today)\n"
           "\n"
           "Moments are shown as dd.mm.yyyy hh:nn:ss, an empty moment as an empty cell. Exit\n"
           "code 0 when the day was shown, 1 when there is no journal file for that day or it\n"
           "cannot be read, 2 on misuse or an unknown journal.\n";
}

// Returns true for an empty view, because all_of over no characters holds. parseDay checks the
// length before it calls this.
bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "yyyymmdd" or "dd.mm.yyyy"; false for anything else or a date that does not exist.
bool parseDay(const std::string& text, TDateTime& day) {
    // Pulls year, month and day out of the two accepted forms. Both forms must have exactly the
    // right length and separators, so an input like "1.2.2000" is refused.
    int y = 0, m = 0, d = 0;
    if (text.size() == 8 && allDigits(text)) {
        y = std::stoi(text.substr(0, 4));
        m = std::stoi(text.substr(4, 2));
        d = std::stoi(text.substr(6, 2));
    } else if (text.size() == 10 && text[2] == '.' && text[5] == '.' &&
               allDigits(text.substr(0, 2)) && allDigits(text.substr(3, 2)) &&
               allDigits(text.substr(6, 4))) {
        d = std::stoi(text.substr(0, 2));
        m = std::stoi(text.substr(3, 2));
        y = std::stoi(text.substr(6, 4));
    } else {
        return false;
    }
    // This coarse range check only filters impossible numbers. A day number past the end of its
    // month gets through here and is caught by the decode comparison below.
    if (y < 1900 || m < 1 || m > 12 || d < 1 || d > 31) return false;
    // day is overwritten even when the comparison below then fails. This is harmless because
    // cmdJournal exits with 2 on false and never uses it.
    day = encodeDateTime(y, m, d);
    DateTimeParts p;
    // The parsed day is accepted only when decoding the encoded moment gives back the same year,
    // month and day.
    return decodeDateTime(day, p) && p.year == y && p.month == m && p.day == d;
}

// Journal texts come from files other programs wrote: no control character reaches the
// terminal.
std::string printable(const std::string& text) {
    // Works byte by byte on a copy. The unsigned cast lets bytes from 0x80 upward, such as cp1251
    // letters, pass unchanged. Only C0 controls and DEL are replaced, so "a\tb" becomes "a?b".
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// Turns one record field into table text. type is the column's type digit from the description. It
// picks the time format and decides whether a zero moment counts as unset.
std::string cellText(const Tlog_field& f, char type) {
    switch (f.kind) {
        case LogFieldKind::text:
            return printable(f.text);
        case LogFieldKind::integer:
            return std::to_string(f.intValue);
        case LogFieldKind::moment:
            // Type '6' is formatted before the unset check, so its cells are never left empty.
            if (type == '6') return timeText("h", f.moment);
            // The zero date (30.12.1899) is an unset moment.
            if (f.moment >= 0 && f.moment < 1) return {};
            // Any moment type other than '6' prints with code "D" if it is '5' and code "4"
            // otherwise. A moment of 0.5 falls on the zero day and already returned an empty cell
            // above.
            return timeText(type == '5' ? "D" : "4", f.moment);
    }
    // Reached only if kind holds a value outside the three handled kinds.
    return {};
}

// Works in two passes. It first measures every column in cp1251 characters, not bytes, across the
// captions and all rows, then prints. Captions "A","Name" and a row "12","x" give widths 2 and 4,
// so the lines are "A   Name" and "12  x".
void printTable(const std::vector<std::string>& captions,
                const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
    std::vector<size_t> width(captions.size(), 0);
    auto measure = [&](const std::vector<std::string>& row) {
        // Cells beyond the caption count do not widen any column.
        for (size_t i = 0; i < row.size() && i < width.size(); ++i)
            width[i] = std::max(width[i], cp1251Length(row[i]));
    };
    measure(captions);
    for (const auto& r : rows) measure(r);
    auto line = [&](const std::vector<std::string>& row) {
        std::string text;
        for (size_t i = 0; i < row.size(); ++i) {
            if (i > 0) text += "  ";
            text += row[i];
            // The last cell of a row is never padded. Earlier cells are padded to the column width
            // before the two-blank gap.
            if (i + 1 < row.size()) text.append(width[i] - cp1251Length(row[i]), ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << "\n";
    };
    line(captions);
    for (const auto& r : rows) line(r);
}

}  // namespace

// Goes in this order: arguments, journal name, day, description, reading the day file, then the
// table. Exit code 2 is for misuse, 1 when the description or journal file fails, and 0 otherwise,
// even when the last record was cut off.
int cmdJournal(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    std::vector<std::string> pos;
    for (const auto& a : args) {
        // Help is checked for each argument before the count is checked, so "--help" wins even
        // among too many words.
        if (a == "--help" || a == "-h") {
            journalUsage(out);
            return 0;
        }
        pos.push_back(a);
    }
    // KIND is required, DAY is optional, and nothing else is accepted.
    if (pos.empty() || pos.size() > 2) {
        journalUsage(err);
        return 2;
    }
    const std::string& kind = pos[0];

    // Known journals: those this system writes and those described in the program folder.
    std::vector<std::string> known;
    // Built-in kinds come first, then described ones not already listed. The same list both checks
    // KIND and is printed when KIND is unknown.
    for (const auto& k : journalKinds()) known.emplace_back(k.name);
    for (const auto& k : describedJournals())
        if (std::find(known.begin(), known.end(), k) == known.end()) known.push_back(k);
    if (std::find(known.begin(), known.end(), kind) == known.end()) {
        err << "siteCtl journal: unknown journal \"" << printable(kind) << "\"; journals:";
        for (const auto& k : known) err << " " << k;
        err << "\n";
        return 2;
    }

    // Without DAY the current moment is used.
    TDateTime day = nowDateTime();
    if (pos.size() == 2 && !parseDay(pos[1], day)) {
        err << "siteCtl journal: \"" << printable(pos[1])
            << "\" is not a day (yyyymmdd or dd.mm.yyyy)\n";
        return 2;
    }

    JournalDescr descr;
    std::string errorText;
    // The built-in field list is used only when loading fails, KIND is built in, and it has no
    // description file. A description file that exists but cannot be loaded is reported with exit
    // 1 rather than hidden.
    if (!loadJournalDescr(kind, descr, errorText)) {
        const JournalKindInfo* builtIn = findJournalKind(kind);
        if (!builtIn || fileExists(journalDescrFile(kind))) {
            err << "siteCtl journal: " << errorText << "\n";
            return 1;
        }
        descr.kind = kind;
        // The heading falls back to the kind name when the built-in description is empty.
        descr.descr = builtIn->descr.empty() ? kind : std::string(builtIn->descr);
        descr.types = journalTypeDigits(builtIn->fields);
        for (const auto& f : builtIn->fields) descr.captions.push_back(f.text);
    }

    const std::string file = journalFile(kind, day);
    std::vector<TrecLog> records;
    bool broken = false;
    // A cut-off final record does not make the read fail. It sets broken, and the shown records
    // are still printed with exit 0.
    if (!journalRead(file, descr.types, records, errorText, &broken)) {
        err << errorText << "\n";
        return 1;
    }

    std::vector<std::string> captions;
    for (size_t i = 0; i < descr.types.size(); ++i) {
        // There is one caption per type. A missing or empty caption becomes "#" plus its index, so
        // an unnamed third column shows as "#2".
        const std::string& c = i < descr.captions.size() ? descr.captions[i] : std::string();
        captions.push_back(c.empty() ? "#" + std::to_string(i) : printable(c));
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : records) {
        std::vector<std::string> row;
        // Each field takes its type from the description at the same index.
        for (size_t i = 0; i < r.fields.size(); ++i)
            row.push_back(cellText(r.fields[i], descr.types[i]));
        rows.push_back(std::move(row));
    }

    // The heading line uses the singular only for exactly one record.
    out << printable(descr.descr) << " (" << kind << "), " << timeText("D", day) << ": "
        << records.size() << (records.size() == 1 ? " record" : " records") << "\n";
    printTable(captions, rows, out);
    if (broken)
        err << "siteCtl journal: " << file << ": the last record is incomplete and was left out\n";
    return 0;
}
