// Packing attachments into a zip archive on a worker thread, and extracting single entries.
#include "zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "error_texts.h"
#include "file_helpers.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// Deflate level 6 on zlib's 0–9 scale.
constexpr zip_uint32_t kLevel = 6;

// Text of the archive's most recent libzip error, with a fixed fallback when libzip gives none.
std::string zipError(zip_t* za) {
    const char* e = zip_strerror(za);
    return e != nullptr ? e : "ошибка архива";
}

// Turns a zip_open error code into libzip's message. A temporary zip_error_t is built for the
// lookup and finalised after the text is copied.
std::string openError(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

}  // namespace

// One packer for the whole process, created on first call. Its destructor runs at program exit.
ZipPacker& zipPacker() {
    static ZipPacker packer;
    return packer;
}

// Setting abandon_ makes the cancel callback return 1, so a running zip_close stops early; the
// join then waits for the worker to end.
ZipPacker::~ZipPacker() {
    abandon_ = true;
    if (thread_.joinable()) thread_.join();
}

// A new run is refused while the worker runs, or while its thread has ended but finish has not yet
// joined it. Each run therefore needs finish before the next StartZip.
bool ZipPacker::StartZip(const std::string& archive, const std::vector<std::string>& files,
                         std::string& errorText) {
    if (running_ || thread_.joinable()) {
        errorText = "Архив уже создается";
        return false;
    }
    if (files.empty()) {
        errorText = "Список пуст";
        return false;
    }
    std::vector<std::string> full;
    int64_t sum = 0;
    for (const std::string& f : files) {
        std::error_code ec;
        // Paths are made absolute and normalised. This is done once here, because the worker
        // thread must not depend on the current directory.
        std::string p = fs::absolute(f, ec).lexically_normal().string();
        int64_t size = fileSize(p);
        // fileSize's -2 is reported as an over-long file. Any other negative value, or a missing
        // file, is reported as not found, and the whole request is refused on the first bad file.
        if (size == -2) {
            errorText = "Слишком длинный файл: " + p;
            return false;
        }
        if (size < 0 || !fileExists(p)) {
            errorText = "Файл не найден: " + p;
            return false;
        }
        sum += size;
        full.push_back(p);
    }
    // Files that are all empty are refused, so sum_ is never 0 during a run.
    if (sum == 0) {
        errorText = "Файлы не найдены";
        return false;
    }
    std::error_code ec;
    std::string target = fs::absolute(archive, ec).lexically_normal().string();
    if (!dirExists(parentDir(target))) {
        errorText = "Каталог не найден: " + parentDir(target);
        return false;
    }
    int64_t base = 0;
    // Packing into an existing archive counts its current size as base, so progress starts from
    // the bytes already there.
    if (fs::exists(target, ec)) {
        base = fileSize(target);
        if (base < 0) {
            errorText = "ZIP-файл имеет слишком большой размер: " + target;
            return false;
        }
    }
    // All shared state is reset before the thread exists. ok_ and error_ change under the mutex
    // because the worker writes them at its end. running_ is set last, so a second StartZip
    // already sees this run.
    base_ = base;
    sum_ = sum;
    fraction_ = 0;
    abandon_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ok_ = false;
        error_.clear();
    }
    running_ = true;
    // The worker gets its own copy of the target path and the moved file list.
    thread_ = std::thread(&ZipPacker::work, this, target, std::move(full));
    return true;
}

void ZipPacker::work(std::string archive, std::vector<std::string> files) {
    bool ok = false;
    std::string error;
    int code = 0;
    // ZIP_CREATE opens an existing archive or creates a new one.
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE, &code);
    if (za == nullptr) {
        error = openError(code);
    } else {
        // libzip calls this whenever the overall fraction moves by 0.005 or more. The value lands
        // in fraction_, which ZipProgress reads from the caller's thread.
        zip_register_progress_callback_with_state(
            za, 0.005,
            [](zip_t*, double progress, void* self) {
                static_cast<ZipPacker*>(self)->fraction_ = progress;
            },
            nullptr, this);
        // libzip polls this while it writes. A non-zero return aborts the close.
        zip_register_cancel_callback_with_state(
            za, [](zip_t*, void* self) { return static_cast<ZipPacker*>(self)->abandon_ ? 1 : 0; },
            nullptr, this);
        ok = true;
        for (const std::string& f : files) {
            // Start 0 and length -1 take the whole file. libzip reads the data only in zip_close,
            // so compression and progress happen there.
            zip_source_t* src = zip_source_file(za, f.c_str(), 0, -1);
            // Each entry is named by the file name alone. With ZIP_FL_OVERWRITE, an entry of that
            // name is replaced, so two paths ending in the same name leave only the later file.
            zip_int64_t index = src ? zip_file_add(za, fileNameOf(f).c_str(), src,
                                                   ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8)
                                    : -1;
            if (index < 0) {
                // zip_file_add does not take over a source it rejected, so it is freed here.
                if (src != nullptr) zip_source_free(src);
                error = zipError(za);
                ok = false;
                break;
            }
            zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kLevel);
        }
        // zip_close writes the archive. If it fails while abandon_ is set, the reason is
        // "прервано" rather than libzip's text.
        if (ok && zip_close(za) != 0) {
            error = abandon_ ? "прервано" : zipError(za);
            ok = false;
        }
        // After a failed close, or when the loop broke off, the handle still has to be released
        // without writing.
        if (!ok) zip_discard(za);
    }
    if (!ok) {
        // Nothing half-built stays behind; an archive that was there before goes as well,
        // because the caller only ever packs into a fresh name.
        ::unlink(archive.c_str());
    }
    {
        // Results are published under the mutex. running_ is cleared only after they are stored,
        // so a caller seeing running_ false finds the final outcome.
        std::lock_guard<std::mutex> lock(mutex_);
        ok_ = ok;
        error_ = error;
    }
    if (ok) fraction_ = 1.0;
    running_ = false;
}

// Example: with base 1000, sum 4000 and fraction 0.25, done is 1000 + 1000 = 2000 and total 5000.
void ZipPacker::ZipProgress(int64_t& done, int64_t& total, int64_t& base) const {
    base = base_;
    total = base_ + sum_;
    done = base_ + static_cast<int64_t>(fraction_.load() * static_cast<double>(sum_));
}

// The join blocks until the worker ends and makes thread_ joinable no longer, which lets the next
// StartZip through. errorText is left untouched on success.
bool ZipPacker::finish(std::string& errorText) {
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok_) errorText = error_;
    return ok_;
}

// Example: done 2000, total 5000, base 1000 give 40%, with the sizeText of 1000 over that of 4000.
// A total of 0 gives 0%.
std::string zipProgressText(int64_t done, int64_t total, int64_t base) {
    int64_t percent = total > 0 ? done * 100 / total : 0;
    return decText(percent) + "% (" + sizeText(done - base) + " / " + sizeText(total - base) + ")";
}

// Refused names: empty, absolute, ending in '/', or containing control characters, DEL, backslash
// or colon. Every '/'-separated part must be non-empty and not "." or "..", so "a//b", "./a" and
// "a/../b" all fail, while "a/b.txt" passes with parts "a" and "b.txt".
bool entryTarget(const std::string& dir, const std::string& entry, std::string& target) {
    if (entry.empty() || entry.front() == '/' || entry.back() == '/') return false;
    for (unsigned char c : entry)
        if (c < 0x20 || c == 0x7F || c == '\\' || c == ':') return false;
    size_t start = 0;
    while (start <= entry.size()) {
        size_t end = entry.find('/', start);
        if (end == std::string::npos) end = entry.size();
        std::string part = entry.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        // After the last part, start becomes size + 1, which ends the loop.
        start = end + 1;
    }
    target = joinPath(dir, entry);
    return true;
}

// Names are appended to whatever names already holds. An entry whose name libzip cannot give is
// listed as an empty string, keeping positions equal to entry indexes.
bool zipEntryNames(const std::string& archive, std::vector<std::string>& names,
                   std::string& errorText) {
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (za == nullptr) {
        errorText = openError(code);
        return false;
    }
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        names.push_back(name != nullptr ? name : "");
    }
    zip_discard(za);
    return true;
}

namespace {

// The folder of the entry's file below dir, entered one component at a time and never through
// a symbolic link (missing ones are created); leaf gets the file's own name. -1 with the reason.
int openEntryFolder(const std::string& dir, const std::string& entry, std::string& leaf,
                    std::string& errorText) {
    // dir itself is created and opened normally; only the components below it are guarded against
    // links.
    forceDirs(dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        errorText = "ошибка открытия каталога " + dir + ": " + systemErrorText(errno);
        return -1;
    }
    size_t start = 0;
    for (size_t slash = entry.find('/'); slash != std::string::npos;
         start = slash + 1, slash = entry.find('/', start)) {
        const std::string part = entry.substr(start, slash - start);
        // An existing folder is accepted. openat with O_NOFOLLOW then fails when that component is
        // a symbolic link or not a folder.
        if (::mkdirat(fd, part.c_str(), kDataDirMode) != 0 && errno != EEXIST) {
            errorText = "ошибка создания каталога " + part + ": " + systemErrorText(errno);
            ::close(fd);
            return -1;
        }
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved before close, which may change it.
        const int e = errno;
        ::close(fd);
        if (next < 0) {
            errorText = "каталог " + part + " в " + dir + " недоступен (или это ссылка): " + systemErrorText(e);
            return -1;
        }
        fd = next;
    }
    // For "a/b.txt" the returned descriptor is dir/a and leaf is "b.txt". The caller must close
    // the descriptor.
    leaf = entry.substr(start);
    return fd;
}

}  // namespace

// A shared budget lets the caller cap the total unpacked across several calls. Without one, a
// fresh default UnzipBudget limits just this entry.
bool UnzipEntry(const std::string& archive, const std::string& entry, const std::string& dir,
                std::string& target, std::string& errorText, UnzipBudget* budget) {
    UnzipBudget own;
    UnzipBudget& limit = budget ? *budget : own;
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (za == nullptr) {
        errorText = "ошибка открытия архива " + archive + ": " + openError(code);
        return false;
    }
    auto fail = [&](const std::string& text) {
        errorText = text;
        zip_discard(za);
        return false;
    };
    // Names that differ only in case are different files.
    zip_int64_t index = -1;
    // The first entry whose name matches exactly is taken, and later duplicates are ignored.
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n && index < 0; ++i) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name != nullptr && entry == name) index = i;
    }
    if (index < 0) return fail("в архиве нет файла " + entry);
    const std::string stored = zip_get_name(za, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
    if (!entryTarget(dir, stored, target))
        return fail("недопустимое имя файла в архиве: \"" + stored + "\"");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0) return fail(zipError(za));
    // When the compressed size is unknown, packed is 0. Then any size above kRatioFreeBytes that
    // is at least maxRatio counts as over the ratio.
    const int64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? static_cast<int64_t>(st.comp_size) : 0;
    // The sizes the archive declares are checked first and the bytes really written as well,
    // because a declared size may lie.
    const std::string tooLarge = "файл " + stored + " архива " + archive +
                                 " распаковывается в слишком большой объем (допустимо " +
                                 sizeText(limit.bytesLeft) + ")";
    const std::string tooPacked = "файл " + stored + " архива " + archive +
                                  " сжат слишком сильно (допустимо " +
                                  std::to_string(limit.maxRatio) + ":1)";
    // Example: with maxRatio 100 and packed 1000, 200000 unpacked bytes give 2000 > 1000 and are
    // refused, unless they are within kRatioFreeBytes. The max guards against dividing by a zero
    // ratio.
    auto overRatio = [&](int64_t unpacked) {
        return unpacked > UnzipBudget::kRatioFreeBytes && unpacked / std::max<int64_t>(limit.maxRatio, 1) > packed;
    };
    // The declared size can only be checked when the archive provides it.
    if (st.valid & ZIP_STAT_SIZE) {
        const int64_t declared = static_cast<int64_t>(st.size);
        if (declared > limit.bytesLeft) return fail(tooLarge);
        if (overRatio(declared)) return fail(tooPacked);
    }
    std::string leaf;
    const int dirFd = openEntryFolder(dir, stored, leaf, errorText);
    if (dirFd < 0) {
        zip_discard(za);
        return false;
    }
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
    if (zf == nullptr) {
        ::close(dirFd);
        return fail(zipError(za));
    }
    // A file or link planted under the entry's name is replaced, never written through.
    ::unlinkat(dirFd, leaf.c_str(), 0);
    // O_EXCL together with O_NOFOLLOW makes creation fail if anything reappeared under the name
    // after the unlink.
    int fd = ::openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kDataFileMode);
    if (fd < 0) {
        const int e = errno;
        ::close(dirFd);
        zip_fclose(zf);
        return fail("ошибка создания файла " + target + ": " + systemErrorText(e));
    }
    std::string buffer(65536, '\0');
    bool ok = true;
    int64_t written = 0;
    // Both limits are checked after each chunk is counted and before it is written, so a chunk
    // that crosses a limit never reaches the file.
    for (;;) {
        zip_int64_t got = zip_fread(zf, buffer.data(), buffer.size());
        if (got < 0) {
            errorText = "ошибка чтения архива " + archive;
            ok = false;
            break;
        }
        if (got == 0) break;
        written += got;
        if (written > limit.bytesLeft || overRatio(written)) {
            errorText = written > limit.bytesLeft ? tooLarge : tooPacked;
            ok = false;
            break;
        }
        const char* p = buffer.data();
        zip_int64_t left = got;
        // Short writes are continued from where they stopped, and a return of 0 is treated as an
        // error.
        while (left > 0) {
            ssize_t w = ::write(fd, p, static_cast<size_t>(left));
            if (w <= 0) {
                errorText = "ошибка записи файла " + target + ": " + systemErrorText(errno);
                ok = false;
                break;
            }
            p += w;
            left -= w;
        }
        if (!ok) break;
    }
    // A close error is reported only when nothing failed earlier, so the first error text is kept.
    if (::close(fd) != 0 && ok) {
        errorText = "ошибка записи файла " + target;
        ok = false;
    }
    // A partly written file is removed through the same folder descriptor it was created in.
    if (!ok) ::unlinkat(dirFd, leaf.c_str(), 0);
    ::close(dirFd);
    zip_fclose(zf);
    zip_discard(za);
    // The budget shrinks only on success, so a failed entry uses none of it.
    if (ok) limit.bytesLeft -= written;
    return ok;
}
