// The event journal: kinds, record files per kind and day, description files, the journal
// operations and the reader (layouts drawn in event_journal.h).
#include "event_journal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "ini_file.h"
#include "streams.h"
#include "error_texts.h"
#include "file_helpers.h"
#include "text.h"
#include "diag_log.h"
#include "kept_files.h"
#include "data_tree.h"

namespace fs = std::filesystem;

int journalLockWaitMs = 2000;

// ---------------------------------------------------------------- fields and records

Tlog_field Tlog_field::ofText(std::string value) {
    Tlog_field f;
    f.kind = LogFieldKind::text;
    f.text = std::move(value);
    return f;
}

Tlog_field Tlog_field::ofInt(int32_t value) {
    Tlog_field f;
    f.kind = LogFieldKind::integer;
    f.intValue = value;
    return f;
}

Tlog_field Tlog_field::ofMoment(TDateTime value) {
    Tlog_field f;
    f.kind = LogFieldKind::moment;
    f.moment = value;
    return f;
}

Tlog_field Tlog_field::define(std::string caption, LogFieldKind kind) {
    Tlog_field f;
    f.kind = kind;
    f.text = std::move(caption);
    return f;
}

TrecLog& TrecLog::addText(std::string value) {
    fields.push_back(Tlog_field::ofText(std::move(value)));
    return *this;
}

TrecLog& TrecLog::addInt(int32_t value) {
    fields.push_back(Tlog_field::ofInt(value));
    return *this;
}

TrecLog& TrecLog::addMoment(TDateTime value) {
    fields.push_back(Tlog_field::ofMoment(value));
    return *this;
}

// ---------------------------------------------------------------- kinds

namespace {

using K = LogFieldKind;

std::vector<Tlog_field> msgActionFields() {
    return {Tlog_field::define("Время записи", K::moment),
            Tlog_field::define("Действие", K::text),
            Tlog_field::define("Отправитель", K::text),
            Tlog_field::define("Получатель", K::text),
            Tlog_field::define("Время создания", K::moment),
            Tlog_field::define("Крайний срок", K::moment),
            Tlog_field::define("Название", K::text),
            Tlog_field::define("Гриф секр.", K::text),
            Tlog_field::define("Катег.срочн.", K::text),
            Tlog_field::define("Размер приложения", K::integer),
            Tlog_field::define("Приложение", K::text)};
}

std::vector<Tlog_field> transferFields() {
    return {Tlog_field::define("Вид сообщения", K::text),
            Tlog_field::define("Получатель", K::text),
            Tlog_field::define("Катег.срочн.", K::text),
            Tlog_field::define("Размер приложения", K::text),
            Tlog_field::define("Приложение", K::text),
            Tlog_field::define("Время отправки", K::moment)};
}

std::vector<Tlog_field> receptionFields() {
    return {Tlog_field::define("Время поступления", K::moment),
            Tlog_field::define("Отправитель", K::text),
            Tlog_field::define("Вид сообщения", K::text),
            Tlog_field::define("Катег.срочн.", K::text),
            Tlog_field::define("Размер приложения", K::text),
            Tlog_field::define("Приложение", K::text)};
}

std::vector<Tlog_field> userFields() {
    return {Tlog_field::define("Время", K::moment), Tlog_field::define("Пользователь", K::text),
            Tlog_field::define("Действие", K::text)};
}

// A kind names a folder and a file: never a path.
bool plainKindName(std::string_view kind) {
    if (kind.empty() || kind == "." || kind == "..") return false;
    for (unsigned char c : kind)
        if (c < 0x20 || c == '/' || c == '\\') return false;
    return true;
}

void putI32(std::string& out, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putF64(std::string& out, double value) {
    uint64_t v = 0;
    static_assert(sizeof v == sizeof value);
    std::memcpy(&v, &value, sizeof v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool isTextDigit(char c) { return c == '1' || c == '4'; }
bool isIntDigit(char c) { return c == '2'; }
bool isMomentDigit(char c) { return c == '3' || c == '5' || c == '6'; }

bool checkTypeDigits(std::string_view types, std::string& errorText) {
    if (types.empty()) {
        errorText = "в описании журнала нет полей";
        return false;
    }
    for (char c : types) {
        if (!isTextDigit(c) && !isIntDigit(c) && !isMomentDigit(c)) {
            errorText = "неизвестный тип поля \"" + std::string(1, c) + "\" в описании журнала";
            return false;
        }
    }
    return true;
}

std::string errnoText(int code) { return systemErrorText(code); }

// Reads one record laid out by the type digits. declared is its length field, stored what the
// record takes in the file and counted what the writer's length rule gives for it (a text cut
// to 255 counts its whole length there, so counted is only a lower bound when one is 255).
struct RecordShape {
    int32_t declared = 0;
    int64_t stored = 0;
    int64_t counted = 0;
    bool textAt255 = false;
};
bool readRecord(o_stream& in, std::string_view types, TrecLog* rec, RecordShape& shape) {
    shape = RecordShape{};
    const int64_t start = in.position();
    if (!readI32(in, shape.declared)) return false;
    shape.counted = 4;
    for (const char t : types) {
        if (isTextDigit(t)) {
            std::string bytes;
            if (!readShortStr(in, bytes)) return false;
            shape.counted += static_cast<int64_t>(bytes.size()) + 2;
            shape.textAt255 = shape.textAt255 || bytes.size() == 255;
            if (rec) rec->addText(fromCp1251(bytes));
        } else if (isIntDigit(t)) {
            int32_t v = 0;
            if (!readI32(in, v)) return false;
            shape.counted += 5;
            if (rec) rec->addInt(v);
        } else {
            double v = 0;
            if (!readF64(in, v)) return false;
            shape.counted += 9;
            if (rec) rec->addMoment(v);
        }
    }
    shape.stored = in.position() - start;
    return true;
}

// Whether the length field is the one this system's writers put there.
bool lengthAgrees(const RecordShape& shape) {
    return shape.textAt255 ? shape.declared >= shape.counted : shape.declared == shape.counted;
}

}  // namespace

const std::vector<JournalKindInfo>& journalKinds() {
    static const std::vector<JournalKindInfo> kinds = {
        {journalKind::msgIn, "Входящие  сообщения", msgActionFields(), 0},
        {journalKind::msgOut, "Исходящие сообщения", msgActionFields(), 0},
        {journalKind::msgWork, "Работа с сообщениями", msgActionFields(), 0},
        {journalKind::msgErr, "", msgActionFields(), 0},
        {journalKind::sent, "Журнал передачи", transferFields(), 5},
        {journalKind::received, "Журнал приема", receptionFields(), 0},
        {journalKind::user, "Действия пользователя", userFields(), 0},
    };
    return kinds;
}

const JournalKindInfo* findJournalKind(std::string_view name) {
    for (const auto& k : journalKinds())
        if (k.name == name) return &k;
    return nullptr;
}

std::string journalTypeDigits(const std::vector<Tlog_field>& defs) {
    std::string digits;
    for (const auto& d : defs) {
        switch (d.kind) {
            case K::text:
                digits += '1';
                break;
            case K::integer:
                digits += '2';
                break;
            case K::moment:
                digits += '3';
                break;
        }
    }
    return digits;
}

// ---------------------------------------------------------------- files

std::string journalFile(std::string_view kind, TDateTime day) {
    return journalDir() + "/" + std::string(kind) + "/" + timeText("1", day).substr(0, 8) + ".log";
}

std::string journalDescrFile(std::string_view kind) {
    return programDir() + "/" + std::string(kind) + ".ini";
}

// ---------------------------------------------------------------- writing

std::string encodeJournalRecord(const TrecLog& record) {
    std::string body;
    int64_t length = 4;
    for (const auto& f : record.fields) {
        switch (f.kind) {
            case K::text: {
                // A field is one line of the viewer's table, whoever wrote the text.
                const std::string bytes = toCp1251(logSafe(f.text));
                length += static_cast<int64_t>(bytes.size()) + 2;
                const size_t stored = std::min<size_t>(bytes.size(), 255);
                body.push_back(static_cast<char>(stored));
                body.append(bytes, 0, stored);
                break;
            }
            case K::integer:
                length += 5;
                putI32(body, f.intValue);
                break;
            case K::moment:
                length += 9;
                putF64(body, f.moment);
                break;
        }
    }
    std::string out;
    out.reserve(body.size() + 4);
    putI32(out,
           static_cast<int32_t>(std::min<int64_t>(length, std::numeric_limits<int32_t>::max())));
    out += body;
    return out;
}

namespace {

// Waits for the writers' lock in short steps; the wait is counted in steps, not read from the
// clock, so a test clock that stands still cannot make it endless.
bool lockForAppend(int fd) {
    constexpr int kStepMs = 5;
    const int steps = std::max(0, journalLockWaitMs) / kStepMs;
    for (int i = 0;; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (i >= steps) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
}

// Where the whole records of a file were last seen to end, per file, so that each append only
// looks at what was added since.
struct CheckedTail {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t end = 0;
};
std::mutex checkedMutex;
std::map<std::string, CheckedTail> checkedTails;

// The largest record a layout can make: a longer unreadable tail is not a torn record of it.
int64_t maxRecordSize(std::string_view types) {
    int64_t size = 4;
    for (const char t : types) size += isTextDigit(t) ? 256 : isIntDigit(t) ? 4 : 8;
    return size;
}

// A writer killed in the middle of its write(), or a power loss, can leave the first part of a
// record at the end of the file; the next record appended behind it would be read shifted by
// that part, and so would every later one. Called under the writers' lock: walks the records
// added since the last check and, when the file ends in a piece of a record that follows whole
// records of this very layout (each with the length field this system writes), cuts that piece
// off. Anything it does not recognise is left alone.
void cutTornTail(KeptFile& file, std::string_view types) {
    const std::string& path = file.path;
    const int fd = file.fd;
    off_t from = 0;
    {
        std::lock_guard<std::mutex> lock(checkedMutex);
        auto it = checkedTails.find(path);
        if (it != checkedTails.end() && it->second.dev == file.dev &&
            it->second.ino == file.ino && it->second.end <= file.size)
            from = it->second.end;
    }
    constexpr off_t kMaxLook = 16 * 1024 * 1024;
    if (file.size - from > kMaxLook) return;  // not ours to judge in one go
    std::string data(static_cast<size_t>(file.size - from), '\0');
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = pread(fd, data.data() + got, data.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        got += static_cast<size_t>(n);
    }
    o_memStream in(data.data(), data.size());
    RecordShape shape;
    off_t end = from;
    while (in.position() < in.size()) {
        const int64_t start = in.position();
        if (!readRecord(in, types, nullptr, shape)) {
            if (in.size() - start >= maxRecordSize(types)) return;
            end = from + static_cast<off_t>(start);
            if (ftruncate(fd, end) != 0) return;
            file.size = end;
            logLine("", "Журнал " + path + ": отброшена неполная запись (" +
                            std::to_string(in.size() - start) + " байт)", 3);
            break;
        }
        if (!lengthAgrees(shape)) return;
        end = from + static_cast<off_t>(in.position());
    }
    std::lock_guard<std::mutex> lock(checkedMutex);
    checkedTails[path] = CheckedTail{file.dev, file.ino, end};
}

// Remembers where this writer's own record ended.
void noteTail(const KeptFile& file) {
    std::lock_guard<std::mutex> lock(checkedMutex);
    auto it = checkedTails.find(file.path);
    if (it != checkedTails.end() && it->second.dev == file.dev && it->second.ino == file.ino)
        it->second.end = file.size;
}

// The day files written last stay open between records (read access too: the writer looks at
// the tail before it appends). Under the writers' lock each record looks at the name once,
// which tells whether it still leads to the kept file and how long the file is now; a day file
// that another program removed or replaced is opened afresh before the record goes in.
std::mutex keptMutex;
// Made at the first record and never destroyed, like the logs' (common/diag_log.cpp).
KeptFiles& dayFiles() {
    static KeptFiles* files = new KeptFiles(O_RDWR | O_APPEND);
    return *files;
}

// The day file opened (or kept) and locked for one record; nullptr with the error text.
KeptFile* takeLocked(const std::string& path, std::string& errorText) {
    int error = 0;
    bool dirError = false;
    KeptFile* file = dayFiles().take(path, error, &dirError);
    if (!file) {
        errorText = dirError ? "ошибка создания каталога " + parentDir(path) + ": " + errnoText(error)
                             : "ошибка открытия файла журнала " + path + ": " + errnoText(error);
        return nullptr;
    }
    if (!lockForAppend(file->fd)) {
        const int e = errno;
        dayFiles().close(*file);
        errorText = e == EWOULDBLOCK ? "файл журнала " + path + " занят другой программой"
                                     : "ошибка блокировки файла журнала " + path + ": " + errnoText(e);
        return nullptr;
    }
    return file;
}

// The day file locked for one record, with its size as it is under the lock.
KeptFile* lockDayFile(const std::string& path, std::string& errorText) {
    KeptFile* file = takeLocked(path, errorText);
    if (!file || dayFiles().stillThere(*file)) return file;
    // Removed or replaced since the last record: the record goes to the file as opened now.
    file = takeLocked(path, errorText);
    struct stat st {};
    if (file && fstat(file->fd, &st) != 0) {
        errorText = "ошибка открытия файла журнала " + path + ": " + errnoText(errno);
        dayFiles().close(*file);
        return nullptr;
    }
    if (file) file->size = st.st_size;
    return file;
}

bool appendRecord(const std::string& path, const std::string& bytes, std::string_view types,
                  std::string& errorText) {
    std::lock_guard<std::mutex> guard(keptMutex);
    KeptFile* file = lockDayFile(path, errorText);
    if (!file) return false;
    cutTornTail(*file, types);
    const off_t before = file->size;
    ssize_t n;
    do {
        n = write(file->fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    const bool ok = n == static_cast<ssize_t>(bytes.size());
    if (!ok) {
        const int e = n < 0 ? errno : ENOSPC;
        // A piece of a record would shift every later record out of step for the reader.
        if (n > 0 && ftruncate(file->fd, before) != 0) {
            // Nothing more can be done; the reader drops the broken tail.
        }
        errorText = "ошибка записи в файл журнала " + path + ": " + errnoText(e);
        dayFiles().close(*file);  // lets go of the lock; the next record looks afresh
        return false;
    }
    dayFiles().noteAppended(*file, n);
    noteTail(*file);
    // Closing lets go of the lock as well: a lock that cannot be given back must not stay held.
    if (flock(file->fd, LOCK_UN) != 0) dayFiles().close(*file);
    return true;
}

}  // namespace

bool journalAppend(std::string_view kind, const TrecLog& record, std::string& errorText) {
    try {
        if (!plainKindName(kind)) {
            errorText = "недопустимое имя журнала \"" + std::string(kind) + "\"";
            return false;
        }
        if (!appendRecord(journalFile(kind, nowDateTime()), encodeJournalRecord(record),
                          journalTypeDigits(record.fields), errorText))
            return false;
        errorText.clear();
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool journalDefine(std::string_view kind, std::string_view description,
                   const std::vector<Tlog_field>& defs, int days, int confType, int confNumber,
                   const std::vector<int>& visibility, const std::vector<int>& index,
                   std::string& errorText) {
    try {
        if (!plainKindName(kind)) {
            errorText = "недопустимое имя журнала \"" + std::string(kind) + "\"";
            logLine("", "Ошибка при создании журнала: " + errorText, 3);
            return false;
        }
        const std::string path = journalDescrFile(kind);
        // The viewer keeps its column widths in this file: once written it is the viewer's.
        if (fileExists(path)) return true;
        IniFile ini(path);
        if (visibility.size() != defs.size() || index.size() != defs.size()) {
            ini.writeValue("ERROR", "means",
                           "Списки (тип, индекс, видимость) имеют разный размер!");
        } else {
            ini.writeValue("log", "descr", description);
            std::string types = journalTypeDigits(defs), vis, idx, add;
            for (size_t i = 0; i < defs.size(); ++i) {
                vis += visibility[i] > 0 ? '1' : '0';
                if (index[i] > 0) add += std::to_string(index[i]) + ";";
                idx += index[i] > 0 ? '1' : '0';
                ini.writeValue("start_log", std::to_string(i), defs[i].text);
            }
            ini.writeValue("log", "type", types);
            ini.writeValue("log", "index", idx);
            ini.writeValue("log", "vis", vis);
            ini.writeValue("log", "day", std::to_string(days));
            if (!add.empty()) ini.writeValue("log", "add", add);
            if (confNumber >= 0) {
                ini.writeValue("log", "conf", std::to_string(confNumber));
                ini.writeValue("log", "confTyp", std::to_string(confType));
            }
        }
        if (!ini.save(&errorText)) {
            logLine("", "Ошибка при создании журнала: " + errorText, 3);
            return false;
        }
        errorText.clear();
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        logLine("", "Ошибка при создании журнала: " + errorText, 3);
        return false;
    }
}

bool ensureJournals() {
    bool ok = true;
    for (const auto& k : journalKinds()) {
        if (k.descr.empty()) continue;
        std::vector<int> vis(k.fields.size(), 1), index(k.fields.size(), 0);
        index[static_cast<size_t>(k.keyField)] = 1;
        std::string err;
        ok = journalDefine(k.name, k.descr, k.fields, 365, 0, -1, vis, index, err) && ok;
    }
    return ok;
}

// ---------------------------------------------------------------- the journal operations

std::string journalActionText(int action) {
    switch (action) {
        case 0:
            return "Получение сообщения";
        case 1:
            return "Подготовка к отправке";
        case 2:
            return "Работа с сообщением";
        default:
            return "?Неизвестное действие с сообщением";
    }
}

std::string_view journalActionKind(int action) {
    switch (action) {
        case 0:
            return journalKind::msgIn;
        case 1:
            return journalKind::msgOut;
        case 2:
            return journalKind::msgWork;
        default:
            return journalKind::msgErr;
    }
}

bool journalAction(int action, const std::string& text, const std::string& sender,
                   int32_t attachSize, TDateTime deadline, TDateTime created,
                   const std::string& urgency, const std::string& secrecy,
                   const std::string& attachment, const std::string& title,
                   const std::string& receiver) {
    try {
        const std::string what = text.empty() ? journalActionText(action) : text;
        const std::string line = what + " отпр.:" + sender + " получ.:" + receiver +
                                 " создано:" + timeText("0", created) +
                                 " крайний :" + timeText("0", deadline) + " название:" + title +
                                 " размер прил.:" + std::to_string(attachSize) +
                                 " прил.:" + attachment;
        if (action == 0 || action == 1)
            logJournal(logSettings().journal, 6, line);
        else
            logLine("", line, 6);

        TrecLog rec;
        rec.addMoment(nowDateTime())
            .addText(what)
            .addText(sender)
            .addText(receiver)
            .addMoment(created)
            .addMoment(deadline)
            .addText(title)
            .addText(secrecy)
            .addText(urgency)
            .addInt(attachSize)
            .addText(attachment);
        std::string err;
        if (!journalAppend(journalActionKind(action), rec, err)) {
            logLine("", "Ошибка при записи в журнал: " + err, 3);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        logLine("", std::string("Ошибка при записи в журнал: ") + e.what(), 3);
        return false;
    }
}

std::string journalUserName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_name || !*found->pw_name)
        return "Unknown";
    return found->pw_name;
}

bool journalUser(const std::string& text, std::string& errorText) {
    try {
        TrecLog rec;
        rec.addMoment(nowDateTime()).addText(journalUserName()).addText(text);
        return journalAppend(journalKind::user, rec, errorText);
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

void logWithJournal(const std::string& logFile, int level, const std::string& text, bool withUser) {
    logJournal(logFile, level, text);
    if (!withUser) return;
    std::string err;
    if (!journalUser(text, err)) logLine("", "Ошибка при записи в журнал действий: " + err, 3);
}

// ---------------------------------------------------------------- reading

bool journalRead(const std::string& file, std::string_view types, std::vector<TrecLog>& records,
                 std::string& errorText, bool* broken) {
    records.clear();
    if (broken) *broken = false;
    if (!checkTypeDigits(types, errorText)) return false;
    if (!fileExists(file)) {
        errorText = "Указанного журнала нет " + file;
        return false;
    }
    o_fileStream in;
    if (!in.open(file, o_fileStream::readOnly, errorText)) return false;
    const int64_t size = in.size();
    bool cut = false;
    // The length field is not trusted: records are read by the layout alone.
    while (in.position() < size && !cut) {
        TrecLog rec;
        RecordShape shape;
        cut = !readRecord(in, types, &rec, shape);
        if (!cut) records.push_back(std::move(rec));
    }
    if (broken) *broken = cut;
    errorText.clear();
    return true;
}

bool loadJournalDescr(std::string_view kind, JournalDescr& out, std::string& errorText) {
    out = JournalDescr{};
    if (!plainKindName(kind)) {
        errorText = "недопустимое имя журнала \"" + std::string(kind) + "\"";
        return false;
    }
    const std::string path = journalDescrFile(kind);
    IniFile ini(path);
    if (!ini.load(&errorText)) return false;
    if (!ini.existed()) {
        errorText = "нет описания журнала " + path;
        return false;
    }
    out.kind = std::string(kind);
    ini.readValue("log", "descr", out.descr);
    if (out.descr.empty()) {
        errorText = "файл " + path + " не описывает журнал";
        return false;
    }
    ini.readValue("log", "type", out.types);
    out.types = trimBlanks(out.types);
    if (!checkTypeDigits(out.types, errorText)) {
        errorText += " " + path;
        return false;
    }
    ini.readValue("log", "vis", out.vis);
    std::string day;
    if (ini.readValue("log", "day", day)) {
        bool ok = false;
        const int64_t v = parseNumber(trimBlanks(day), &ok);
        if (ok && v > 0 && v <= 100000) out.days = static_cast<int>(v);
    }
    for (size_t i = 0; i < out.types.size(); ++i) {
        std::string caption;
        ini.readValue("start_log", std::to_string(i), caption);
        out.captions.push_back(caption);
    }
    errorText.clear();
    return true;
}

std::vector<std::string> describedJournals() {
    std::vector<std::string> kinds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(programDir(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() <= 4 || name.substr(name.size() - 4) != ".ini") continue;
        if (!e.is_regular_file(ec)) continue;
        IniFile ini(e.path().string());
        std::string descr;
        if (ini.load() && ini.readValue("log", "descr", descr) && !descr.empty())
            kinds.push_back(name.substr(0, name.size() - 4));
    }
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}
