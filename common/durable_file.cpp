// Durable file replacement: temporary file, flush, rename, folder flush; the fault seam.
#include "durable_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "error_texts.h"
#include "file_helpers.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// The atomic post-increment gives each temporary name of this process its own number, even across
// threads.
std::atomic<unsigned> tempCounter{0};

// The process id for temporary names, read once: a child forked without exec reads its own.
std::atomic<pid_t> ownPid{0};
// Caches getpid; the fork handler registered at the first call clears the cache in a child, whose
// next call then reads its own pid.
pid_t processId() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { ownPid.store(0, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    pid_t pid = ownPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        ownPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// hookSet mirrors whether a hook is installed, so durableFault skips the lock when none is.
std::mutex hookMutex;
DurableFaultHook faultHook;
std::atomic<bool> hookSet{false};

constexpr std::string_view kTempPrefix = ".~";
constexpr std::string_view kTempSuffix = ".tmp";

// At most this much of the final name goes into the temporary one: a final name near the
// file system's limit of 255 bytes must still get a temporary name.
constexpr size_t kNameInTemp = 100;

// A fresh name beside path that no reader of the shared folders picks up.
std::string tempNameFor(const std::string& path) {
    // Example: "a.ini" in process 4321 with counter 0 gets ".~a.ini.4321-0.tmp" in the same
    // folder, so the later rename stays on one file system.
    const std::string dir = parentDir(path);
    return (dir.empty() ? std::string() : withBackslash(dir)) + std::string(kTempPrefix) +
           fileNameOf(path).substr(0, kNameInTemp) + "." + std::to_string(processId()) + "-" +
           std::to_string(tempCounter++) + std::string(kTempSuffix);
}

// Words for durableReason; DurableStep::none gives an empty text.
const char* stepWord(DurableStep step) {
    switch (step) {
        case DurableStep::folder: return "создание каталога";
        case DurableStep::create: return "создание файла";
        case DurableStep::write: return "запись";
        case DurableStep::flush: return "сброс на диск";
        case DurableStep::rename: return "переименование";
        case DurableStep::syncFolder: return "сброс каталога на диск";
        case DurableStep::removeSource: return "удаление исходного файла";
        case DurableStep::none: break;
    }
    return "";
}

// Retries on EINTR and returns 0 or the errno; files get fdatasync, folders fsync.
int syncFd(int fd, bool dataOnly) {
    int rc;
    do {
        rc = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

}  // namespace

// ---------------------------------------------------------------- the seam

void setDurableFaultHook(DurableFaultHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    faultHook = std::move(hook);
    hookSet = static_cast<bool>(faultHook);
}

// A nonzero hook result becomes the step's errno and fails it. The hook is copied under the lock
// and called outside it, so it may call setDurableFaultHook itself.
int durableFault(DurableStep step, const std::string& path) {
    if (!hookSet) return 0;
    DurableFaultHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = faultHook;
    }
    return hook ? hook(step, path) : 0;
}

std::string durableReason(DurableStep step, int error) {
    // An error of 0 is reported as EIO, so a failed step never reads as success.
    return std::string(stepWord(step)) + ": " + systemErrorText(error ? error : EIO);
}

// ---------------------------------------------------------------- DurableFile

DurableFile::DurableFile(std::string path, DurableSync sync)
    : path_(std::move(path)), sync_(sync) {}

// An uncommitted temporary file is removed, leaving the final file untouched.
DurableFile::~DurableFile() { discard(); }

// Always returns false, so callers fail in one statement; the temporary file is dropped.
bool DurableFile::fail(DurableStep step, int error, std::string& errorText) {
    failed_ = step;
    errorText = durableReason(step, error);
    discard();
    return false;
}

bool DurableFile::open(std::string& errorText) {
    // Any earlier temporary file is dropped and the state reset, so an object can be opened again.
    discard();
    failed_ = DurableStep::none;
    writeError_ = 0;
    pos_ = 0;

    // The folder is made only when the temporary file cannot be created for want of it: nearly
    // always it is there, and a write costs no look at it.
    const std::string dir = parentDir(path_);
    int err = durableFault(DurableStep::folder, path_);
    if (err != 0) return fail(DurableStep::folder, err, errorText);
    // With no folder part the folder counts as made, so ENOENT fails the create at once.
    bool folderMade = dir.empty();

    keepMode_ = false;
    mode_ = kDataFileMode;
    struct stat st {};
    // A file being replaced lends its permission bits; a folder at the path fails with EISDIR
    // before anything is created.
    if (::stat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(DurableStep::create, EISDIR, errorText);
        // The old file may be read-only; its replacement is always writable by its owner.
        mode_ = (st.st_mode & 07777) | S_IWUSR;
        keepMode_ = true;
    }

    err = durableFault(DurableStep::create, path_);
    // Up to 100 names: EEXIST or EINTR moves to the next counter, a missing folder is made once
    // and the loop goes on, any other error ends the loop.
    for (int attempt = 0; err == 0 && attempt < 100 && fd_ < 0; ++attempt) {
        temp_ = tempNameFor(path_);
        fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode_);
        if (fd_ >= 0 || errno == EEXIST || errno == EINTR) continue;
        err = errno;
        if ((err == ENOENT || err == ENOTDIR) && !folderMade) {
            folderMade = true;
            if (const int made = forceDirs(dir); made != 0) return fail(DurableStep::folder, made, errorText);
            err = 0;
        }
    }
    // An error of 0 here means all 100 names were taken.
    if (fd_ < 0) {
        temp_.clear();
        return fail(DurableStep::create, err ? err : EEXIST, errorText);
    }
    // open's mode is narrowed by the umask; fchmod restores the old file's exact bits.
    if (keepMode_) (void)::fchmod(fd_, mode_);
    return true;
}

// pread at pos_, apart from the descriptor's offset; -1 when not open or on error, 0 at the end.
int64_t DurableFile::read(void* buffer, int64_t count) {
    if (fd_ < 0) return -1;
    if (count <= 0) return 0;
    ssize_t n;
    do {
        n = ::pread(fd_, buffer, static_cast<size_t>(count), pos_);
    } while (n < 0 && errno == EINTR);
    if (n > 0) pos_ += n;
    return n;
}

int64_t DurableFile::write(const void* buffer, int64_t count) {
    if (fd_ < 0) return -1;
    if (count <= 0) return 0;
    // The first write error, injected or real, is kept and makes commit fail even when the caller
    // ignores this result, which may fall short of count.
    if (int err = durableFault(DurableStep::write, path_); err != 0) {
        if (writeError_ == 0) writeError_ = err;
        return -1;
    }
    const auto* in = static_cast<const char*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(fd_, in + done, static_cast<size_t>(count - done), pos_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A full disk often shows as a short write first and ENOSPC only on the next one.
            if (writeError_ == 0) writeError_ = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
        pos_ += n;
    }
    return done;
}

bool DurableFile::write(std::string_view data, std::string& errorText) {
    if (fd_ < 0) return fail(DurableStep::write, EBADF, errorText);
    if (writeExact(*this, data.data(), static_cast<int64_t>(data.size()))) return true;
    return fail(DurableStep::write, writeError_ ? writeError_ : EIO, errorText);
}

// Only moves pos_; a position past the end is accepted.
bool DurableFile::seek(int64_t position) {
    if (fd_ < 0 || position < 0) return false;
    pos_ = position;
    return true;
}

// The temporary file's current length from fstat, whatever pos_ is; -1 when not open.
int64_t DurableFile::size() const {
    if (fd_ < 0) return -1;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

// Only the modification time changes; a later write sets it again, so this belongs after the last
// write.
void DurableFile::setModTime(const struct timespec& modified) {
    if (fd_ < 0) return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
    (void)::futimens(fd_, times);
}

void DurableFile::setMode(uint32_t mode) {
    if (fd_ < 0) return;
    mode_ = (mode & 07777) | S_IWUSR;
    (void)::fchmod(fd_, mode_);
}

// Flushing the data before the rename keeps a power loss from leaving the final name on a file
// whose data never reached the disk.
bool DurableFile::commit(std::string& errorText) {
    if (fd_ < 0) return fail(DurableStep::create, EBADF, errorText);
    if (writeError_ != 0) return fail(DurableStep::write, writeError_, errorText);
    if (sync_ == DurableSync::full) {
        int err = durableFault(DurableStep::flush, path_);
        if (err == 0) err = syncFd(fd_, true);
        if (err != 0) return fail(DurableStep::flush, err, errorText);
    }
    // close() reports delayed write errors of some file systems (NFS): check it too.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return fail(DurableStep::write, errno, errorText);

    int err = durableFault(DurableStep::rename, path_);
    if (err == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) return fail(DurableStep::rename, err, errorText);
    // The temporary name now is the final file: clearing it keeps discard from unlinking it.
    temp_.clear();

    if (sync_ == DurableSync::full) {
        // The new file is in place; a failing folder flush only weakens what a power loss
        // keeps, so it is reported but the write counts as done.
        std::string folderError;
        // commit still returns true; failedStep() then reports syncFolder.
        if (!syncFolder(parentDir(path_), folderError)) failed_ = DurableStep::syncFolder;
    }
    return true;
}

void DurableFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

// ---------------------------------------------------------------- helpers

bool writeFileDurably(const std::string& path, std::string_view data, std::string& errorText,
                      DurableSync sync, DurableStep* failedStep) {
    DurableFile file(path, sync);
    // Each stage runs only after the one before succeeded, so errorText holds the first failure.
    const bool ok = file.open(errorText) && file.write(data, errorText) && file.commit(errorText);
    // A success reports none even when the folder flush failed.
    if (failedStep) *failedStep = ok ? DurableStep::none : file.failedStep();
    if (ok) errorText.clear();
    return ok;
}

// Flushes the data of a file already in place through a read-only descriptor of its own.
bool syncFile(const std::string& path, std::string& errorText) {
    int err = durableFault(DurableStep::flush, path);
    if (err == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            err = errno;
        } else {
            err = syncFd(fd, true);
            ::close(fd);
        }
    }
    if (err == 0) return true;
    errorText = durableReason(DurableStep::flush, err);
    return false;
}

bool syncFolder(const std::string& dir, std::string& errorText) {
    const std::string folder = dir.empty() ? std::string(".") : dir;
    int err = durableFault(DurableStep::syncFolder, folder);
    if (err == 0) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            err = errno;
        } else {
            err = syncFd(fd, false);
            ::close(fd);
            // Some file systems cannot flush a folder; that is no fault of the write.
            if (err == EINVAL || err == EROFS) err = 0;
        }
    }
    if (err == 0) return true;
    errorText = durableReason(DurableStep::syncFolder, err);
    return false;
}

bool isDurableTempName(std::string_view name) {
    // At least one character must sit between prefix and suffix: ".~.tmp" alone is no temporary
    // name.
    return name.size() > kTempPrefix.size() + kTempSuffix.size() &&
           name.substr(0, kTempPrefix.size()) == kTempPrefix &&
           name.substr(name.size() - kTempSuffix.size()) == kTempSuffix;
}

int removeStaleTemps(const std::string& dir, StaleTemps when) {
    int removed = 0;
    std::error_code ec;
    // A folder that cannot be read gives no entries and 0 removed.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!isDurableTempName(name)) continue;
        // ".~<name>.<pid>-<n>.tmp": the writer's pid sits between the last "." and the "-".
        const std::string stem = name.substr(0, name.size() - kTempSuffix.size());
        // Example: stem ".~a.ini.4321-0" yields pid 4321 between the last dot and the dash; names
        // without a number there are skipped.
        const size_t dash = stem.rfind('-');
        const size_t dot = stem.rfind('.', dash);
        if (dash == std::string::npos || dot == std::string::npos || dash <= dot + 1) continue;
        int32_t pid = 0;
        if (!parseInt32(stem.substr(dot + 1, dash - dot - 1), pid) || pid <= 0) continue;
        // Files with this process's pid go only with StaleTemps::atStart; another pid's only when
        // kill reports ESRCH, as EPERM still means the process exists.
        if (pid == processId() ? when != StaleTemps::atStart : ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code rec;
        if (entry.is_regular_file(rec) && fs::remove(entry.path(), rec)) ++removed;
    }
    return removed;
}
