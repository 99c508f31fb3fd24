// The diagnostic log writer: level filter, repeat folding (also of texts repeated between
// others), marks, header line and rotation.
#include "diag_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "file_helpers.h"
#include "kept_files.h"
#include "text.h"
#include "date_time.h"

namespace {

// Log lines end with LF: logs are text files of this platform.
constexpr const char* kEol = "\n";

std::recursive_mutex g_logMutex;

struct RepeatState {
    std::string previous;      // last text written to the main log
    std::string firstRepeat;   // the formatted line of the first repeat
    int count = 0;             // repeats folded so far
    int stampWidth = 17;       // width of the time stamp when they were folded
};
RepeatState g_repeat;

// A text that keeps coming between others (a loop that fails again and again) is written at most
// kBurstLines times a minute; the copies held back are counted and written as one line when its
// minute is over. Lines of the tracing levels (12 and above) are all written.
constexpr int kBurstLines = 20;
constexpr double kBurstWindow = 60.0 / 86400;
constexpr size_t kBurstTexts = 256;
constexpr int kBurstMaxLevel = 11;
struct Burst {
    TDateTime since = 0;  // the first line of its minute
    int written = 0;
    int held = 0;
};
std::map<std::string, Burst, std::less<>> g_bursts;
TDateTime g_burstsChecked = 0;

std::string timeStamp(int level) {
    DateTimeParts p;
    decodeDateTime(nowDateTime(), p);
    if (level >= 13)
        return decText(p.day, -2) + "." + decText(p.month, -2) + " " + decText(p.hour, -2) + ":" +
               decText(p.minute, -2) + ":" + decText(p.second, -2) + "." + decText(p.msec, -3);
    return decText(p.day, -2) + "." + decText(p.month, -2) + "." + decText(p.year % 100, -2) + " " +
           decText(p.hour, -2) + ":" + decText(p.minute, -2) + ":" + decText(p.second, -2);
}

// Builds the text of one line (with its end) according to the leading marks.
std::string formatLine(std::string_view text, int currentLevel) {
    if (text.empty()) return kEol;
    const std::string stamp = timeStamp(currentLevel);
    switch (text[0]) {
        case '`': return std::string(kEol) + stamp + std::string(text) + kEol;
        case '~': return std::string(text.substr(1)) + kEol;
        case '^': return std::string(stamp.size() + 1, ' ') + std::string(text.substr(1)) + kEol;
        default: return stamp + " " + std::string(text) + kEol;
    }
}

void rotate(const std::string& file) {
    const std::string stem = file.substr(0, file.size() - 1);
    for (int i = 8; i >= 0; --i) {
        const std::string from = stem + std::to_string(i);
        if (fileExists(from)) std::rename(from.c_str(), (stem + std::to_string(i + 1)).c_str());
    }
    std::rename(file.c_str(), (stem + "0").c_str());
}

// Writes all of data to fd, as far as the descriptor takes it; the bytes written.
int64_t writeAll(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// The trace file's folder is made only when the file cannot be opened for want of it.
int openForAppend(const std::string& file) {
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    int fd = open(file.c_str(), flags, kDataFileMode);
    if (fd < 0 && errno == ENOENT && forceDirs(parentDir(file)) == 0) fd = open(file.c_str(), flags, kDataFileMode);
    return fd;
}

// The last few log files written stay open (the main log and the journal take turns). A line
// costs the write alone: the size is what the last look saw plus what this process appended
// since. The name is looked at again (still the same file? how long is it now?) at most once a
// second, and before a line that would take the file past its limit, so that a log removed,
// renamed or rotated by another program is opened afresh within a second, lines that other
// programs append count towards the limit, and a file is rotated only when it really is past
// the limit (never one that another writer has just rotated).
constexpr uint32_t kLookEveryMs = 1000;
// Made at the first line and never destroyed: a line written while the program's static objects
// are made or go away still finds it.
KeptFiles& logFiles() {
    static KeptFiles* files = new KeptFiles(O_WRONLY | O_APPEND);
    return *files;
}

// The kept log file for appending `adding` bytes to file; nullptr when it cannot be opened.
KeptFile* logFileFor(const std::string& file, int64_t adding, int64_t limit) {
    int error = 0;
    KeptFile* log = logFiles().take(file, error);
    if (!log) return nullptr;
    const bool due = ticksSince(log->lookedAt, tickCount()) >= kLookEveryMs;
    if ((due || (limit > 0 && log->size + adding > limit)) && !logFiles().stillThere(*log))
        log = logFiles().take(file, error);
    return log;
}

// Appends the pieces to the file (header first when the file is empty), rotating past the limit.
void appendToFile(const std::string& file, const std::string& data, int64_t limit) {
    if (file.empty() || data.empty()) return;
    const std::string& header = logSettings().header;
    KeptFile* log = logFileFor(file, static_cast<int64_t>(data.size() + header.size() + 1), limit);
    if (!log) return;
    const int64_t before = log->size;
    std::string out;
    if (before == 0 && !header.empty()) out = header + kEol;
    out += data;
    logFiles().noteAppended(*log, writeAll(log->fd, out));
    if (limit > 0 && before + static_cast<int64_t>(out.size()) > limit) {
        logFiles().close(*log);
        rotate(file);
    }
}

// Takes what the repeat folding holds out as text to be written before the next line.
std::string takeFolded() {
    std::string out;
    if (g_repeat.count == 1) {
        out = g_repeat.firstRepeat;
    } else if (g_repeat.count >= 2) {
        out = std::string(g_repeat.stampWidth, ' ') + std::to_string(g_repeat.count) + " пвт: " +
              g_repeat.previous + kEol;
    }
    g_repeat.count = 0;
    g_repeat.firstRepeat.clear();
    return out;
}

// The line of copies held back, in the folding's format.
std::string heldLine(const std::string& text, int held) {
    return std::string(logSettings().level >= 13 ? 18 : 17, ' ') + std::to_string(held) + " пвт: " + text + kEol;
}

bool burstOver(const Burst& b, TDateTime now) { return now - b.since >= kBurstWindow || now < b.since; }

// The count lines of texts whose minute is over (all of them when flushing); such texts start
// afresh.
std::string takeBursts(TDateTime now, bool all) {
    std::string out;
    if (!all && now - g_burstsChecked < kBurstWindow / 60 && now >= g_burstsChecked) return out;
    g_burstsChecked = now;
    for (auto it = g_bursts.begin(); it != g_bursts.end();) {
        if (!all && !burstOver(it->second, now)) {
            ++it;
            continue;
        }
        if (it->second.held > 0) out += heldLine(it->first, it->second.held);
        it = g_bursts.erase(it);
    }
    return out;
}

// Whether the text's line is held back as one too many of its minute. A minute that is over
// starts afresh, its count line going into out.
bool holdBurst(std::string_view text, int level, TDateTime now, std::string& out) {
    if (level > kBurstMaxLevel || text.empty()) return false;
    auto it = g_bursts.find(text);
    if (it == g_bursts.end()) return false;
    if (burstOver(it->second, now)) {
        if (it->second.held > 0) out += heldLine(it->first, it->second.held);
        g_bursts.erase(it);
        return false;
    }
    if (it->second.written < kBurstLines) return false;
    ++it->second.held;
    return true;
}

void noteWritten(std::string_view text, int level, TDateTime now) {
    if (level > kBurstMaxLevel || text.empty()) return;
    auto it = g_bursts.find(text);
    if (it == g_bursts.end()) {
        if (g_bursts.size() >= kBurstTexts) return;
        it = g_bursts.emplace(std::string(text), Burst{now, 0, 0}).first;
    }
    ++it->second.written;
}

void writeLine(const std::string& file, std::string_view raw, int level, int64_t limit) {
    LogSettings& s = logSettings();
    if (level > s.level) return;
    // Texts carry names and fields from remote sites: one text is always one line.
    const std::string safe = logSafe(raw);
    const std::string_view text = safe;
    const bool mainLog = file.empty() || file == s.mainLog;
    const std::string& target = mainLog ? s.mainLog : file;
    if (!mainLog) {
        appendToFile(target, formatLine(text, s.level), limit);
        return;
    }
    const TDateTime now = nowDateTime();
    std::string renewed;
    if (holdBurst(text, level, now, renewed)) return;
    if (!text.empty() && text == g_repeat.previous) {
        if (g_repeat.count == 0) {
            g_repeat.firstRepeat = formatLine(text, s.level);
            g_repeat.stampWidth = s.level >= 13 ? 18 : 17;
        }
        ++g_repeat.count;
        appendToFile(target, renewed, limit);
        return;
    }
    std::string out = takeFolded() + renewed + takeBursts(now, false);
    noteWritten(text, level, now);
    out += formatLine(text, s.level);
    g_repeat.previous = std::string(text);
    appendToFile(target, out, limit);
}

// The priority the service manager's journal files a line under: errors, warnings, the rest as
// information. The texts carry no severity of their own, so their words decide.
int journalPriority(std::string_view text) {
    for (std::string_view stem : {"шибк", "шибок", "е удалось", "евозможно"})
        if (text.find(stem) != std::string_view::npos) return 3;
    for (std::string_view stem : {"тверг", "прекращен", "тказ", "не найден", "превышение"})
        if (text.find(stem) != std::string_view::npos) return 4;
    return 6;
}

// One line to the journal stream; the leading marks of the log files mean nothing there.
void writeJournalStream(std::string_view raw, int level) {
    const LogSettings& s = logSettings();
    if (s.journalStreamFd < 0 || level > s.level || raw.empty()) return;
    if (raw[0] == '`' || raw[0] == '~' || raw[0] == '^') raw.remove_prefix(1);
    const std::string text = logSafe(raw);
    if (text.empty()) return;
    writeAll(s.journalStreamFd, "<" + std::to_string(journalPriority(text)) + ">" + text + "\n");
}

}  // namespace

LogSettings& logSettings() {
    static LogSettings settings;
    return settings;
}

void logLine(const std::string& file, std::string_view text, int level) {
    std::lock_guard lock(g_logMutex);
    writeLine(file, text, level, logSettings().maxSize);
}

void logBoth(int level, bool toJournal, std::string_view text) {
    std::lock_guard lock(g_logMutex);
    writeLine("", text, level, logSettings().maxSize);
    if (toJournal && !logSettings().journal.empty()) writeLine(logSettings().journal, text, level, logSettings().maxSize);
    if (toJournal) writeJournalStream(text, level);
}

void logJournal(const std::string& file, int level, std::string_view text) {
    std::lock_guard lock(g_logMutex);
    const bool journal = !file.empty() && file == logSettings().journal;
    writeLine(file, text, level, journal ? 400000 : logSettings().maxSize);
    if (journal) writeJournalStream(text, level);
    if (!file.empty()) writeLine("", std::string(text) + ".", level, logSettings().maxSize);
}

void setLogHeader(std::string_view text) {
    std::lock_guard lock(g_logMutex);
    logSettings().header = std::string(text);
}

void traceLine(const std::string& file, std::string_view text) {
    if (file.empty()) return;
    std::lock_guard lock(g_logMutex);
    const std::string line = timeText("4", nowDateTime()) + " " + logSafe(text) + kEol;
    const int fd = openForAppend(file);
    if (fd < 0) return;
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    struct stat st{};
    const int64_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
    close(fd);
    if (ok && size > 1024000) {
        const std::string older = file.substr(0, file.size() - 1);
        std::remove(older.c_str());
        std::rename(file.c_str(), older.c_str());
    }
}

void flushLog() {
    std::lock_guard lock(g_logMutex);
    const std::string folded = takeFolded() + takeBursts(nowDateTime(), true);
    if (!folded.empty()) appendToFile(logSettings().mainLog, folded, logSettings().maxSize);
}

void resetLogState() {
    std::lock_guard lock(g_logMutex);
    logFiles().closeAll();
    g_repeat = RepeatState{};
    g_bursts.clear();
    g_burstsChecked = 0;
}

std::string dailyLogName(const std::string& folder, TDateTime day) {
    return joinPath(folder, "linkSvc_" + timeText("1", day).substr(2, 6) + ".log");
}

void pruneDailyLogs(const std::string& folder, TDateTime today) {
    const std::string oldest = lowerCase1251(fileNameOf(dailyLogName(folder, today - 31)));
    const std::string newest = lowerCase1251(fileNameOf(dailyLogName(folder, today + 31)));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code sec;
        if (!entry.is_regular_file(sec)) continue;
        const std::string name = lowerCase1251(entry.path().filename().string());
        if (name < oldest || name > newest) std::filesystem::remove(entry.path(), sec);
    }
}
