// Retention, cell texts, sort keys and day lists of the journal viewer.
#include "journal_rules.h"

#include <algorithm>
#include <filesystem>

#include "diag_log.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// Pads a number below 10 with one leading zero, so 7 gives "07" and 12 stays "12"; the fixed-width
// parts keep day names and sort keys comparable as plain text.
std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// The day file name "yyyymmdd.log" of a date-time, or an empty string when the value does not
// decode.
std::string dayName(TDateTime day) {
    DateTimeParts p;
    if (!decodeDateTime(day, p)) return {};
    return std::to_string(p.year) + two(p.month) + two(p.day) + ".log";
}

// Only a name of exactly 12 characters, eight digits followed by ".log", counts as a day file.
bool isDayFileName(const std::string& name) {
    if (name.size() != 12 || name.compare(8, 4, ".log") != 0) return false;
    return std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
}

// True for any value in [0, 1), that is the zero date whatever its time of day.
bool zeroDate(TDateTime v) { return v >= 0 && v < 1; }

// The cell back into a date-time; false for a text that is no moment of its kind.
bool cellMoment(const std::string& text, char typeDigit, TDateTime& value) {
    switch (typeDigit) {
    case '5': return parseDateTime(text + " 00:00:00", value);
    // A time cell is put on the zero date before parsing, so "12:30:05" becomes "30.12.1899
    // 12:30:05"; value is written only when parsing succeeds.
    case '6': {
        TDateTime t = 0;
        if (!parseDateTime("30.12.1899 " + text, t)) return false;
        value = t;
        return true;
    }
    default: return parseDateTime(text, value);
    }
}

}  // namespace

int deleteOldJournalDays(const std::string& folder, int days, TDateTime today) {
    if (days <= 0) days = 365;
    // Fixed-width digit names compare as text in day order, so lower means an earlier day and a
    // file of the limit day itself is kept. If the limit does not decode it is empty, every name
    // compares at or above it and nothing is deleted.
    const std::string limit = dayName(today - days);
    int deleted = 0;
    std::error_code ec;
    // The walk ends early when stepping the iterator reports an error; the files deleted until
    // then are still counted.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file(ec) || name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0)
            continue;
        if (name.compare(limit) >= 0) continue;
        std::error_code rm;
        if (fs::remove(it->path(), rm)) ++deleted;
        else logLine("", "не удален старый файл журнала " + it->path().string() + ": " + rm.message(), 2);
    }
    return deleted;
}

std::string journalCellText(const Tlog_field& field, char typeDigit) {
    switch (field.kind) {
    case LogFieldKind::text: return field.text;
    case LogFieldKind::integer: return std::to_string(field.intValue);
    case LogFieldKind::moment:
        // Checked before the type digit, so any moment on the zero date reads as an empty cell.
        if (zeroDate(field.moment)) return {};
        switch (typeDigit) {
        case '5': return timeText("D", field.moment);
        case '6': return timeText("h", field.moment);
        default: return timeText("D", field.moment) + " " + timeText("h", field.moment);
        }
    }
    return {};
}

std::string journalSortKey(const std::string& cellText, char typeDigit, int row) {
    if (cellText.empty()) return {};
    // Only date-time, date and time columns are rebuilt into moments; a text that does not parse
    // keeps its own text as the key.
    if (typeDigit != '3' && typeDigit != '5' && typeDigit != '6') return cellText;
    TDateTime v = 0;
    DateTimeParts p;
    if (!cellMoment(cellText, typeDigit, v) || !decodeDateTime(v, p)) return cellText;
    // The parts make 16 characters for a four-digit year, hundredths last; resize pads or cuts to
    // exactly 16 so the appended row number starts at the same place in every key.
    std::string key = std::to_string(p.year) + two(p.month) + two(p.day) + two(p.hour) +
                      two(p.minute) + two(p.second) + two(p.msec / 10);
    key.resize(16, ' ');
    return key + std::to_string(row);
}

std::vector<int> journalSortOrder(const std::vector<std::string>& keys) {
    std::vector<std::pair<std::string, int>> keyed;
    keyed.reserve(keys.size());
    // Keys are compared after lowerCase1251 and toCp1251, character by character through
    // std::string ordering; stable_sort keeps rows with equal keys in their old order.
    for (size_t i = 0; i < keys.size(); ++i)
        keyed.emplace_back(toCp1251(lowerCase1251(keys[i])), static_cast<int>(i));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<int> order;
    order.reserve(keyed.size());
    for (auto& k : keyed) order.push_back(k.second);
    return order;
}

std::vector<std::string> journalDays(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (isDayFileName(name) && it->is_regular_file(ec)) names.push_back(name);
    }
    // Sorting the fixed-width names puts the days oldest first, which the chooser's month grouping
    // relies on.
    std::sort(names.begin(), names.end());
    std::vector<std::string> days;
    for (const std::string& n : names)
        days.push_back(n.substr(0, 4) + "-" + n.substr(4, 2) + "-" + n.substr(6, 2));
    return days;
}

std::string journalDayText(TDateTime day) {
    const std::string n = dayName(day);
    return n.empty() ? n : n.substr(0, 4) + "-" + n.substr(4, 2) + "-" + n.substr(6, 2);
}

// Drops every '-' and appends ".log", so "yyyy-mm-dd" gives "yyyymmdd.log".
std::string journalDayFile(const std::string& dayText) {
    std::string digits;
    for (char c : dayText)
        if (c != '-') digits += c;
    return digits + ".log";
}
