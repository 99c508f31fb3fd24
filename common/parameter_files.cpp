// Parameter files: readers, writers and the atomic file replacement they share.
#include "parameter_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "file_helpers.h"
#include "records.h"
#include "text.h"
#include "diag_log.h"

namespace {

// A .str value is one short line; nothing beyond this is ever looked at.
constexpr size_t kMaxStrRead = 65536;

const char kCreateError[] = "ошибка создания файла параметра ";
const char kWriteError[] = "ошибка записи параметра в файл ";

// Reads at most maxBytes from the start of the file; false when it cannot be opened.
bool readFileStart(const std::string& path, size_t maxBytes, std::string& data) {
    data.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    data.resize(maxBytes);
    size_t got = 0;
    while (got < maxBytes) {
        ssize_t n = ::read(fd, data.data() + got, maxBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    return true;
}

bool writeAll(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void putLe(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t getLe(std::string_view in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return value;
}

// The text tail of .int and .tm files: a length byte, then CR LF and the text.
void putTextTail(std::string& out, const std::string& cp1251Text) {
    std::string tail = "\r\n" + cp1251Text;
    if (tail.size() > 255) tail.resize(255);
    out.push_back(static_cast<char>(tail.size()));
    out += tail;
}

// Sets the writer's error text; `append` joins it to a caller's text after ", ".
bool report(ReplaceResult result, const std::string& fileName, std::string& errorText,
            bool append) {
    if (result == ReplaceResult::ok) return true;
    std::string text =
        (result == ReplaceResult::createFailed ? kCreateError : kWriteError) + fileName;
    if (append && !errorText.empty())
        errorText += ", " + text;
    else
        errorText = text;
    return false;
}

std::atomic<unsigned> tempCounter{0};

}  // namespace

std::string paramFileName(std::string_view name, std::string_view ext) {
    // Only the last component counts: folders such as ".local" must not hide the extension.
    size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::string result(name);
    if (last.find('.') == std::string_view::npos) result += ext;
    return result;
}

// A fresh name beside path that readers scanning the folder by their masks never pick up.
static std::string tempNameFor(const std::string& path) {
    std::string dir = parentDir(path);
    return (dir.empty() ? std::string() : dir + "/") + ".~" + fileNameOf(path) + "." +
           std::to_string(::getpid()) + "-" + std::to_string(tempCounter++) + ".tmp";
}

ReplaceResult replaceFileContent(const std::string& path, std::string_view data) {
    std::string dir = parentDir(path);
    if (!dir.empty() && forceDirs(dir) != 0) return ReplaceResult::createFailed;

    mode_t mode = 0666;  // narrowed by the umask when the file is new
    bool keepMode = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ReplaceResult::createFailed;
        // The old file may be read-only; the new one is always writable by its owner.
        mode = (st.st_mode & 07777) | S_IWUSR;
        keepMode = true;
    }

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = tempNameFor(path);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return ReplaceResult::createFailed;
    if (keepMode) (void)::fchmod(fd, mode);

    bool ok = writeAll(fd, data) && ::fdatasync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return ReplaceResult::writeFailed;
    }
    return ReplaceResult::ok;
}

std::string readParamStr(const std::string& name) {
    std::string data;
    if (!readFileStart(paramFileName(name, ".str"), kMaxStrRead, data)) return {};
    size_t end = data.find_first_of("\r\n");
    if (end != std::string::npos) data.resize(end);
    return trimBlanks(fromCp1251(data));
}

bool writeParamStr(const std::string& name, const std::string& text, std::string& errorText) {
    std::string fileName = paramFileName(name, ".str");
    return report(replaceFileContent(fileName, toCp1251(text) + "\r\n"), fileName, errorText,
                  false);
}

int32_t readParamInt(const std::string& name) {
    std::string data;
    if (!readFileStart(paramFileName(name, ".int"), 4, data) || data.size() < 4) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(getLe(data, 4)));
}

bool writeParamInt(const std::string& name, int32_t value, std::string& errorText) {
    std::string fileName = paramFileName(name, ".int");
    std::string data;
    putLe(data, static_cast<uint32_t>(value), 4);
    putTextTail(data, std::to_string(value));
    return report(replaceFileContent(fileName, data), fileName, errorText, true);
}

TDateTime readParamTime(const std::string& name) {
    std::string data;
    if (!readFileStart(paramFileName(name, ".tm"), 8, data) || data.size() < 8) return 0;
    uint64_t bits = getLe(data, 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // A damaged file must not hand NaN or infinity to date arithmetic.
    return std::isfinite(value) ? value : 0;
}

bool writeParamTime(const std::string& name, TDateTime value, std::string& errorText) {
    std::string fileName = paramFileName(name, ".tm");
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::string data;
    putLe(data, bits, 8);
    putTextTail(data, toCp1251(timeText("0", value)));
    return report(replaceFileContent(fileName, data), fileName, errorText, true);
}

bool paramFlag(const std::string& name) { return fileExists(paramFileName(name, ".bol")); }

bool setParamFlag(const std::string& name, bool value, std::string& errorText) {
    std::string fileName = paramFileName(name, ".bol");
    if (value) {
        if (fileExists(fileName)) return true;
        return report(replaceFileContent(fileName, {}), fileName, errorText, false);
    }
    if (::unlink(fileName.c_str()) == 0 || errno == ENOENT) return true;
    errorText = kWriteError + fileName;
    return false;
}

bool readParamList(const std::string& name, o_ioList& list, std::string* errorText) {
    list.clear();
    std::string fileName = paramFileName(name, ".lst");
    if (!fileExists(fileName)) return true;
    std::string error;
    if (list.loadFromFile(fileName, error)) return true;
    list.clear();
    if (errorText) *errorText = error;
    return false;
}

bool writeParamList(const std::string& name, const o_ioList& list, std::string& errorText) {
    std::string fileName = paramFileName(name, ".lst");
    std::string dir = parentDir(fileName);
    if (!dir.empty() && forceDirs(dir) != 0) {
        errorText = kCreateError + fileName;
        return false;
    }
    std::string temp = tempNameFor(fileName);
    std::string detail;
    if (!list.saveToFile(temp, detail)) {
        ::unlink(temp.c_str());
        errorText = kCreateError + fileName;
        logLine({}, errorText + ": " + detail, 5);
        return false;
    }
    struct stat st {};
    if (::stat(fileName.c_str(), &st) == 0)
        (void)::chmod(temp.c_str(), (st.st_mode & 07777) | S_IWUSR);
    if (::rename(temp.c_str(), fileName.c_str()) != 0) {
        ::unlink(temp.c_str());
        errorText = kWriteError + fileName;
        return false;
    }
    return true;
}
