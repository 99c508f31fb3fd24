// Kept files: a few descriptors held open by path, the least recently used closed first.
#include "kept_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "date_time.h"
#include "file_helpers.h"

namespace {

// Raised by the fork child handler only, so a forked child reads a count one higher than its
// parent did at the fork.
std::atomic<uint64_t> g_forks{0};

// Counted in the child only; registered before any file is kept.
uint64_t forkCount() {
    // The static initializer installs the handler once, on the first call, even when several
    // threads call at once.
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return g_forks.load(std::memory_order_relaxed);
}

}  // namespace

KeptFile* KeptFiles::take(const std::string& path, int& error, bool* dirError) {
    error = 0;
    if (dirError) *dirError = false;
    if (const uint64_t forks = forkCount(); forks != forks_) {
        // Inherited from the parent: let go of them here without touching the parent's.
        for (KeptFile& f : slots_) close(f);
        forks_ = forks;
    }
    for (KeptFile& f : slots_) {
        if (f.fd >= 0 && f.path == path) {
            f.used = ++uses_;
            return &f;
        }
    }
    // The slot with the smallest use stamp is evicted; an empty slot has used 0, so it is taken
    // before any open one (stamps 5, 0, 7, 3 pick the second).
    KeptFile* slot = &slots_[0];
    for (KeptFile& f : slots_)
        if (f.used < slot->used) slot = &f;
    // The slot is emptied before the open, so a failed open leaves it empty, not stale.
    close(*slot);
    const int flags = flags_ | O_CREAT | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, kDataFileMode);
    // Only a missing path part triggers making the folders and one retry; other errors fall
    // through.
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        if (const int rc = forceDirs(parentDir(path)); rc != 0) {
            error = rc;
            if (dirError) *dirError = true;
            return nullptr;
        }
        fd = ::open(path.c_str(), flags, kDataFileMode);
    }
    struct stat st {};
    // The device and inode kept here are what stillThere compares the name against.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = errno;
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    slot->path = path;
    slot->fd = fd;
    slot->dev = st.st_dev;
    slot->ino = st.st_ino;
    slot->size = st.st_size;
    slot->lookedAt = tickCount();
    slot->used = ++uses_;
    return slot;
}

bool KeptFiles::stillThere(KeptFile& file) {
    struct stat st {};
    // A rotated file whose name now leads to a new inode counts as gone, just as a removed one
    // does.
    if (::stat(file.path.c_str(), &st) != 0 || st.st_dev != file.dev || st.st_ino != file.ino) {
        close(file);
        return false;
    }
    file.size = st.st_size;
    file.lookedAt = tickCount();
    return true;
}

void KeptFiles::close(KeptFile& file) {
    if (file.fd >= 0) ::close(file.fd);
    // The reset leaves fd at -1 and used at 0, so take refills this slot first.
    file = KeptFile{};
}

void KeptFiles::closeAll() {
    for (KeptFile& f : slots_) close(f);
}
