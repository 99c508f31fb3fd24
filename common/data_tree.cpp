// The data tree: path functions, queue file names, registration numbers, system events.
//
// The registration-number counter "Self/reg.no" is an ".int" parameter file (parameter_files.h).
#include "data_tree.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "local_socket.h"
#include "diag_log.h"
#include "parameter_files.h"

namespace fs = std::filesystem;

namespace {

std::string stripTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The folder of /proc/self/exe never changes while the program runs.
const std::string& exePath() {
    static const std::string path = [] {
        std::error_code ec;
        fs::path p = fs::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : p.string();
    }();
    return path;
}

std::string overrideDir() {
    const char* value = std::getenv(kProgramDirEnv);
    if (!value || !*value) return {};
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(value), ec);
    if (ec) p = fs::path(value);
    return stripTrailingSlash(p.lexically_normal().string());
}

std::string inTree(std::string_view relative) {
    return trRootDir() + "/" + std::string(relative);
}

}  // namespace

// ---- roots ----

std::string programDir() {
    std::string dir = overrideDir();
    if (!dir.empty()) return dir;
    const std::string& exe = exePath();
    if (exe.empty()) return stripTrailingSlash(fs::current_path().string());
    return stripTrailingSlash(fs::path(exe).parent_path().string());
}

std::string programFile() {
    std::string name = fs::path(exePath()).filename().string();
    if (name.empty()) name = "siteNet";
    return programDir() + "/" + name;
}

std::string baseDir() {
    std::string dir = programDir();
    size_t slash = dir.rfind('/');
    // "/x/Soft/Bin" -> "/x/Soft"; "/Bin" and "/" have no parent component: the root, written
    // as the empty text so that baseDir() + "/tsMdm" is "/tsMdm".
    if (slash == std::string::npos || slash == 0) return {};
    return dir.substr(0, slash);
}

std::string trRootDir() { return baseDir() + "/tsMdm"; }

// ---- folders and files ----

std::string id8Text(int32_t id) {
    if (id >= 0) return decText(id, -8);
    std::string digits = std::to_string(-static_cast<int64_t>(id));
    if (digits.size() < 7) digits.insert(0, 7 - digits.size(), '0');
    return "-" + digits;
}

std::string objectsDir() { return inTree("Objects"); }
std::string trobDir(int32_t id) { return objectsDir() + "/" + id8Text(id); }

std::string trobInfoName(int kind) {
    switch (kind) {
    case 1: return "TrobInfo.self";
    case 2: return "TrobInfo.throw";
    case 3: return "TrobInfo.local";
    default: return "TrobInfo.err";
    }
}

std::string trobInfoFile(int32_t id, int kind) { return trobDir(id) + "/" + trobInfoName(kind); }
std::string selfDir() { return inTree("Self"); }
std::string selfFile() { return inTree("Self/self.dat"); }
std::string regNoFile() { return inTree("Self/reg.no"); }
std::string channelCfgFile() { return inTree("Self/channel.cfg"); }
std::string tsDir() { return inTree("Ts"); }
std::string inpDir() { return inTree("Ts/Inp"); }
std::string inpTmpDir() { return inTree("Ts/InpTmp"); }
std::string inpErrDir() { return inTree("Ts/InpErr"); }
std::string sentDir() { return inTree("Ts/Sent"); }
std::string statDir() { return inTree("Ts/Stat/Stat"); }
std::string statFile(int channel) { return statDir() + "/" + std::to_string(channel) + ".st"; }
std::string cmdDir() { return inTree("Ts/Stat/Cmd"); }
std::string msgsDir() { return inTree("Msgs"); }
std::string msgDir(int32_t id) { return msgsDir() + "/" + id8Text(id); }
std::string msgNowDir(int32_t id) { return msgDir(id) + "/now"; }
std::string flopDir() { return inTree("Flop"); }
std::string errDir() { return inTree("Err"); }
std::string kwitDir() { return inTree("Kwit"); }
std::string tempDir() { return baseDir() + "/temp"; }
std::string eventsDir() { return inTree("Events"); }
std::string pipesDir() { return inTree("Pipes"); }

std::string commonCfgFile() { return programDir() + "/opDesk.cfg"; }
std::string mainLogFile() { return programDir() + "/modem.log"; }
std::string siteJournalFile() { return baseDir() + "/Журнал ТС.txt"; }
std::string journalDir() { return baseDir() + "/logU"; }

// ---- local sockets ----

bool pipePath(std::string_view name, std::string& path, std::string& errorText) {
    return lsSocketPath(pipesDir(), std::string(name), path, errorText);
}

// ---- queue file names ----

char urgencyDigit(int urgency) {
    return (urgency >= 1 && urgency <= 8) ? static_cast<char>('0' + urgency) : '9';
}

char sizeClassDigit(int64_t s) {
    if (s < 0) return '9';
    if (s < 100) return '1';
    if (s < 1000) return '2';
    if (s <= 9999) return '3';
    if (s <= 99999) return '4';
    if (s <= 999999) return '5';
    if (s <= 9999999) return '6';
    if (s <= 99999999) return '7';
    return '9';
}

std::string queueSender(int32_t id2, std::string_view name) {
    if (id2 != 0) return std::to_string(id2);
    return safeFileName(name);
}

namespace {

// Longest prefix of a UTF-8 text of at most maxBytes bytes that does not split a character.
std::string utf8Prefix(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string twoDigits(int v) {
    return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

constexpr size_t kMaxFileName = 255;

}  // namespace

std::string queueFileName(const std::string& dataFile, std::string_view sender, int64_t number,
                          int urgency, int64_t textLength, int32_t regNo, bool held) {
    // An empty path gives size 0 (a message without attachment); a missing file -1 and a file
    // of 2 GiB or more -2, both of class "9".
    int64_t dataSize = fileSize(dataFile);
    char sizeDigit = dataSize < 0 ? '9' : sizeClassDigit(dataSize + std::max<int64_t>(textLength, 0));

    DateTimeParts t;
    decodeDateTime(nowDateTime(), t);
    std::string stamp = twoDigits(t.year % 100) + twoDigits(t.month) + twoDigits(t.day) +
                        twoDigits(t.hour) + twoDigits(t.minute) + twoDigits(t.second);

    std::string head{urgencyDigit(urgency), sizeDigit};
    std::string tail = "#" + safeFileName(sender) + "-" + std::to_string(number) + "-" + stamp +
                       "-" + std::to_string(regNo) + (held ? ".hold" : ".msh");
    // A name longer than the file system allows would make the write fail; the attachment's
    // name is only informative here, so it gives way. ".hold" is the longer extension, so the
    // later rename to ".msh" or ".wait" fits too.
    size_t tailMax = tail.size() + (held ? 0 : 1);
    std::string dataName = fileNameOf(dataFile);
    if (head.size() + tailMax + dataName.size() > kMaxFileName) {
        size_t room = kMaxFileName > head.size() + tailMax ? kMaxFileName - head.size() - tailMax : 0;
        dataName = utf8Prefix(dataName, room);
    }
    return head + dataName + tail;
}

// ---- registration numbers ----

namespace {

std::mutex regNoMutex;
int32_t lastRegNo = 0;

// An advisory lock on the folder keeps the read-increment-write of several programs apart.
class DirLock {
public:
    explicit DirLock(const std::string& dir) {
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~DirLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

int32_t nextRegNo() {
    std::lock_guard<std::mutex> guard(regNoMutex);
    std::string file = regNoFile();
    forceDirs(selfDir());
    DirLock lock(selfDir());
    int32_t inFile = readParamInt(file);
    int32_t base = std::max(inFile, lastRegNo);
    int32_t next = base == INT32_MAX ? 1 : base + 1;
    lastRegNo = next;
    std::string errorText;
    // Written beside and renamed by the parameter layer: a reader never meets a half-written
    // counter, which would read as 0 and let the numbers start again.
    if (!writeParamInt(file, next, errorText)) logLine("", errorText, 3);
    return next;
}

void resetRegNoMemory() {
    std::lock_guard<std::mutex> guard(regNoMutex);
    lastRegNo = 0;
}

// ---- system events ----

namespace {

bool plainEventName(std::string_view event) {
    if (event.empty() || event == "." || event == "..") return false;
    for (unsigned char c : event) {
        if (c == '/' || c < 32) return false;
    }
    return true;
}

std::string markerPath(std::string_view event) { return eventsDir() + "/" + std::string(event); }

}  // namespace

bool signalEvent(std::string_view event) {
    if (!plainEventName(event)) return false;
    std::string dir = eventsDir();
    int err = forceDirs(dir);
    int fd = err == 0 ? ::open(markerPath(event).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kDataFileMode) : -1;
    if (fd < 0) {
        // Without the marker the programs work on; the other side only learns later.
        logLine("", "событие " + std::string(event) + " не выдано: " + markerPath(event), 3);
        return false;
    }
    ::close(fd);
    return true;
}

void signalReconfigure() {
    signalEvent(kEvReCfg);
    logBoth(1, true, "Выдан сигнал на реконфигурацию транспортной системы");
}

void signalSendScan() {
    signalEvent(kEvMsgSend);
    logBoth(1, true, "Выдан сигнал на внеочередной просмотр исходящих сообщений");
}

void signalNewMessage(bool urgent) { signalEvent(urgent ? kEvMsgSrv2 : kEvMsgSrv4); }

bool checkEvent(std::string_view event) {
    if (!plainEventName(event)) return false;
    return ::unlink(markerPath(event).c_str()) == 0;
}

bool checkReconfigure() { return checkEvent(kEvReCfg); }
bool checkSendScan() { return checkEvent(kEvMsgSend); }
bool checkNewMessage(bool urgent) { return checkEvent(urgent ? kEvMsgSrv2 : kEvMsgSrv4); }

bool checkReInst() { return ::access(markerPath(kEvReInst).c_str(), F_OK) == 0; }
