// Parameter files: readers and writers (writers replace files through durable_file).
#include "parameter_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "durable_file.h"
#include "file_helpers.h"
#include "records.h"
#include "streams.h"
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

// Sets the writer's error text; `append` joins it to a caller's text after ", ". A file that
// could not be created is named only; a failed write also says why.
bool report(bool ok, DurableStep step, const std::string& reason, const std::string& fileName,
            std::string& errorText, bool append) {
    if (ok) return true;
    const bool created = step != DurableStep::folder && step != DurableStep::create;
    std::string text = created ? kWriteError + fileName + ": " + reason : kCreateError + fileName;
    if (append && !errorText.empty())
        errorText += ", " + text;
    else
        errorText = text;
    return false;
}

// Replaces the parameter file durably and reports as the parameter writers do.
bool writeParamFile(const std::string& fileName, std::string_view data, std::string& errorText,
                    bool append) {
    std::string reason;
    DurableStep step = DurableStep::none;
    const bool ok = writeFileDurably(fileName, data, reason, DurableSync::full, &step);
    return report(ok, step, reason, fileName, errorText, append);
}

}  // namespace

std::string paramFileName(std::string_view name, std::string_view ext) {
    // Only the last component counts: folders such as ".local" must not hide the extension.
    size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::string result(name);
    if (last.find('.') == std::string_view::npos) result += ext;
    return result;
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
    return writeParamFile(fileName, toCp1251(text) + "\r\n", errorText, false);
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
    return writeParamFile(fileName, data, errorText, true);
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
    return writeParamFile(fileName, data, errorText, true);
}

bool paramFlag(const std::string& name) { return fileExists(paramFileName(name, ".bol")); }

bool setParamFlag(const std::string& name, bool value, std::string& errorText) {
    std::string fileName = paramFileName(name, ".bol");
    if (value) {
        if (fileExists(fileName)) return true;
        return writeParamFile(fileName, {}, errorText, false);
    }
    if (::unlink(fileName.c_str()) == 0) {
        // A flag that was cleared must not come back after a power loss.
        std::string ignored;
        syncFolder(parentDir(fileName), ignored);
        return true;
    }
    if (errno == ENOENT) return true;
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
    o_memStream m;
    if (!list.writeBin(m)) {
        errorText = kWriteError + fileName;
        return false;
    }
    return writeParamFile(fileName, m.view(), errorText, false);
}
