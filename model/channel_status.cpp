// Channel status files, operator command files and the daily traffic counters.
//
// All fields little-endian; a string field of capacity C is a length byte n (read as at most
// C - 1) followed by C - 1 bytes of cp1251 text, the unused ones zero.
//
// Status file = status record (245 bytes), then zero or more channel rows (151 bytes each):
//
//   status record                              channel row (o_chStat)
//   +0   int32  record size = 245              +0   int32  row size = 151
//   +4   str64  device name                    +4   int32  engine channel id (0 pending,
//   +68  f64    moment written                              -id waiting)
//   +76  f64    stateSince                     +8   str32  key
//   +84  u8     channel type                   +40  f64    moment created
//   +85  u8     CTS                            +48  u8     row kind
//   +86  u8     DSR                            +49  u8     content (0 file, 1 pipe)
//   +87  u8     carrier detect                 +50  int32  initial priority
//   +88  u8     ring indicator                 +54  int32  current priority
//   +89  int32  first connection speed         +58  int32  size
//   +93  int32  second connection speed        +62  int32  current position
//   +97  int32  outgoing rate (bytes/s)        +66  u8     channel state
//   +101 int32  incoming rate (bytes/s)        +67  f64    moment of that state
//   +105 int32  -1                             +75  f64    speed, bytes per ms
//   +109 int32  -1                             +83  str64  state reason
//   +113 u8     effective mode                 +147 int32  start position
//   +114 u8     mode                           =151
//   +115 str64  status text
//   +179 u8     hold line
//   +180 u8     hold requested by the remote
//   +181 int32  peer number
//   +185 str32  peer name
//   +217 int32  maximum block size for files
//   +221 int32 x 4, each -1
//   +237 int32  TCP work interval
//   +241 int32  TCP block count
//   =245
//
// Command file "Ts/Stat/Cmd/<nn>-<parameter>.<code>": one byte, the code (0..11). The name
// carries the command; the content is only a witness.
//
// Counters file "Ts/Stat/stat.day" = two blocks of 11904 bytes, the current year, then the
// previous one. A block is int32 [12 months][31 days][8 counters], month-major:
//
//   +0     1 January,  counters 0..7     (32 bytes a day, 992 bytes a month)
//   +32    2 January ...
//   +1920  "30 February", counter 0: the block's year
//   +11872 31 December
//   =11904
#include "channel_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "durable_file.h"
#include "streams.h"
#include "file_helpers.h"
#include "text.h"
#include "data_tree.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kReadError = "ошибка чтения данных";
// A status file never holds more rows than this; a longer one is not read past it.
constexpr int64_t kMaxStatusRows = 10000;

std::string portError(int channel) { return "ошибочный номер порта: " + std::to_string(channel); }

bool writeFixedStr(o_stream& s, const std::string& utf8, size_t capacity) {
    std::string bytes = toCp1251(utf8);
    if (bytes.size() > capacity - 1) bytes.resize(capacity - 1);
    std::string field(capacity, '\0');
    field[0] = static_cast<char>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), field.begin() + 1);
    return writeExact(s, field.data(), static_cast<int64_t>(capacity));
}

bool readFixedStr(o_stream& s, std::string& utf8, size_t capacity) {
    std::string field(capacity, '\0');
    if (!readExact(s, field.data(), static_cast<int64_t>(capacity))) return false;
    const size_t n = std::min<size_t>(static_cast<uint8_t>(field[0]), capacity - 1);
    utf8 = fromCp1251(std::string_view(field).substr(1, n));
    return true;
}

bool writeMinusOnes(o_stream& s, int count) {
    for (int i = 0; i < count; ++i)
        if (!writeI32(s, -1)) return false;
    return true;
}

bool skipBytes(o_stream& s, int count) {
    std::string skip(static_cast<size_t>(count), '\0');
    return readExact(s, skip.data(), count);
}

uint8_t flag(bool on) { return on ? 1 : 0; }

int32_t rateOf(double bytesPerSecond) {
    if (!(bytesPerSecond > 0)) return 0;
    if (bytesPerSecond >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(bytesPerSecond + 0.5);
}

// Replaces the file through durable_file, so that a reader sees the old file or the new one,
// never a part. Status files are rewritten every step and skip the flushes (sync none).
bool replaceFile(const std::string& path, const std::string& bytes, std::string& errorText,
                 const std::string& openError, const std::string& writeError,
                 DurableSync sync) {
    std::string reason;
    DurableStep step = DurableStep::none;
    if (writeFileDurably(path, bytes, reason, sync, &step)) return true;
    errorText = step == DurableStep::folder || step == DurableStep::create
                    ? openError
                    : writeError + ": " + reason;
    return false;
}

// Modification time with nanoseconds, 0 when the file is missing.
int64_t modNs(const std::string& path, uint64_t* inode = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (inode) *inode = static_cast<uint64_t>(st.st_ino);
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// ---------------------------------------------------------------- records

bool writeStatRecord(o_stream& s, const o_chStatRec& r) {
    return writeI32(s, kStatRecSize) && writeFixedStr(s, r.deviceName, 64) &&
           writeF64(s, r.written) && writeF64(s, r.stateSince) && writeU8(s, r.chType) &&
           writeU8(s, r.cts) && writeU8(s, r.dsr) && writeU8(s, r.dcd) && writeU8(s, r.ring) &&
           writeI32(s, r.lineSpeed1) && writeI32(s, r.lineSpeed2) && writeI32(s, r.outRate) &&
           writeI32(s, r.inRate) && writeMinusOnes(s, 2) && writeU8(s, r.effMode) &&
           writeU8(s, r.mode) && writeFixedStr(s, r.statusText, 64) && writeU8(s, r.hold) &&
           writeU8(s, r.holdByRemote) && writeI32(s, r.peerNo) &&
           writeFixedStr(s, r.peerName, 32) && writeI32(s, r.maxBlock) && writeMinusOnes(s, 4) &&
           writeI32(s, r.tcpInterval) && writeI32(s, r.tcpBlockCount);
}

bool readStatRecord(o_stream& s, o_chStatRec& r) {
    r = o_chStatRec{};
    return readI32(s, r.recSize) && r.recSize == kStatRecSize &&
           readFixedStr(s, r.deviceName, 64) && readF64(s, r.written) && readF64(s, r.stateSince) &&
           readU8(s, r.chType) && readU8(s, r.cts) && readU8(s, r.dsr) && readU8(s, r.dcd) &&
           readU8(s, r.ring) && readI32(s, r.lineSpeed1) && readI32(s, r.lineSpeed2) &&
           readI32(s, r.outRate) && readI32(s, r.inRate) && skipBytes(s, 8) &&
           readU8(s, r.effMode) && readU8(s, r.mode) && readFixedStr(s, r.statusText, 64) &&
           readU8(s, r.hold) && readU8(s, r.holdByRemote) && readI32(s, r.peerNo) &&
           readFixedStr(s, r.peerName, 32) && readI32(s, r.maxBlock) && skipBytes(s, 16) &&
           readI32(s, r.tcpInterval) && readI32(s, r.tcpBlockCount);
}

bool writeChStat(o_stream& s, const o_chStat& r) {
    return writeI32(s, kChStatSize) && writeI32(s, r.number) && writeFixedStr(s, r.key, 32) &&
           writeF64(s, r.created) && writeU8(s, r.rowKind) && writeU8(s, r.content) &&
           writeI32(s, r.initPriority) && writeI32(s, r.priority) && writeI32(s, r.size) &&
           writeI32(s, std::max(r.position, r.startPos)) && writeU8(s, r.state) &&
           writeF64(s, r.stateTime) && writeF64(s, r.speed) &&
           writeFixedStr(s, r.stateReason, 64) && writeI32(s, r.startPos);
}

bool readChStat(o_stream& s, o_chStat& r) {
    r = o_chStat{};
    return readI32(s, r.rowSize) && r.rowSize == kChStatSize && readI32(s, r.number) &&
           readFixedStr(s, r.key, 32) && readF64(s, r.created) && readU8(s, r.rowKind) &&
           readU8(s, r.content) && readI32(s, r.initPriority) && readI32(s, r.priority) &&
           readI32(s, r.size) && readI32(s, r.position) && readU8(s, r.state) &&
           readF64(s, r.stateTime) && readF64(s, r.speed) && readFixedStr(s, r.stateReason, 64) &&
           readI32(s, r.startPos);
}

o_chStatRec buildStatusRecord(const o_chStatSource& src) {
    o_chStatRec r;
    r.deviceName = cutChars(src.deviceName, 63);
    r.written = nowDateTime();
    r.stateSince = src.stateSince;
    r.chType = src.chType;
    // Only serial lines have modem lines and connection speeds; a dedicated AT modem's are
    // not watched, and only a dial-up modem reports a second speed.
    const bool switched = src.chType == 0, directCom = src.chType == 2;
    if (switched || directCom) {
        r.cts = flag(src.cts);
        r.dsr = flag(src.dsr);
        r.dcd = flag(src.dcd);
        r.ring = flag(src.ring);
        r.lineSpeed1 = src.lineSpeed1;
    }
    if (switched) r.lineSpeed2 = src.lineSpeed2;
    r.outRate = rateOf(src.avgOutRate);
    r.inRate = rateOf(src.avgInRate);
    r.effMode = src.effMode;
    r.mode = src.mode;
    r.statusText = cutChars(src.statusText, 63);
    r.hold = flag(src.hold);
    r.holdByRemote = flag(src.holdByRemote);
    r.peerNo = static_cast<int32_t>(src.remoteSiteId);
    r.peerName = cutChars(src.peerName, 31);
    r.maxBlock = src.maxFileBlock;
    r.tcpInterval = src.tcpInterval;
    r.tcpBlockCount = src.tcpBlockCount;
    return r;
}

// ---------------------------------------------------------------- status files

namespace {

// The bytes of a status file: the record, then every row.
bool statusBytes(const o_chStatRec& rec, const std::vector<o_chStat>& rows, std::string& bytes) {
    o_memStream m;
    bool ok = writeStatRecord(m, rec);
    for (const auto& row : rows) ok = ok && writeChStat(m, row);
    bytes.assign(m.view());
    return ok;
}

}  // namespace

bool writeStatus(int channel, const o_chStatRec& rec, const std::vector<o_chStat>& rows,
                 std::string& errorText) {
    errorText.clear();
    if (channel < 0 || channel > kMaxChannelNo) {
        errorText = portError(channel);
        return false;
    }
    const std::string path = statFile(channel);
    std::string bytes;
    if (!statusBytes(rec, rows, bytes)) {
        errorText = "ошибка записи статистики в файл " + path;
        return false;
    }
    return replaceFile(path, bytes, errorText,
                       "ошибка открытия файла данных " + path,
                       "ошибка записи статистики в файл " + path, DurableSync::none);
}

bool o_statusPublisher::publish(int channel, const o_chStatRec& rec, const std::vector<o_chStat>& rows,
                                std::string& errorText) {
    errorText.clear();
    o_chStatRec timeless = rec;
    timeless.written = 0;
    std::string shown;
    const bool complete = statusBytes(timeless, rows, shown);
    const uint32_t now = tickCount();
    if (complete && written_) {
        const uint32_t since = ticksSince(writtenAt_, now);
        if (since < (shown == shown_ ? kRefreshMs : kMinGapMs)) return true;
    }
    written_ = false;
    if (!writeStatus(channel, rec, rows, errorText)) return false;
    shown_ = std::move(shown);
    writtenAt_ = now;
    written_ = true;
    return true;
}

bool o_statusPublisher::remove(int channel, std::string& errorText) {
    written_ = false;
    shown_.clear();
    return deleteStatus(channel, errorText);
}

bool deleteStatus(int channel, std::string& errorText) {
    errorText.clear();
    if (channel < 0 || channel > kMaxChannelNo) {
        errorText = portError(channel);
        return false;
    }
    const std::string path = statFile(channel);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        errorText = "ошибка удаления файла " + path;
        return false;
    }
    return true;
}

std::string linkSecurityFile(int channel) { return statDir() + "/" + std::to_string(channel) + ".tls"; }

bool writeLinkSecurity(int channel, const std::string& fingerprint, std::string& errorText) {
    errorText.clear();
    if (channel < 0 || channel > kMaxChannelNo) {
        errorText = portError(channel);
        return false;
    }
    const std::string path = linkSecurityFile(channel);
    if (fingerprint.empty()) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        errorText = "ошибка удаления файла " + path;
        return false;
    }
    return replaceFile(path, "encrypted " + fingerprint + "\n", errorText, "ошибка открытия файла данных " + path,
                       "ошибка записи в файл " + path, DurableSync::none);
}

std::string readLinkSecurity(int channel) {
    std::string text;
    if (channel < 0 || channel > kMaxChannelNo || !readWholeFile(linkSecurityFile(channel), text, 1024)) return {};
    const std::string word = "encrypted ";
    if (text.compare(0, word.size(), word) != 0) return {};
    text.erase(0, word.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

bool clearStatus(std::string& errorText) {
    errorText.clear();
    if (!dirExists(statDir())) return true;
    if (!deleteFiles(statDir(), "*")) {
        errorText = "ошибка удаления файлов в " + statDir();
        return false;
    }
    return true;
}

bool readStatus(int channel, bool withRows, o_chStatRec& rec, std::vector<o_chStat>& rows,
                std::string& errorText) {
    errorText.clear();
    rec = o_chStatRec{};
    rec.recSize = 0;  // until a whole record was read
    rows.clear();
    if (channel < 1 || channel > kMaxChannelNo) {
        errorText = portError(channel);
        return false;
    }
    const std::string path = statFile(channel);
    if (!fileExists(path)) {
        errorText = "порт не подключен: " + std::to_string(channel);
        return false;
    }
    std::string sysError;
    o_fileStream f;
    if (!f.open(path, o_fileStream::readOnly, sysError)) {
        errorText = "ошибка открытия файла данных " + path;
        return false;
    }
    if (!readStatRecord(f, rec)) {
        rec = o_chStatRec{};
        rec.recSize = 0;
        errorText = kReadError;
        return false;
    }
    if (!withRows) return true;
    const int64_t size = f.size();
    for (int64_t n = 0; f.position() < size; ++n) {
        o_chStat row;
        if (n >= kMaxStatusRows || !readChStat(f, row)) {
            errorText = kReadError;
            return false;
        }
        rows.push_back(std::move(row));
    }
    return true;
}

std::vector<int> statusChannels() {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(statDir(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() < 4 || name.compare(name.size() - 3, 3, ".st") != 0) continue;
        int32_t n = 0;
        const std::string digits = name.substr(0, name.size() - 3);
        // Only the writer's own form "<n>.st": temporaries and odd names are skipped.
        if (!parseInt32(digits, n) || n < 1 || n > kMaxChannelNo || std::to_string(n) != digits)
            continue;
        out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------- command files

std::string commandFileName(int channel, int code, const std::string& parameter) {
    return decText(channel, -2) + "-" + parameter + "." + std::to_string(code);
}

bool writeCommand(int channel, int code, const std::string& parameter, std::string& errorText) {
    errorText.clear();
    if (channel < 0 || channel > kMaxChannelNo) {
        errorText = portError(channel);
        return false;
    }
    if (code < 0 || code >= chCmd::invalid) {
        errorText = "ошибочная команда: " + std::to_string(code);
        return false;
    }
    // The parameter becomes part of a file name: it must stay a plain name in the folder.
    const std::string name = commandFileName(channel, code, parameter);
    const bool badChar = std::any_of(parameter.begin(), parameter.end(), [](char c) {
        return c == '/' || static_cast<unsigned char>(c) < 0x20;
    });
    if (badChar || name.size() > 250) {
        errorText = "ошибочный параметр команды: " + parameter;
        return false;
    }
    const std::string path = cmdDir() + "/" + name;
    // The service takes the command on its next step and removes it: no flush is needed.
    std::string reason;
    DurableStep step = DurableStep::none;
    if (writeFileDurably(path, std::string(1, static_cast<char>(code)), reason, DurableSync::none,
                         &step))
        return true;
    errorText = step == DurableStep::folder || step == DurableStep::create
                    ? "ошибка создания файла для команды " + path
                    : "ошибка записи команды: " + reason;
    return false;
}

namespace {

// Every channel looks for its commands on every full step, mostly in an empty folder. The folder
// is listed again only when it may have changed: its modification time moved, or that time is
// too recent to tell a file added within the same tick of the file system's clock from none.
std::vector<std::string> commandFileNames(const std::string& dir) {
    struct Listing {
        std::string dir;
        timespec mtime{};
        std::vector<std::string> names;
    };
    static Listing last;
    static std::mutex lock;
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return {};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const bool settled = now.tv_sec - st.st_mtim.tv_sec >= 2;
    std::lock_guard guard(lock);
    if (settled && last.dir == dir && last.mtime.tv_sec == st.st_mtim.tv_sec && last.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return last.names;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::error_code ec2;
        if (e.is_regular_file(ec2)) names.push_back(e.path().filename().string());
    }
    last = {dir, st.st_mtim, names};
    if (!settled) last.dir.clear();
    return names;
}

}  // namespace

bool takeCommand(int channel, int& code, std::string& parameter, std::string& errorText) {
    code = chCmd::invalid;
    parameter.clear();
    errorText.clear();
    if (channel < 0 || channel > kMaxChannelNo) {
        errorText = portError(channel);
        return false;
    }
    // The channel's digits, then anything but a further digit: channel 10 must not take the
    // commands of channel 100.
    const std::string digits = decText(channel, -2);
    struct Found {
        int64_t time;
        std::string name;
    };
    std::vector<Found> found;
    for (const std::string& name : commandFileNames(cmdDir())) {
        if (name.compare(0, digits.size(), digits) != 0) continue;
        if (name.size() > digits.size() && name[digits.size()] >= '0' && name[digits.size()] <= '9')
            continue;
        found.push_back({modNs(cmdDir() + "/" + name), name});
    }
    if (found.empty()) return false;
    // Oldest first, so commands given one after the other are carried out in that order.
    const Found& first = *std::min_element(found.begin(), found.end(), [](auto& a, auto& b) {
        return a.time != b.time ? a.time < b.time : a.name < b.name;
    });
    const std::string path = cmdDir() + "/" + first.name;
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return false;  // somebody else took it
        errorText = "ошибка удаления файла команды " + path;
        return false;
    }
    const size_t dot = first.name.rfind('.');
    const std::string stem = dot == std::string::npos ? first.name : first.name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : first.name.substr(dot + 1);
    if (stem.size() > digits.size() + 1) parameter = utf8OrCp1251(stem.substr(digits.size() + 1));
    int32_t value = 0;
    if (parseInt32(ext, value) && value >= 0) code = value;
    return channel > 0;
}

// ---------------------------------------------------------------- display words

std::string commandWord(int code) {
    static const char* const words[] = {
        "Сброс",
        "Входящие и исходящие",
        "Только исходящие",
        "Только входящие",
        "Отключение",
        "Удержание линии",
        "Увеличение приоритета",
        "Уменьшение приоритета",
        "Снять с передачи",
        "Ответ модема",
    };
    if (code >= 0 && code < 10) return words[code];
    return "Команда с кодом " + std::to_string(code);
}

std::string rowKindWord(int kind) {
    static const char* const words[] = {
        "", "отправка", "инициализация отправки", "ожидание отправки", "прием", "прием завершен"};
    if (kind >= 0 && kind <= 5) return words[kind];
    return "? состояние с кодом " + std::to_string(kind);
}

std::string rowKindMark(int kind) {
    static const char* const marks[] = {"", ">>", "||>", ".>", "<<", "<."};
    if (kind >= 0 && kind <= 5) return marks[kind];
    return "?";
}

std::string statKeyText(const std::string& key) {
    if (key == "-") return "визитная карточка";
    if (key == "-!") return "подтверждение визитной карточки";
    if (key == "-hold") return "запрос удержания линии";
    return key;
}

std::string chTypeText(int type) {
    static const char* const words[] = {"коммутируемый", "выделенный (AT)", "выделенный",
                                        "TCP-канал"};
    if (type >= 0 && type <= 3) return words[type];
    return "?канал типа " + std::to_string(type);
}

std::string chModeText(int mode) {
    static const char* const words[] = {"отключен", "входящие", "исходящие", "исх.и вход.",
                                        "ошибка"};
    if (mode >= 0 && mode <= 4) return words[mode];
    return "?режим с кодом " + std::to_string(mode);
}

int32_t priorityShown(int32_t priority) {
    const int32_t shown = (priority - 100) / 10;
    return priority < 100 ? 0 : shown;
}

// ---------------------------------------------------------------- daily counters

std::string trafficFile() { return tsDir() + "/Stat/stat.day"; }

std::string o_trafficDay::file() const { return path_.empty() ? trafficFile() : path_; }

void o_trafficDay::clear() {
    blocks_.fill(0);
    seenNs_ = 0;
    seenIno_ = 0;
}

int32_t o_trafficDay::value(int block, int month, int day, int counter) const {
    if (block < 0 || block > 1 || month < 1 || month > kMonths || day < 1 || day > kDays ||
        counter < 0 || counter >= trafficCounter::count)
        return 0;
    return blocks_[static_cast<size_t>(block * kBlockInts + index(month, day, counter))];
}

int32_t o_trafficDay::count(int year, int month, int day, int counter) const {
    const int32_t stored = this->year();
    if (stored == 0) return 0;
    if (year == stored) return value(0, month, day, counter);
    if (year == stored - 1) return value(1, month, day, counter);
    return 0;
}

void o_trafficDay::countTraffic(int i) {
    if (i < 0 || i >= trafficCounter::count) return;
    DateTimeParts today;
    decodeDateTime(nowDateTime(), today);
    const int32_t stored = blocks_[kYearSlot];
    if (stored != today.year) {
        if (stored != 0 && today.year == stored + 1) {
            std::copy(blocks_.begin(), blocks_.begin() + kBlockInts, blocks_.begin() + kBlockInts);
            std::fill(blocks_.begin(), blocks_.begin() + kBlockInts, 0);
        } else if (stored != 0) {
            blocks_.fill(0);
        }
        blocks_[kYearSlot] = today.year;
    }
    int32_t& cell = blocks_[static_cast<size_t>(index(today.month, today.day, i))];
    if (cell < INT32_MAX) ++cell;
    pending_ = true;
}

bool o_trafficDay::saveTraffic(std::string& errorText) {
    errorText.clear();
    if (!pending_) return true;
    o_memStream m;
    for (int32_t v : blocks_) writeI32(m, v);
    const std::string path = file();
    // Flushed at most once a minute, so that a power loss costs at most the last minute's counts,
    // not two disk flushes per save.
    const uint32_t now = tickCount();
    const bool flush = !flushed_ || ticksSince(flushedAt_, now) >= kTrafficFlushMs;
    if (!replaceFile(path, std::string(m.view()), errorText, "ошибка открытия файла данных " + path,
                     "ошибка записи статистики в файл " + path, flush ? DurableSync::full : DurableSync::none))
        return false;
    if (flush) flushed_ = true, flushedAt_ = now;
    pending_ = false;
    seenNs_ = modNs(path, &seenIno_);
    return true;
}

bool o_trafficDay::loadTraffic(std::string& errorText) {
    errorText.clear();
    const std::string path = file();
    // The exact modification time and the file itself decide (every write replaces the file):
    // a file rewritten within the same second as the last read is still seen as changed.
    uint64_t inode = 0;
    const int64_t t = modNs(path, &inode);
    if (t == 0 || (t == seenNs_ && inode == seenIno_)) return true;
    std::string sysError;
    o_fileStream f;
    if (!f.open(path, o_fileStream::readOnly, sysError)) {
        errorText = "ошибка открытия файла данных " + path;
        return false;
    }
    blocks_.fill(0);
    seenNs_ = t;
    seenIno_ = inode;
    for (auto& v : blocks_) {
        if (!readI32(f, v)) {
            v = 0;
            errorText = kReadError;
            return false;
        }
    }
    return true;
}
