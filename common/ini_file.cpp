// Ini files: document model, the stamped layer with write-back, window-state key names.
#include "ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "durable_file.h"
#include "error_texts.h"
#include "file_helpers.h"
#include "text.h"
#include "diag_log.h"
#include "data_tree.h"

namespace {

// Ini files are small; anything larger is not one of ours and is not loaded into memory.
constexpr int64_t kMaxIniSize = 16 * 1024 * 1024;

// The section and key/value pairs that stamp() writes into every file saved through the layer; the
// values are written as they stand.
const char kStampSection[] = "common";
const char kStampKey[] = "updated using lw_ini";
const char kStampValue[] = "TQM, Lab 7, Vorna";
const char kVersionKey[] = "lw_ini version";
const char kVersionValue[] = "2629";

// Process-wide switch for the readers' write-back; atomic so a change made on one thread is seen
// by readers on others.
std::atomic<bool> writeBack{true};
// Read-modify-write of one file must not interleave between threads of this process.
std::recursive_mutex layerMutex;

// Only space and tab count as blanks here.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Strips one pair of matching quotes of either kind: "'a'" gives "a", a single quote character or
// "\"a'" is kept as it is.
std::string unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// Values that would lose blanks or quotes on the way back are written in quotes.
std::string quoteIfNeeded(const std::string& value) {
    // An empty value is written as nothing after "=".
    if (value.empty()) return value;
    bool edgeBlank = isBlank(value.front()) || isBlank(value.back());
    bool looksQuoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                       value.back() == value.front();
    // Example: " x" is written as "\" x\"" so the reader's trim keeps the blank; "'a'" is written
    // as "\"'a'\"" and unquote gives back "'a'".
    return edgeBlank || looksQuoted ? "\"" + value + "\"" : value;
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// An empty path stands for the program's own ini file.
std::string resolvePath(const std::string& path) { return path.empty() ? programIniPath() : path; }

// Names are compared after lowerCase1251, so section and key lookups ignore case.
std::string lower(std::string_view text) { return lowerCase1251(text); }

void stamp(IniFile& ini) {
    ini.writeValue(kStampSection, kStampKey, kStampValue);
    ini.writeValue(kStampSection, kVersionKey, kVersionValue);
}

// Stamps, applies the change and writes the file when it differs from what was read.
template <typename Change>
bool writeThroughLayer(IniFile& ini, Change change) {
    // The stamp goes in before the change, in the same save, so every file saved through the layer
    // carries it.
    stamp(ini);
    // A change the document refuses saves nothing and gives false.
    if (!change(ini)) return false;
    if (!ini.modified()) return true;
    std::string error;
    if (ini.save(&error)) return true;
    // Save errors are logged at level 5 under the empty log name and reported as false.
    logLine({}, error, 5);
    return false;
}

// Loads the file; false, with the reason logged, when it cannot be read (a reader then returns
// its default, a writer fails).
bool loadOrLog(IniFile& ini) {
    std::string error;
    if (ini.load(&error)) return true;
    logLine({}, error, 5);
    return false;
}

void writeBackValue(IniFile& ini, std::string_view section, std::string_view key,
                    std::string_view value) {
    // The result is ignored: a reader returns its value even when writing it back failed.
    writeThroughLayer(ini, [&](IniFile& f) { return f.writeValue(section, key, value); });
}

std::string twoDigits(int value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", value);
    return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string programIniPath() {
    // Replaces the last extension of the program file with ".ini", or appends it when there is
    // none or the name starts with its only dot: "/opt/x/prog.bin" gives "/opt/x/prog.ini",
    // "/opt/x/.hidden" gives "/opt/x/.hidden.ini".
    std::string file = programFile();
    std::string name = fileNameOf(file);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return file + ".ini";
    return file.substr(0, file.size() - (name.size() - dot)) + ".ini";
}

// ---------------------------------------------------------------------------------------------

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

// Every field is reset first, so a failed load leaves an empty document and not the previous one.
bool IniFile::load(std::string* errorText) {
    lines_.clear();
    eol_ = "\n";
    bom_ = false;
    existed_ = false;
    loadedText_.clear();

    auto fail = [&](const std::string& why) {
        if (errorText) *errorText = "ошибка чтения ini-файла " + path_ + ": " + why;
        return false;
    };
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file or folder is an empty document that did not exist; existed_ stays false.
        if (errno == ENOENT || errno == ENOTDIR) {
            loadedText_ = text();
            return true;
        }
        return fail(systemErrorText(errno));
    }
    struct stat st {};
    // Folders, devices and other non-regular files are refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("не файл");
    }
    if (st.st_size > kMaxIniSize) {
        ::close(fd);
        return fail("слишком большой файл");
    }
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(systemErrorText(err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        // The size is checked again while reading, because the file may grow after the fstat.
        if (static_cast<int64_t>(data.size()) > kMaxIniSize) {
            ::close(fd);
            return fail("слишком большой файл");
        }
    }
    ::close(fd);
    existed_ = true;

    std::string_view view = data;
    // A UTF-8 byte order mark is remembered and put back in front by text().
    if (view.substr(0, 3) == "\xEF\xBB\xBF") {
        bom_ = true;
        view.remove_prefix(3);
    }
    parse(utf8OrCp1251(view));
    // Recorded as rendered by text(), not as read, so it differs from a later text() only through
    // edits, not through rendering differences such as a missing final line break or a different
    // encoding.
    loadedText_ = text();
    return true;
}

void IniFile::parse(std::string_view text) {
    // One CRLF anywhere makes every line be written back with CRLF.
    if (text.find("\r\n") != std::string_view::npos) eol_ = "\r\n";
    size_t pos = 0;
    bool inSection = false;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline is still parsed; a final "\n" adds no empty line, because
        // pos then equals the size.
        std::string_view raw = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

        Line line;
        // The raw text is kept so unchanged lines are written back exactly as they were.
        line.raw = std::string(raw);
        std::string trimmed = trimBlanks(raw);
        if (!trimmed.empty() && trimmed.front() == '[') {
            size_t close = trimmed.find(']');
            if (close != std::string::npos) {
                line.kind = LineKind::section;
                // Text after "]" is ignored: "[ a ]x" names section "a". A "[" without "]" stays a
                // plain line.
                line.name = trimBlanks(std::string_view(trimmed).substr(1, close - 1));
                line.lower = lower(line.name);
                inSection = true;
            }
        } else if (!trimmed.empty() && trimmed.front() != ';') {
            size_t eq = trimmed.find('=');
            // Keys before the first section cannot be addressed; they stay as plain lines.
            if (eq != std::string::npos && eq > 0 && inSection) {
                line.kind = LineKind::key;
                line.name = trimBlanks(std::string_view(trimmed).substr(0, eq));
                line.lower = lower(line.name);
                // The value is trimmed before unquoting, so k = " a " (quoted) reads as " a ".
                line.value = unquote(trimBlanks(std::string_view(trimmed).substr(eq + 1)));
                if (line.name.empty()) line.kind = LineKind::other;
            }
        }
        lines_.push_back(std::move(line));
    }
}

bool IniFile::save(std::string* errorText) {
    const std::string content = text();
    std::string reason;
    DurableStep step = DurableStep::none;
    // Full sync: the file and its folder are flushed before this returns true.
    if (writeFileDurably(path_, content, reason, DurableSync::full, &step)) {
        existed_ = true;
        // After a save the written text is the new baseline, and the file now exists.
        loadedText_ = content;
        return true;
    }
    // Failing at the folder or create step reads as a creation error, any later step as a write
    // error.
    if (errorText)
        *errorText = (step == DurableStep::folder || step == DurableStep::create
                          ? "ошибка создания ini-файла "
                          : "ошибка записи ini-файла ") +
                     path_ + ": " + reason;
    return false;
}

std::string IniFile::text() const {
    std::string out = bom_ ? "\xEF\xBB\xBF" : "";
    for (const Line& line : lines_) {
        out += line.raw;
        // Every line, the last included, is followed by the chosen line end.
        out += eol_;
    }
    return out;
}

// Returns the first header with that name; later duplicates are never found by lookups, only
// eraseSection reaches them.
long IniFile::findSection(std::string_view lowerName) const {
    for (size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].kind == LineKind::section && lines_[i].lower == lowerName)
            return static_cast<long>(i);
    return -1;
}

// A section runs up to the next header or the end, so blank lines and comments before the next
// header belong to it.
long IniFile::sectionEnd(long sec) const {
    size_t i = static_cast<size_t>(sec) + 1;
    while (i < lines_.size() && lines_[i].kind != LineKind::section) ++i;
    return static_cast<long>(i);
}

// Returns the first matching key of the section.
long IniFile::findKey(long sec, std::string_view lowerKey) const {
    long end = sectionEnd(sec);
    for (long i = sec + 1; i < end; ++i)
        if (lines_[i].kind == LineKind::key && lines_[i].lower == lowerKey) return i;
    return -1;
}

bool IniFile::hasSection(std::string_view section) const {
    return findSection(lower(trimBlanks(section))) >= 0;
}

bool IniFile::hasKey(std::string_view section, std::string_view key) const {
    long sec = findSection(lower(trimBlanks(section)));
    return sec >= 0 && findKey(sec, lower(trimBlanks(key))) >= 0;
}

// On false the value argument is left as it was.
bool IniFile::readValue(std::string_view section, std::string_view key, std::string& value) const {
    long sec = findSection(lower(trimBlanks(section)));
    if (sec < 0) return false;
    long k = findKey(sec, lower(trimBlanks(key)));
    if (k < 0) return false;
    value = lines_[k].value;
    return true;
}

// Every header in file order, duplicates included, with its case as written.
std::vector<std::string> IniFile::sections() const {
    std::vector<std::string> out;
    for (const Line& line : lines_)
        if (line.kind == LineKind::section) out.push_back(line.name);
    return out;
}

std::vector<std::string> IniFile::sectionEntries(std::string_view section, bool values) const {
    std::vector<std::string> out;
    long sec = findSection(lower(trimBlanks(section)));
    if (sec < 0) return out;
    long end = sectionEnd(sec);
    // A key that appears twice counts once, with its first value, as readers see it.
    for (long i = sec + 1; i < end; ++i)
        if (lines_[i].kind == LineKind::key && findKey(sec, lines_[i].lower) == i)
            out.push_back(values ? lines_[i].value : lines_[i].name);
    return out;
}

std::vector<std::string> IniFile::sectionKeys(std::string_view section) const {
    return sectionEntries(section, false);
}

std::vector<std::string> IniFile::sectionValues(std::string_view section) const {
    return sectionEntries(section, true);
}

bool IniFile::writeValue(std::string_view section, std::string_view key, std::string_view value) {
    std::string secName = trimBlanks(section);
    std::string keyName = trimBlanks(key);
    // A name the file cannot hold would come back as something else (or inject lines).
    if (secName.empty() || secName.find(']') != std::string::npos || hasLineBreak(secName))
        return false;
    // A key holding "=" or starting with "[" or ";" would read back as another key, a header or a
    // comment.
    if (keyName.empty() || keyName.find('=') != std::string::npos || keyName.front() == '[' ||
        keyName.front() == ';' || hasLineBreak(keyName))
        return false;
    std::string val(value);
    // Line breaks in values become spaces so a value can never add lines.
    for (char& c : val)
        if (c == '\r' || c == '\n') c = ' ';

    long sec = findSection(lower(secName));
    // A missing section is added at the end of the file.
    if (sec < 0) {
        Line header;
        header.kind = LineKind::section;
        header.name = secName;
        header.lower = lower(secName);
        header.raw = "[" + secName + "]";
        lines_.push_back(std::move(header));
        sec = static_cast<long>(lines_.size()) - 1;
    }
    long k = findKey(sec, lower(keyName));
    if (k >= 0) {
        // An equal value keeps its line's original spacing and quoting.
        if (lines_[k].value == val) return true;  // keep the line exactly as it was
        lines_[k].value = val;
        // A changed value rewrites the line as name=value, dropping the original spacing but
        // keeping the key's stored case.
        lines_[k].raw = lines_[k].name + "=" + quoteIfNeeded(val);
        return true;
    }
    // New keys go after the section's last key, ahead of blank lines or comments that may
    // introduce the next section.
    long end = sectionEnd(sec);
    // Example: lines [s], a=1, a blank line, ;note, [t]: the new key goes to index 2, right after
    // a=1. A section with no keys gets it right after the header.
    long at = sec + 1;
    for (long i = sec + 1; i < end; ++i)
        if (lines_[i].kind == LineKind::key) at = i + 1;
    Line line;
    line.kind = LineKind::key;
    line.name = keyName;
    line.lower = lower(keyName);
    line.value = val;
    line.raw = keyName + "=" + quoteIfNeeded(val);
    lines_.insert(lines_.begin() + at, std::move(line));
    return true;
}

bool IniFile::deleteKey(std::string_view section, std::string_view key) {
    long sec = findSection(lower(trimBlanks(section)));
    if (sec < 0) return false;
    long k = findKey(sec, lower(trimBlanks(key)));
    if (k < 0) return false;
    // Only the first occurrence of the key is removed.
    lines_.erase(lines_.begin() + k);
    return true;
}

bool IniFile::eraseSection(std::string_view section) {
    std::string name = lower(trimBlanks(section));
    bool found = false;
    // Every section of that name goes, each with all its lines up to the next header; the search
    // restarts because the indices shift.
    for (long sec = findSection(name); sec >= 0; sec = findSection(name)) {
        lines_.erase(lines_.begin() + sec, lines_.begin() + sectionEnd(sec));
        found = true;
    }
    return found;
}

// ---------------------------------------------------------------------------------------------

void setIniWriteBack(bool on) { writeBack = on; }
bool iniWriteBack() { return writeBack; }

bool parseIniBool(std::string_view text, bool defaultValue) {
    std::string s = lower(text) + "  ";
    char c = s[0];
    // Only the first character decides, besides "on"/"off": "yes", "true", "2" and "+" give true;
    // "no", "false", "0" and "-" give false.
    if (c == '+' || (c >= '1' && c <= '9') || c == 't' || c == 'y') return true;
    if (c == '-' || c == '0' || c == 'f' || c == 'n') return false;
    // The two padding blanks make s[1] readable even for empty or one-character text; "o" followed
    // by anything else gives the default.
    if (c == 'o' && s[1] == 'n') return true;
    if (c == 'o' && s[1] == 'f') return false;
    return defaultValue;
}

std::string iniTimeText(TDateTime value) {
    DateTimeParts p;
    if (!decodeDateTime(value, p)) return {};
    char buf[64];
    // Two-digit day, month, hour, minute and second and a four-digit year, as "dd.mm.yyyy
    // hh:mm:ss"; empty when the value cannot be decoded.
    std::snprintf(buf, sizeof buf, "%s.%s.%04d %s:%s:%s", twoDigits(p.day).c_str(),
                  twoDigits(p.month).c_str(), p.year, twoDigits(p.hour).c_str(),
                  twoDigits(p.minute).c_str(), twoDigits(p.second).c_str());
    return buf;
}

std::string iniReadStr(const std::string& path, std::string_view section, std::string_view key,
                       std::string_view defaultValue) {
    // The mutex is held over load, write-back and save, so the threads of this process do not
    // interleave their changes to one file.
    std::lock_guard lock(layerMutex);
    IniFile ini(resolvePath(path));
    if (!loadOrLog(ini)) return std::string(defaultValue);
    std::string value;
    if (!ini.readValue(section, key, value)) value = defaultValue;
    // With write-back on, the value found or the default is written back, so a missing key is
    // added to the file with its default.
    if (writeBack) writeBackValue(ini, section, key, value);
    return value;
}

int32_t iniReadInt(const std::string& path, std::string_view section, std::string_view key,
                   bool noWriteBack, int32_t defaultValue) {
    std::lock_guard lock(layerMutex);
    IniFile ini(resolvePath(path));
    if (!loadOrLog(ini)) return defaultValue;
    int32_t result = defaultValue;
    std::string text;
    if (ini.readValue(section, key, text)) {
        bool ok = false;
        int64_t n = parseNumber(text, &ok);
        // Text that parseNumber rejects or that lies outside int32 leaves the default.
        if (ok && n >= INT32_MIN && n <= INT32_MAX) result = static_cast<int32_t>(n);
    }
    // The number is written back as std::to_string prints it, whatever form it was read in.
    if (writeBack && !noWriteBack) writeBackValue(ini, section, key, std::to_string(result));
    return result;
}

bool iniReadBool(const std::string& path, std::string_view section, std::string_view key,
                 bool defaultValue) {
    std::lock_guard lock(layerMutex);
    IniFile ini(resolvePath(path));
    if (!loadOrLog(ini)) return defaultValue;
    std::string text;
    bool result =
        ini.readValue(section, key, text) ? parseIniBool(text, defaultValue) : defaultValue;
    // The value is written back as "yes" or "no", so "true" becomes "yes".
    if (writeBack) writeBackValue(ini, section, key, result ? "yes" : "no");
    return result;
}

TDateTime iniReadTime(const std::string& path, std::string_view section, std::string_view key,
                      TDateTime defaultValue) {
    std::lock_guard lock(layerMutex);
    IniFile ini(resolvePath(path));
    if (!loadOrLog(ini)) return defaultValue;
    TDateTime result = defaultValue;
    std::string text;
    if (ini.readValue(section, key, text)) {
        TDateTime parsed = 0;
        // Text that does not parse leaves the default; either way it is written back in
        // iniTimeText's form.
        if (parseDateTime(trimBlanks(text), parsed)) result = parsed;
    }
    if (writeBack) writeBackValue(ini, section, key, iniTimeText(result));
    return result;
}

bool iniWriteStr(const std::string& path, std::string_view section, std::string_view key,
                 std::string_view value) {
    std::lock_guard lock(layerMutex);
    IniFile ini(resolvePath(path));
    // A file that cannot be read is not overwritten; the write fails.
    if (!loadOrLog(ini)) return false;
    return writeThroughLayer(ini, [&](IniFile& f) { return f.writeValue(section, key, value); });
}

bool iniWriteInt(const std::string& path, std::string_view section, std::string_view key,
                 int32_t value) {
    // Writers use the same forms the readers write back, so reading returns what was written.
    return iniWriteStr(path, section, key, std::to_string(value));
}

bool iniWriteBool(const std::string& path, std::string_view section, std::string_view key,
                  bool value) {
    return iniWriteStr(path, section, key, value ? "yes" : "no");
}

bool iniWriteTime(const std::string& path, std::string_view section, std::string_view key,
                  TDateTime value) {
    return iniWriteStr(path, section, key, iniTimeText(value));
}

// Appends to strings without clearing it; with unique, values already present, including earlier
// entries, are skipped case-insensitively. Key names are ignored and nothing is written back.
void iniReadList(const std::string& path, std::string_view section,
                 std::vector<std::string>& strings, bool unique) {
    std::lock_guard lock(layerMutex);
    IniFile ini(resolvePath(path));
    if (!loadOrLog(ini)) return;
    for (std::string& value : ini.sectionValues(section)) {
        if (unique) {
            std::string low = lower(value);
            bool present = false;
            for (const std::string& s : strings)
                if (lower(s) == low) {
                    present = true;
                    break;
                }
            if (present) continue;
        }
        strings.push_back(std::move(value));
    }
}

bool iniWriteList(const std::string& path, std::string_view section,
                  const std::vector<std::string>& strings) {
    std::lock_guard lock(layerMutex);
    IniFile ini(resolvePath(path));
    if (!loadOrLog(ini)) return false;
    return writeThroughLayer(ini, [&](IniFile& f) {
        // The section is replaced as a whole; an empty list leaves no section.
        f.eraseSection(section);
        for (size_t i = 0; i < strings.size(); ++i)
            if (!f.writeValue(section, "bebebe_" + std::to_string(i), strings[i])) return false;
        return true;
    });
}

bool iniEraseSection(const std::string& path, std::string_view section) {
    std::lock_guard lock(layerMutex);
    IniFile ini(resolvePath(path));
    if (!loadOrLog(ini)) return false;
    return writeThroughLayer(ini, [&](IniFile& f) {
        // Succeeds even when the section was absent; the stamp is still written.
        f.eraseSection(section);
        return true;
    });
}

// ---------------------------------------------------------------------------------------------

std::string formStateKey(FormStateItem item, std::string_view name, int index) {
    // Only the two column-width items use index: gridColWidth with name "grid" and index 2 gives
    // "colwidth(grid)2", headerColWidth gives "grid(colwidth2)".
    std::string n(name);
    switch (item) {
        case FormStateItem::left:
            return "left";
        case FormStateItem::top:
            return "top";
        case FormStateItem::width:
            return "width";
        case FormStateItem::height:
            return "height";
        case FormStateItem::visible:
            return "visible";
        case FormStateItem::pageIndex:
            return "page(" + n + ")";
        case FormStateItem::pageStyle:
            return n + "_style";
        case FormStateItem::listStyle:
            return "style(" + n + ")";
        case FormStateItem::splitterWidth:
            return n + "(width)";
        case FormStateItem::splitterHeight:
            return n + "(height)";
        case FormStateItem::gridColWidth:
            return "colwidth(" + n + ")" + std::to_string(index);
        case FormStateItem::headerColWidth:
            return n + "(colwidth" + std::to_string(index) + ")";
        case FormStateItem::radioIndex:
            return n + "(index)";
        case FormStateItem::spinValue:
            return n + "(value)";
        case FormStateItem::dialogFileName:
            return "file Name(" + n + ")";
        case FormStateItem::plain:
            return n;
    }
    // Reached only by values outside the enumeration; they get the bare name.
    return n;
}

std::string formStateSection(std::string_view componentName) {
    // A component without a name uses the section "noname".
    return componentName.empty() ? std::string("noname") : std::string(componentName);
}

std::string comboItemsSection(std::string_view formName, std::string_view comboName) {
    // The form and combo names are joined with " ` " into one section name.
    return std::string(formName) + " ` " + std::string(comboName);
}
