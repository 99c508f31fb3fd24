// File channels: the outgoing file channel and the resumable incoming file channel.
//
// A partial reception lies in two files beside each other in the temporary folder:
//   <name>.kbf  the received bytes of the stream from position 0, nothing else; its size is
//               the position from which reception resumes.
//   <name>.kbh  276 bytes that identify the stream (little-endian, same layout as a stream
//               head record, which remote sites rely on only on the wire):
//     +0    1   kind, 0
//     +1    3   0
//     +4    4   file length, int32
//     +8    8   file time, day count with fraction (IEEE double)
//     +16   4   0
//     +20   1   length L of the head name (at most 255)
//     +21   L   head name: [L1][file name][L2][extra text], cp1251
//     ...       zero up to byte 275
// The header is written when the reception opens (before any data), once more when the link
// goes down after data came (which renews its time for the ten-day sweep), and after the move
// into the input folder; never per block. A later offer of the same file (same length, same
// file time) finds the pair by the header and continues appending to the data file. Finished, both move to the input folder as the
// final file and that name + ".kbh".
#include "file_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "common/durable_file.h"
#include "common/error_texts.h"
#include "common/file_helpers.h"
#include "common/text.h"
#include "common/diag_log.h"
#include "common/site_metrics.h"
#include "blocks.h"

namespace {

constexpr int kHeadFileSize = 276;

o_repeatCheckHook& repeatHook() {
    static o_repeatCheckHook hook;
    return hook;
}

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLe32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void putLeDouble(uint8_t* p, double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
double getLeDouble(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

void encodeHeadFile(uint8_t* out, int32_t length, TDateTime fileTime, const std::string& headName) {
    std::memset(out, 0, kHeadFileSize);
    putLe32(out + 4, static_cast<uint32_t>(length));
    putLeDouble(out + 8, fileTime);
    const size_t n = std::min<size_t>(headName.size(), 255);
    out[20] = static_cast<uint8_t>(n);
    std::memcpy(out + 21, headName.data(), n);
}

// opened tells a failure to open from a failure to write (a full disk, for one).
bool writeFileExact(const std::string& path, const uint8_t* data, size_t n, int& err, bool& opened) {
    // Rewritten in place: truncating first would make some file systems push the file out to
    // disk at every close, once per received block.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kDataFileMode);
    opened = fd >= 0;
    if (fd < 0) {
        err = errno;
        return false;
    }
    const ssize_t w = ::pwrite(fd, data, n, 0);
    err = w == static_cast<ssize_t>(n) ? 0 : (w < 0 ? errno : EIO);
    struct stat st {};
    if (err == 0 && ::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(n) &&
        ::ftruncate(fd, static_cast<off_t>(n)) != 0)
        err = errno;
    ::close(fd);
    return err == 0;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Makes the creations and renames in a folder durable; 0 or the errno.
int syncFolder(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int r = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return r;
}

// The header file of a partial reception belongs to the offered stream only when its length,
// its time and its whole head name (file name and extra text) are the head's.
bool headFileMatches(const uint8_t* buf, int32_t length, TDateTime fileTime, const std::string& headName) {
    if (static_cast<int32_t>(getLe32(buf + 4)) != length || getLeDouble(buf + 8) != fileTime) return false;
    const size_t n = buf[20];
    return n == std::min<size_t>(headName.size(), 255) && std::memcmp(buf + 21, headName.data(), n) == 0;
}

// Header files held by open incoming channels in this process: engines may share a folder, and
// one partial file must never be written by two channels.
std::mutex& claimsLock() {
    static std::mutex m;
    return m;
}
std::set<std::string>& claims() {
    static std::set<std::string> c;
    return c;
}

// A name's numbered variants: name-000000 ... name-000FFF.
constexpr int kMaxVariants = 4096;

// Which files of a partial reception are there for each variant of a name: -1 the name itself,
// 0.. the numbered ones.
struct PartialFiles {
    bool header = false;
    bool data = false;
};

// The variant a file of dir belongs to, or -2 when it is none of fileName's pair files.
int variantOf(std::string_view entry, const std::string& fileName, bool& header) {
    if (entry.size() < fileName.size() + 4 || entry.compare(0, fileName.size(), fileName) != 0) return -2;
    const std::string_view ext = entry.substr(entry.size() - 4);
    if (ext != ".kbh" && ext != ".kbf") return -2;
    header = ext == ".kbh";
    const std::string_view middle = entry.substr(fileName.size(), entry.size() - fileName.size() - 4);
    if (middle.empty()) return -1;
    if (middle.size() != 7 || middle[0] != '-') return -2;
    int i = 0;
    for (const char c : middle.substr(1)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return -2;
        i = i * 16 + digit;
    }
    return i < kMaxVariants ? i : -2;
}

// One listing of dir instead of a look at every variant: the pair files of fileName's partial
// receptions by variant; false with errno set when the folder cannot be read.
bool listPartials(const std::string& dir, const std::string& fileName, std::map<int, PartialFiles>& found) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        bool header = false;
        const int i = variantOf(e->d_name, fileName, header);
        if (i < -1) continue;
        (header ? found[i].header : found[i].data) = true;
    }
    const int e = errno;
    ::closedir(d);
    errno = e;
    return e == 0;
}

// Partial receptions untouched for this many days are given up.
constexpr double kStaleDays = 10.0;
// A folder is swept for them at most once an hour.
constexpr double kSweepEvery = 1.0 / 24;

// Removes the partial receptions of a folder left for more than ten days: a header with its
// data file, or a data file whose header is gone. Called under the claims lock.
void sweepStalePartials(const std::string& dir) {
    static std::map<std::string, TDateTime> lastSweep;
    const TDateTime now = nowDateTime();
    auto it = lastSweep.find(dir);
    if (it != lastSweep.end() && now - it->second < kSweepEvery && now >= it->second) return;
    lastSweep[dir] = now;
    const TDateTime staleBefore = now - kStaleDays;
    std::error_code ec;
    std::vector<std::string> stale;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        const bool header = endsWith(name, ".kbh");
        if (!header && !endsWith(name, ".kbf")) continue;
        const std::string path = joinPath(dir, name);
        const std::string headerPath = header ? path : changeFileExt(path, ".kbh");
        if (claims().count(headerPath)) continue;
        if (!header && fileExists(headerPath)) continue;  // goes with its header
        if (::fileTime(path) < staleBefore) stale.push_back(path);
    }
    for (const auto& path : stale) {
        logLine("", "удаление устаревшего файла частичного приема " + path, 8);
        ::unlink(path.c_str());
        if (endsWith(path, ".kbh")) ::unlink(changeFileExt(path, ".kbf").c_str());
    }
}

bool isDeviceName(const std::string& name) {
    std::string base = name.substr(0, name.find('.'));
    for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CLOCK$") return true;
    if (base.size() == 4 && (startsWith(base, "COM") || startsWith(base, "LPT")) && base[3] >= '1' &&
        base[3] <= '9')
        return true;
    return false;
}

// Cuts UTF-8 text to at most maxBytes without splitting a character.
std::string cutUtf8Bytes(const std::string& s, size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace

void setRepeatCheckHook(o_repeatCheckHook hook) { repeatHook() = std::move(hook); }

std::string deliveredByPath(const std::string& dataPath) {
    return joinPath(joinPath(parentDir(dataPath), ".peer"), fileNameOf(dataPath));
}

bool writeDeliveredBy(const std::string& dataPath, const o_deliveredBy& by, std::string& errorText) {
    // Renamed into place, not flushed: a crash that loses the record leaves the file to the
    // input error folder, never to a dispatch without its peer.
    return writeFileDurably(deliveredByPath(dataPath), by.name + "\n" + (by.transit ? "transit\n" : "\n"), errorText,
                            DurableSync::none);
}

bool readDeliveredBy(const std::string& dataPath, o_deliveredBy& by) {
    by = o_deliveredBy{};
    std::string text;
    // A name of 255 characters and the flag line.
    if (!readWholeFile(deliveredByPath(dataPath), text, 300)) return false;
    const size_t eol = text.find('\n');
    if (eol == std::string::npos || eol == 0) return false;
    by.name = text.substr(0, eol);
    by.transit = text.compare(eol + 1, 7, "transit") == 0;
    return true;
}

void removeDeliveredBy(const std::string& dataPath) { ::unlink(deliveredByPath(dataPath).c_str()); }

namespace {

struct Completion {
    std::string inputDir, headName;
    int32_t length = 0;
    TDateTime fileTime = 0;
};
std::mutex& completionsLock() {
    static std::mutex m;
    return m;
}
std::deque<Completion>& completions() {
    static std::deque<Completion> c;
    return c;
}

}  // namespace

void noteCompletedReception(const std::string& inputDir, const std::string& headName, int32_t length,
                            TDateTime fileTime) {
    std::lock_guard<std::mutex> g(completionsLock());
    auto& list = completions();
    list.push_back({inputDir, headName, length, fileTime});
    while (list.size() > kRecentCompletions) list.pop_front();
}

bool completedRecently(const std::string& inputDir, const std::string& headName, int32_t length,
                       TDateTime fileTime) {
    std::lock_guard<std::mutex> g(completionsLock());
    const auto& list = completions();
    return std::any_of(list.rbegin(), list.rend(), [&](const Completion& c) {
        return c.length == length && c.fileTime == fileTime && c.headName == headName && c.inputDir == inputDir;
    });
}

std::string safeIncomingName(std::string_view utf8Name, bool* changed) {
    static const std::string_view kBad = "/\\:*?\"<>|";
    std::string out;
    out.reserve(utf8Name.size());
    for (char ch : utf8Name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || kBad.find(ch) != std::string_view::npos) out += '_';
        else out += ch;
    }
    for (auto& c : out) {
        if (c != '.') break;
        c = '_';
    }
    if (out.empty()) out = "_";
    if (isDeviceName(out)) out = "_" + out;
    // Room for "-XXXXXX" and ".kbh" within the 255 bytes a file name may take here.
    constexpr size_t kMaxBytes = 200;
    if (out.size() > kMaxBytes) {
        std::string ext = extractFileExt(out);
        if (ext.size() > 20) ext.clear();
        out = cutUtf8Bytes(out.substr(0, out.size() - ext.size()), kMaxBytes - ext.size()) + ext;
    }
    if (changed) *changed = out != utf8Name;
    return out;
}

std::string uniqueFileName(const std::string& dir, const std::string& name,
                           const std::function<std::string(const std::string&)>& companion) {
    auto isFree = [&](const std::string& n) {
        return !fileExists(joinPath(dir, n)) && (!companion || !fileExists(joinPath(dir, companion(n))));
    };
    if (isFree(name)) return name;
    const std::string ext = extractFileExt(name);
    const std::string base = name.substr(0, name.size() - ext.size());
    for (int i = 0; i < 0x1000000; ++i) {
        const std::string candidate = base + "-" + hexText(i, 6) + ext;
        if (isFree(candidate)) return candidate;
    }
    return name;
}

// ---- o_bChanOutFile

o_bChanOutFile::o_bChanOutFile(std::string key_, std::shared_ptr<const std::string> stream,
                               std::string& errorText, bool& ok, const std::string& path,
                               int32_t priority_, int32_t rcvBlockNo, const std::string& extra_)
    : o_bChanOut(chk_file, std::move(key_), priority_), fullPath(path), extra(extra_) {
    ok = false;
    errorText.clear();
    logLine("", "o_bChanOutFile.Create, prty=" + std::to_string(priority_), 14);
    blockNoAtSend = rcvBlockNo;
    fileName = fileNameOf(path);
    headName = buildFileHeadName(fileName, extra);
    if (stream) {
        if (stream->size() > 0x7FFFFFFF) {
            errorText = "ошибка открытия отправляемого файла " + path + ": слишком большой поток";
            return;
        }
        mem_ = std::move(stream);
        streamName_ = path;
        fullPath.clear();
        fileTime = nowDateTime();
        length = static_cast<int32_t>(mem_->size());
        ok = true;
        return;
    }
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errorText = "ошибка: отправляемый файл не найден: " + path;
        return;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        errorText = "ошибка открытия отправляемого файла " + path + ": " + systemErrorText(errno);
        return;
    }
    if (::fstat(fd_, &st) != 0 || st.st_size > 0x7FFFFFFF) {
        errorText = "ошибка открытия отправляемого файла " + path + ": " +
                    (st.st_size > 0x7FFFFFFF ? std::string("файл больше 2 Гб") : systemErrorText(errno));
        ::close(fd_);
        fd_ = -1;
        return;
    }
    length = static_cast<int32_t>(st.st_size);
    fileTime = ::fileTime(path);
    ok = true;
}

o_bChanOutFile::~o_bChanOutFile() {
    logLine("", "o_bChanOutFile.Destroy", 14);
    if (fd_ >= 0) ::close(fd_);
}

void o_bChanOutFile::setCurPos(int32_t p) {
    if (p < 0) p = 0;
    if (p > length) p = length;
    o_bChan::setCurPos(p);
}

void o_bChanOutFile::setRepPos(int32_t p) {
    // A position the receiver reports is outside input: it never leaves the stream.
    if (p < 0) p = 0;
    if (p > length) p = length;
    // The confirmed position is the highest the receiver confirmed: a late or closed-channel
    // receipt with less never takes back what it holds.
    if (anyRep && p < repPos) {
        if (logSettings().level >= 14)
            log(14, "квитирование позиции ниже подтвержденной игнорируется: " + std::to_string(p) + " (<" +
                        std::to_string(repPos) + ")");
        return;
    }
    o_bChanOut::setRepPos(p);
}

bool o_bChanOutFile::ChanOutToDev(uint8_t* dst, int32_t room, std::string& text, bool flag,
                                  int32_t& outPosition, int32_t& size) {
    if (!o_bChanOut::ChanOutToDev(dst, room, text, flag, outPosition, size)) {
        size = 0;
        return false;
    }
    const int32_t at = position;
    outPosition = at;
    if (position >= length) {
        // Right after the last data left, give the receiver a moment to confirm the end
        // before an empty end block is sent.
        size = ticksSince(posSetTick, tickCount()) < 1000 ? 0 : -1;
        return size != 0;
    }
    int32_t n = room < 0 ? 64 : room;
    n = std::min(n, length - position);
    int32_t got = 0;
    if (n > 0) {
        if (mem_) {
            std::memcpy(dst, mem_->data() + position, static_cast<size_t>(n));
            got = n;
        } else {
            while (got < n) {
                const ssize_t r = ::pread(fd_, dst + got, static_cast<size_t>(n - got), position + got);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                got += static_cast<int32_t>(r);
            }
        }
    }
    if (got > 0) setCurPos(position + got);
    size = got;
    if (logSettings().level >= 16)
        logLine("", "o_bChanOutFile.ChanOutToDev " + std::to_string(size) + ", pos=" + std::to_string(at) +
                        "->" + std::to_string(position), 16);
    return size != 0;
}

void o_bChanOutFile::headOfChanOut(o_headInfo& head) {
    head = o_headInfo{};
    head.kind = chk_file;
    head.length = length;
    head.fileTime = fileTime;
    head.name = headName;
    headTick = tickCount();
    lastRepTick = headTick;
    logLine("", "o_bChanOutFile.headOfChanOut", 14);
}

// ---- o_bChanInFile

o_bChanInFile::o_bChanInFile(std::string& errorText, bool& ok, const o_headInfo& head,
                             const std::string& tempDir, const std::string& serviceTempDir,
                             uint8_t number_, int32_t rcvBlockNo)
    : o_bChanIn(chk_file, std::string(), 0) {
    ok = false;
    errorText.clear();
    number = number_;
    blockNoAtSend = rcvBlockNo;
    headName = head.name;
    std::string rawName;
    splitFileHeadName(head.name, rawName, extra);
    bool changed = false;
    fileName = head.name.empty() || head.name[0] == 0 ? std::string("?") : rawName;
    fileName = safeIncomingName(fileName, &changed);
    if (changed)
        logLine("", "o_bChanInFile.Create: имя файла изменено для сохранения: \"" + logSafe(rawName) + "\" -> \"" +
                        fileName + "\"", 5);
    key = fileName;
    length = head.length;
    fileTime = head.fileTime;
    created = nowDateTime();
    createdMono = monoNow();
    logLine("", logSafe("Начало приема файла \"" + fileName + "\" " + extra + ", длина=" + std::to_string(length)), 8);

    const std::string dir = fileName[0] == '-' ? serviceTempDir : tempDir;
    if (const int e = forceDirs(dir); e != 0) {
        errorText = "ошибка создания приемного временного файла " + dir + ": " + std::to_string(e) + " - " +
                    systemErrorText(e);
        return;
    }
    // An earlier partial reception of the same stream lies under the name itself or one of its
    // numbered variants; one listing of the folder shows which of them are there (holes are
    // left where receptions completed). A free name has neither file: an orphan data file waits
    // for the sweep.
    std::lock_guard<std::mutex> claimGuard(claimsLock());
    std::map<int, PartialFiles> present;
    if (!listPartials(dir, fileName, present)) {
        const int e = errno;
        errorText = "ошибка создания приемного временного файла " + dir + ": " + std::to_string(e) + " - " +
                    systemErrorText(e);
        return;
    }
    auto variantPath = [&](int i) {
        return joinPath(dir, i < 0 ? fileName + ".kbh" : fileName + "-" + hexText(i, 6) + ".kbh");
    };
    std::string freeHeader;
    for (int i = -1; i < kMaxVariants && freeHeader.empty(); ++i) {
        const std::string candidate = variantPath(i);
        if (!present.count(i) && !claims().count(candidate)) freeHeader = candidate;
    }
    int headerFd = -1;
    for (const auto& [i, files] : present) {
        if (!files.header) continue;
        const std::string candidate = variantPath(i);
        const std::string candidateData = changeFileExt(candidate, ".kbf");
        if (claims().count(candidate)) continue;  // an open channel writes there: never shared
        const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == ENOENT) continue;  // gone since the listing
            // Not evidence of anything: the files stay for a later offer.
            if (headerFd >= 0) ::close(headerFd);
            errorText = "ошибка открытия файла-заголовка " + candidate + ": " + std::to_string(e) + " - " +
                        systemErrorText(e);
            return;
        }
        uint8_t buf[kHeadFileSize] = {};
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (!resumed && r == kHeadFileSize && headFileMatches(buf, length, fileTime, headName)) {
            headerFd = fd;  // kept open while the data file is opened: the pair is taken together
            headerPath_ = candidate;
            resumed = true;
            continue;
        }
        ::close(fd);
        // Another stream's partial reception under this name, untouched for ten days: given up.
        if (::fileTime(candidate) < nowDateTime() - kStaleDays) {
            ::unlink(candidate.c_str());
            ::unlink(candidateData.c_str());
        }
    }
    if (!resumed) {
        if (freeHeader.empty()) {
            errorText = "ошибка создания приемного временного файла " + joinPath(dir, fileName) +
                        ": нет свободного имени";
            return;
        }
        headerPath_ = freeHeader;
    } else {
        logLine("", "o_bChanInFile.Create: exist " + headerPath_, 12);
    }
    dataPath_ = changeFileExt(headerPath_, ".kbf");
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (resumed ? 0 : O_TRUNC);
    fd_ = ::open(dataPath_.c_str(), flags, kDataFileMode);
    const int openError = fd_ < 0 ? errno : 0;
    if (headerFd >= 0) ::close(headerFd);
    if (fd_ < 0) {
        errorText = "ошибка создания приемного временного файла " + dataPath_ + ": " + std::to_string(openError) +
                    " - " + systemErrorText(openError);
        // Only a data path that can never be a data file is evidence that the pair is broken;
        // anything else (no descriptors left, no memory, a busy file) passes, and the data stays
        // to be resumed.
        if (openError == EISDIR || openError == ENOTDIR || openError == ELOOP || openError == ENXIO)
            ::unlink(headerPath_.c_str());
        return;
    }
    claims().insert(headerPath_);
    claimed_ = true;
    size_ = actualSize();
    if (size_ > length) {
        // More data than the stream has cannot be part of it: start over.
        logLine("", "o_bChanInFile.Create: файл данных длиннее потока, прием с начала: " + dataPath_, 5);
        if (::ftruncate(fd_, 0) == 0) size_ = 0;
    }
    position = size_;
    std::string err;
    if (!fflush(err, true)) {
        // The claims lock is held here: the claim goes without taking it again.
        errorText = err;
        writeError_ = err;
        writeFailed_ = true;
        closeData();
        claims().erase(headerPath_);
        claimed_ = false;
        // A reception that could not even begin leaves nothing behind for a later offer.
        if (!resumed) {
            ::unlink(dataPath_.c_str());
            ::unlink(headerPath_.c_str());
        }
        return;
    }
    if (resumed) {
        logLine("", "возобновление с поз=" + std::to_string(position) + ", \"" + dataPath_ + "\"", 8);
        siteMetrics().countResumed();
    } else
        logLine("", "прием в файл \"" + dataPath_ + "\"", 8);
    startPos = position;
    ok = true;
    sweepStalePartials(dir);
}

o_bChanInFile::~o_bChanInFile() {
    logLine("", logSafe("o_bChanInFile.Destroy " + fileName + ", pos=" + std::to_string(position)), 14);
    closeData();
    releaseClaim();
}

void o_bChanInFile::releaseClaim() {
    if (!claimed_) return;
    std::lock_guard<std::mutex> g(claimsLock());
    claims().erase(headerPath_);
    claimed_ = false;
}

void o_bChanInFile::discardIfEmpty() {
    if (!claimed_ || size_ > 0 || state() == chs_done) return;
    closeData();
    ::unlink(dataPath_.c_str());
    ::unlink(headerPath_.c_str());
    releaseClaim();
}

void o_bChanInFile::closeData() {
    if (fd_ >= 0 && ::close(fd_) != 0)
        logLine("", "o_bChanInFile.Destroy: error closing file " + systemErrorText(errno), 11);
    fd_ = -1;
}

int32_t o_bChanInFile::actualSize() {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return size_;
    return st.st_size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(st.st_size);
}

bool o_bChanInFile::fflush(std::string& errorText, bool force) {
    errorText.clear();
    if (!force && !headerDirty_) return true;
    uint8_t buf[kHeadFileSize];
    encodeHeadFile(buf, length, fileTime, headName);
    int err = 0;
    bool opened = false;
    if (!writeFileExact(headerPath_, buf, sizeof buf, err, opened)) {
        errorText = (opened ? "ошибка записи файла-заголовка " : "ошибка открытия файла-заголовка ") + headerPath_;
        logLine("", "o_bChanInFile.fflush, err: " + errorText, 11);
        return false;
    }
    headerDirty_ = false;
    logLine("", "o_bChanInFile.fflush ok", 18);
    return true;
}

bool o_bChanInFile::writeAt(const uint8_t* data, int32_t n) {
    int32_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd_, data + done, static_cast<size_t>(n - done), size_ + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            noteWriteFailure("ошибка записи принятых данных", w < 0 ? errno : ENOSPC);
            size_ = actualSize();
            return false;
        }
        done += static_cast<int32_t>(w);
    }
    size_ += n;
    headerDirty_ = true;
    writeFailures_ = 0;
    startWriteback();
    return true;
}

void o_bChanInFile::startWriteback() {
    // A user file is flushed before its end is confirmed; what arrived is queued for writing
    // every few MiB (not waited for), so the flush at the end finds little left to write.
    constexpr int32_t kChunk = 8 << 20;
    if (writebackFrom_ > size_) writebackFrom_ = 0;  // the file was cut back
    if (size_ - writebackFrom_ < kChunk || fileName.empty() || fileName[0] == '-' || fd_ < 0) return;
    // Only a hint: the flush at the end stays the durability guarantee, so a failure here is
    // left to it.
    ::sync_file_range(fd_, writebackFrom_, size_ - writebackFrom_, SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = size_;
}

void o_bChanInFile::noteWriteFailure(const std::string& what, int error) {
    writeError_ = what + ": " + systemErrorText(error);
    log(5, writeError_);
    // Sent again, the data would only fail again, at line rate: after a few failures in a row
    // the channel gives up and the engine refuses files for a while.
    if (++writeFailures_ >= kMaxWriteFailures && !writeFailed_) {
        writeFailed_ = true;
        setState(chs_failed, writeError_);
    }
}

bool o_bChanInFile::completeDurably() {
    if (synced_) return true;
    if (!fileName.empty() && fileName[0] != '-' && fd_ >= 0 && ::fdatasync(fd_) != 0) {
        noteWriteFailure("ошибка сброса принятых данных на диск", errno);
        return false;
    }
    synced_ = true;
    return true;
}

void o_bChanInFile::applyNextBlocks() {
    if (next_.empty()) return;
    if (logSettings().level >= 16)
        logLine("", "o_bChanInFile.ChanInFromMemBlock check nextBlocks: " + std::to_string(next_.size()), 16);
    while (size_ < length && !next_.empty()) {
        o_nextblock& f = next_.front();
        const int64_t end = static_cast<int64_t>(f.start) + f.len();
        if (end <= size_) {
            logLine("", "o_bChanInFile.ChanInFromMemBlock del nextblock: " + std::to_string(f.start) + ":" +
                            std::to_string(f.len()) + ", curPos: " + std::to_string(size_), 16);
            next_.erase(next_.begin());
            continue;
        }
        if (f.start > size_) {
            logLine("", "o_bChanInFile.ChanInFromMemBlock nextBlocks is next: " + std::to_string(f.start) + ":" +
                            std::to_string(f.len()) + ", curPos=" + std::to_string(size_), 16);
            break;
        }
        const int32_t old = size_;
        const int32_t off = size_ - f.start;
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(end - size_, length - size_));
        if (!writeAt(f.data.data() + off, n)) break;
        logLine("", "o_bChanInFile.ChanInFromMemBlock used nextblock: " + std::to_string(f.start) + ":" +
                        std::to_string(f.len()) + ", pos: " + std::to_string(old) + " -> " + std::to_string(size_),
                11);
        next_.erase(next_.begin());
    }
}

void o_bChanInFile::keepAhead(int32_t start, const uint8_t* data, int32_t n) {
    if (n <= 0) return;
    size_t i = 0;
    while (i < next_.size() && next_[i].start < start) ++i;
    size_t changed;
    if (i > 0 && start <= static_cast<int64_t>(next_[i - 1].start) + next_[i - 1].len() &&
        static_cast<int64_t>(start) + n <= static_cast<int64_t>(next_[i - 1].start) + next_[i - 1].capacity) {
        o_nextblock& p = next_[i - 1];
        const size_t off = static_cast<size_t>(start - p.start);
        if (off + static_cast<size_t>(n) > p.data.size()) p.data.resize(off + static_cast<size_t>(n));
        std::memcpy(p.data.data() + off, data, static_cast<size_t>(n));
        changed = i - 1;
        logLine("", "o_bChanInFile.ChanInFromMemBlock nextblock modified: " + std::to_string(p.start) + ":" +
                        std::to_string(p.len()), 16);
    } else if (next_.size() >= kMaxNextBlocks) {
        logLine("", "o_bChanInFile.ChanInFromMemBlock too many nextblocks, count=" + std::to_string(next_.size()),
                14);
        return;
    } else {
        o_nextblock nb;
        nb.start = start;
        nb.capacity = std::max<int32_t>(n, 32768);
        nb.data.assign(data, data + n);
        next_.insert(next_.begin() + static_cast<std::ptrdiff_t>(i), std::move(nb));
        changed = i;
        logLine("", "o_bChanInFile.ChanInFromMemBlock nextblock add. pos=" + std::to_string(i) + "/" +
                        std::to_string(next_.size()), 16);
    }
    if (changed + 1 < next_.size()) {
        o_nextblock& c = next_[changed];
        o_nextblock& f = next_[changed + 1];
        const int64_t cEnd = static_cast<int64_t>(c.start) + c.len();
        const int64_t fEnd = static_cast<int64_t>(f.start) + f.len();
        if (f.start >= c.start && f.start <= cEnd && fEnd <= static_cast<int64_t>(c.start) + c.capacity) {
            if (fEnd > cEnd) {
                const size_t from = static_cast<size_t>(cEnd - f.start);
                c.data.insert(c.data.end(), f.data.begin() + static_cast<std::ptrdiff_t>(from), f.data.end());
            }
            next_.erase(next_.begin() + static_cast<std::ptrdiff_t>(changed + 1));
            logLine("", "o_bChanInFile.ChanInFromMemBlock blocklist merged: " + std::to_string(c.start) + ":" +
                            std::to_string(c.len()) + ", newCount=" + std::to_string(next_.size()), 16);
        } else {
            logLine("", "o_bChanInFile.ChanInFromMemBlock blocklist not merged: " + std::to_string(c.start) + ":" +
                            std::to_string(c.len()) + "/" + std::to_string(f.start) + ":" +
                            std::to_string(f.len()), 16);
        }
    }
}

void o_bChanInFile::runRepeatCheck() {
    if (fileName[0] == '-') {
        repeatResult = -2;
        return;
    }
    if (repeatResult != 0) return;
    if (state() != chs_done && position <= 1023) return;
    const auto& hook = repeatHook();
    if (!hook || checkOffered_ >= kCheckBytes) {
        repeatResult = -2;
        return;
    }
    const int32_t n = std::min<int32_t>(position, kCheckBytes);
    std::vector<uint8_t> buf(static_cast<size_t>(n));
    const ssize_t r = n > 0 ? ::pread(fd_, buf.data(), static_cast<size_t>(n), 0) : 0;
    if (r < 0) return;
    checkOffered_ = static_cast<int32_t>(r);
    std::string text;
    const int32_t answer = hook(fileName, static_cast<int32_t>(r), buf.data(), text, length);
    if (answer != 0) repeatResult = answer;
    if (checkOffered_ >= kCheckBytes && repeatResult == 0) checkOffered_ = kCheckBytes;
}

uint8_t o_bChanInFile::ChanInFromMemBlock(int32_t ownCounter, int32_t answeredNo, std::string& text,
                                          const o_inBlock& block, int32_t blockLimit, int32_t timeLimitMs) {
    o_bChanIn::ChanInFromMemBlock(ownCounter, answeredNo, text, block, blockLimit, timeLimitMs);
    if (block.sndStrmID != number) return lastAnswer = rep_erStrmID;
    uint8_t answer = 0;
    const bool wasRepeat = repeatResult == 1;
    switch (block.sndType) {
    case snd_None:
        break;
    case snd_Reset:
        if (fd_ >= 0 && ::ftruncate(fd_, 0) == 0) size_ = 0;
        next_.clear();
        headerDirty_ = true;
        setState(state(), "сброс канала");
        answer = rep_OKpos;
        break;
    case snd_StrmHead:
        setState(state(), "Прием заголовка");
        answer = rep_ReqPos;
        break;
    case snd_StrmNext:
    case snd_StrmEnd: {
        // A file the repeat check recognised counts as held in full.
        const int32_t p = wasRepeat ? length : size_;
        const int64_t from = block.sndPos;
        const int64_t to = from + (block.contentSize < 0 ? 0 : block.contentSize);
        if (p >= length) {
            answer = rep_OKpos;
            if (completeDurably()) {
                answer = rep_OKendStrm;
                setState(chs_done, "завершение передачи");
            }
        } else if (block.contentSize >= 0 && from <= p && p < to) {
            setState(state(), "очередной блок");
            answer = rep_OKpos;
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(to, length) - p);
            writeAt(block.content + (p - from), n);
            applyNextBlocks();
            if (size_ >= length) {
                if (completeDurably()) {
                    answer = rep_OKendStrm;
                    setState(chs_done, "завершение передачи");
                }
            } else if (block.sndType == snd_StrmEnd) {
                answer = rep_ReqPos;
            }
        } else if (block.contentSize >= 0 && to <= p) {
            answer = rep_OKpos;
            logLine("", "o_bChanInFile.ChanInFromMemBlock ош.поз(повтор): " + std::to_string(block.sndPos) +
                            ", expected: " + std::to_string(p) + ", blockNoRep: " + std::to_string(answeredNo),
                    14);
        } else {
            // Ahead of the gap: keep what lies within the stream, ask for the gap (damped).
            if (block.contentSize > 0 && from > p && from < length) {
                const int32_t n = static_cast<int32_t>(std::min<int64_t>(to, length) - from);
                keepAhead(block.sndPos, block.content, n);
            }
            const uint32_t now = tickCount();
            if (reReqDone_ && ticksSince(reReqTick_, now) < static_cast<uint32_t>(timeLimitMs) &&
                ((answeredNo - reReqCounter_) % 100 + 100) % 100 < blockLimit) {
                answer = rep_OKpos;
                logLine("", "o_bChanInFile.ChanInFromMemBlock ош.поз(опережение,ожидание): " +
                                std::to_string(block.sndPos) + ", expected: " + std::to_string(p), 11);
            } else {
                answer = rep_ReqPos;
                reReqDone_ = true;
                reReqTick_ = now;
                reReqCounter_ = ownCounter;
                logLine("", "o_bChanInFile.ChanInFromMemBlock ош.поз(опережение): " + std::to_string(block.sndPos) +
                                ", expected: " + std::to_string(p), 11);
            }
        }
        break;
    }
    case snd_Cancel:
        answer = size_ < length ? rep_ReqPos : rep_Cancel;
        break;
    case snd_StrmBreak:
        answer = rep_OKendStrm;
        setState(chs_cancelled, "снятие с передачи");
        break;
    default:
        answer = rep_erBlockType;
        break;
    }
    position = wasRepeat ? length : size_;
    // The header is not rewritten here: its content never changes during a reception, it was
    // written before the first byte of data, and the data file's size is the resume position.
    if (!wasRepeat) {
        runRepeatCheck();
        if (repeatResult == 1) {
            answer = rep_OKpos;
            logLine("", "завершение приема повторного файла " + fileName + ", поз: " + std::to_string(position), 14);
            position = length;
        }
    }
    lastAnswer = answer;
    return answer;
}

bool o_bChanInFile::moveToInput(const std::string& inputDir, std::string& errorText) {
    errorText.clear();
    closeData();
    // Both files go into the input folder by rename, and the folder is flushed once for the two
    // (the folder is made only when it is missing).
    const std::string finalName = uniqueFileName(inputDir, (repeatResult == 1 ? "-d" : "") + fileName,
                                                  [](const std::string& n) { return n + ".kbh"; });
    const std::string finalPath = joinPath(inputDir, finalName);
    // The record goes first: a file in the input folder is never without the peer it came
    // from while it has one (a record without its file is only left over, and swept).
    if (fileName[0] != '-') {
        std::string err;
        if (deliveredBy.name.empty())
            removeDeliveredBy(finalPath);
        else if (!writeDeliveredBy(finalPath, deliveredBy, err))
            logLine("", "не записан отправитель принятого файла " + finalPath + ": " + err, 3);
    }
    if (!moveFileUnsynced(dataPath_, finalPath)) {
        errorText = "ошибка перемещения файла " + dataPath_ + " -> " + finalPath;
        return false;
    }
    dataPath_ = finalPath;
    releaseClaim();
    const std::string finalHeader = finalPath + ".kbh";
    // The header's content never changed during the reception; only a header that could not be
    // moved is written again at its new place.
    const bool headerMoved = moveFileUnsynced(headerPath_, finalHeader);
    headerPath_ = finalHeader;
    if (!headerMoved) {
        std::string err;
        fflush(err, true);
    }
    // The move itself must survive a crash before the end is confirmed: the sender forgets the
    // file then. Service streams are taken at once and exchanged again on the next connection.
    if (fileName[0] != '-') {
        if (const int e = syncFolder(inputDir); e != 0)
            logLine("", "ошибка сброса папки на диск " + inputDir + ": " + systemErrorText(e), 3);
    }
    return true;
}
