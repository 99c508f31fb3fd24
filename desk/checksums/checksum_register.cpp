// The checksum register files: records, month files, the clean-up of the folder.
#include "checksum_register.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "data_tree.h"
#include "diag_log.h"
#include "error_texts.h"
#include "file_helpers.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// The one listener for the whole process is kept in a function-local static, so it exists before
// any caller sets it. Setting a new one replaces the previous one.
std::function<void()>& listener() {
    static std::function<void()> l;
    return l;
}

// Appends v least significant byte first, so 0x01020304 becomes the bytes 04 03 02 01, the byte
// order the header lays down for every field.
void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The inverse of putU32 for the four bytes at `at`. Callers check beforehand that those four bytes
// lie inside b.
uint32_t getU32(std::string_view b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

// Adds up the bytes as 16-bit little-endian words in a 32-bit sum that wraps modulo 2^32. An odd
// last byte is a word with a zero high byte, so the bytes 41 42 43 sum to 0x4241 + 0x0043.
uint32_t wordSum(std::string_view b) {
    uint32_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2) {
        uint32_t lo = static_cast<unsigned char>(b[i]);
        uint32_t hi = i + 1 < b.size() ? static_cast<unsigned char>(b[i + 1]) : 0;
        sum += lo | (hi << 8);
    }
    return sum;
}

// The record starting at `at`, when a whole valid one does.
bool recordAt(std::string_view b, size_t at, ChecksumRecord& r, size_t& length) {
    // Fewer than four bytes left cannot hold the length word. Callers only pass an `at` below
    // b.size(), so the subtraction cannot wrap.
    if (b.size() - at < 4) return false;
    length = getU32(b, at);
    // The bounds make sure that rec[20] and the check word lie inside both the record and the
    // buffer before either is read.
    if (length < kChecksumRecordMin || length > kChecksumRecordMax || length > b.size() - at)
        return false;
    const std::string_view rec = b.substr(at, length);
    const size_t n = static_cast<unsigned char>(rec[20]);
    // The name byte must agree with the length word: N = 5 needs a length of 30. A mismatch, or an
    // N above 147, marks the record as damaged.
    if (n + 25 != length || n > kChecksumNameMax) return false;
    // The check covers every byte of the record except the check word itself, in the same way
    // encodeChecksumRecord built it.
    if (wordSum(rec.substr(0, 21 + n)) != getU32(rec, 21 + n)) return false;
    uint64_t bits = 0;
    // The eight bytes are put back together as the raw bit pattern of the moment, not as a
    // converted number.
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(static_cast<unsigned char>(rec[4 + i])) << (8 * i);
    std::memcpy(&r.moment, &bits, 8);
    r.size = static_cast<int32_t>(getU32(rec, 12));
    r.crc = getU32(rec, 16);
    r.name = fromCp1251(rec.substr(21, n));
    return true;
}

// The digits are checked before std::stoi, so it never throws. "2006" and "20x5" are both
// rejected.
bool isYear(std::string_view s) {
    if (s.size() != 4 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int y = std::stoi(std::string(s));
    return y >= 2007 && y <= 2100;
}

// "00" passes as well, and monthName later shows it as "? месяц №0".
bool isMonth(std::string_view s) {
    if (s.size() != 2 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoi(std::string(s)) <= 12;
}

}  // namespace

std::string checksumRegisterDir() { return joinPath(journalDir(), "fout"); }

// The first six characters of the time text give yyyymm. Any kind other than kChecksumIssued gets
// ".hst".
std::string checksumRegisterFile(int kind, TDateTime moment) {
    return joinPath(checksumRegisterDir(),
                    timeText("1", moment).substr(0, 6) + (kind == kChecksumIssued ? ".out" : ".hst"));
}

std::string encodeChecksumRecord(const ChecksumRecord& r) {
    std::string name = toCp1251(r.name);
    // In cp1251 one byte holds one character, so the cut is at 147 characters and the record stays
    // within 25 + 147 = 172 bytes. For "a.txt" the length word is 30.
    if (name.size() > kChecksumNameMax) name.resize(kChecksumNameMax);
    std::string out;
    putU32(out, static_cast<uint32_t>(25 + name.size()));
    uint64_t bits = 0;
    std::memcpy(&bits, &r.moment, 8);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
    putU32(out, static_cast<uint32_t>(r.size));
    putU32(out, r.crc);
    out += static_cast<char>(name.size());
    out += name;
    // The check word is the wordSum of the 21 + N bytes written so far. Appending it brings the
    // record to 25 + N bytes.
    putU32(out, wordSum(out));
    return out;
}

std::vector<ChecksumRow> decodeChecksumRecords(std::string_view bytes) {
    std::vector<ChecksumRow> rows;
    size_t at = 0;
    while (at < bytes.size()) {
        ChecksumRow row;
        size_t length = 0;
        if (recordAt(bytes, at, row.record, length)) {
            rows.push_back(row);
            at += length;
            continue;
        }
        // One row for the damaged stretch; the next whole record is found again byte by byte.
        rows.push_back({true, {}});
        size_t next = at + 1;
        ChecksumRecord probe;
        while (next < bytes.size() && !recordAt(bytes, next, probe, length)) ++next;
        at = next;
    }
    return rows;
}

bool readChecksumFile(const std::string& path, std::vector<ChecksumRow>& rows,
                      std::string& errorText) {
    rows.clear();
    std::string bytes;
    // A month in which nothing has been entered yet reads as success with no rows.
    if (!fileExists(path)) return true;
    if (!readWholeFile(path, bytes)) {
        errorText = "ошибка чтения файла " + path;
        return false;
    }
    rows = decodeChecksumRecords(bytes);
    return true;
}

bool AddChecksumRecord(int kind, int64_t size, uint32_t crc, const std::string& name,
                       std::string& errorText) {
    ChecksumRecord r;
    r.moment = nowDateTime();
    // Clamping keeps the int32 cast in range: a negative size is stored as 0.
    r.size = static_cast<int32_t>(std::clamp<int64_t>(size, 0, kCheckableMax));
    r.crc = crc;
    r.name = name;
    // The file is chosen from the same moment that goes into the record, so the two agree even at
    // the turn of a month.
    const std::string path = checksumRegisterFile(kind, r.moment);
    forceDirs(checksumRegisterDir());
    const std::string bytes = encodeChecksumRecord(r);
    // O_APPEND puts every write at the end of the file. A missing file is created with mode 0644.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    // errno is saved at once, before a later call can overwrite it.
    int err = errno;
    if (ok) {
        ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        // A short write that leaves errno at 0 is reported as EIO.
        err = ok ? 0 : (errno != 0 ? errno : EIO);
        // A failing close also fails the entry, even after a full write.
        ok = (::close(fd) == 0) && ok;
    }
    if (!ok) {
        errorText = "ошибка записи в файл " + path + ": " + systemErrorText(err != 0 ? err : EIO);
        logLine("", errorText, 2);
        return false;
    }
    // The listener is called only after a successful write.
    if (listener()) listener()();
    return true;
}

void setChecksumRegisterListener(std::function<void()> l) { listener() = std::move(l); }

std::string monthName(int month) {
    static const char* const names[12] = {"Январь", "Февраль", "Март",     "Апрель",
                                          "Май",    "Июнь",    "Июль",     "Август",
                                          "Сентябрь", "Октябрь", "Ноябрь", "Декабрь"};
    if (month >= 1 && month <= 12) return names[month - 1];
    return "? месяц №" + decText(month);
}

RegisterMonths scanChecksumRegister(TDateTime now) {
    RegisterMonths out;
    const std::string dir = checksumRegisterDir();
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form means a missing folder simply yields no names, with no exception thrown.
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) names.push_back(e.path().filename().string());
    // Sorting ascending and then inserting each kept file at the front leaves both lists newest
    // first.
    std::sort(names.begin(), names.end());
    // Example: 366 days before 15 March 2025 is 14 March 2024, which gives the cutoff path
    // ".../202403.hst".
    const std::string oldest = checksumRegisterFile(kChecksumChecked, now - 366);
    for (const std::string& name : names) {
        const std::string path = joinPath(dir, name);
        const std::string ext = lowerCase1251(extractFileExt(name));
        // Both paths are in the same folder, so this compares names. With the cutoff 202403.hst,
        // 202403.out is kept and 202402.out is deleted. Any file that fails a test is deleted,
        // whatever it is.
        const bool keep = path >= oldest && name.size() >= 6 && isYear(name.substr(0, 4)) &&
                          isMonth(name.substr(4, 2)) && (ext == ".out" || ext == ".hst");
        if (!keep) {
            fs::remove(path, ec);
            if (ec) logLine("", "ошибка удаления файла " + path + ": " + ec.message(), 2);
            continue;
        }
        // std::stoi is safe here because isMonth has already checked the two digits.
        RegisterMonth m{path, name.substr(0, 4) + ", " + monthName(std::stoi(name.substr(4, 2)))};
        auto& list = ext == ".out" ? out.issued : out.checked;
        list.insert(list.begin(), m);
    }
    return out;
}

bool checkableFileSize(const std::string& path, int64_t& size, std::string& errorText) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (!fs::exists(st)) {
        errorText = "Файл не найден: \"" + path + "\"";
        return false;
    }
    const auto n = fs::file_size(path, ec);
    if (ec) {
        errorText = "Ошибка определения размера файла";
        return false;
    }
    if (n == 0) {
        errorText = "Файл имеет нулевой размер";
        return false;
    }
    // kCheckableMax is the int32 maximum, so a size that passes fits the record's int32 field.
    if (n > static_cast<uintmax_t>(kCheckableMax)) {
        errorText = "Размер файла не должен превышать " + decText(kCheckableMax);
        return false;
    }
    size = static_cast<int64_t>(n);
    return true;
}
