// inotify: watches, the reading of notices field by field, the poll set registration.
#include "folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "poll_set.h"

namespace {

// The mask asks for names appearing, being written, changing attributes or going, plus the
// folder's own end; IN_ONLYDIR makes add() fail when the path is not a directory. IN_IGNORED,
// IN_Q_OVERFLOW and IN_UNMOUNT arrive without being asked, so kindOf handles them too.
constexpr uint32_t kWatched = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The order of the tests decides a mask with several bits: overflow wins over all, the folder's
// own end wins over a name's notice. IN_ISDIR is tested by no branch, so IN_DELETE|IN_ISDIR still
// maps to gone.
pl_folderEvent::Kind kindOf(uint32_t mask) {
    if (mask & IN_Q_OVERFLOW) return pl_folderEvent::overflow;
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) return pl_folderEvent::folderGone;
    if (mask & (IN_CREATE | IN_MOVED_TO)) return pl_folderEvent::appeared;
    if (mask & (IN_DELETE | IN_MOVED_FROM)) return pl_folderEvent::gone;
    if (mask & (IN_CLOSE_WRITE | IN_ATTRIB)) return pl_folderEvent::changed;
    return pl_folderEvent::unexpected;
}

}  // namespace

pl_folderWatch::~pl_folderWatch() {
    detach();
    if (fd_ >= 0) ::close(fd_);
}

// Calling it again keeps the existing queue and its watches. The queue is non-blocking so that
// readPending stops at EAGAIN instead of sleeping in the worker thread.
bool pl_folderWatch::open(std::string& errorText) {
    if (fd_ >= 0) return true;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        errorText = std::string("inotify_init1: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// EBADF stands for a queue that was never opened. inotify returns the same number again for a
// folder that is already watched, so one number can come from several add() calls.
int pl_folderWatch::add(const std::string& dir, int& error) {
    error = 0;
    if (fd_ < 0) {
        error = EBADF;
        return -1;
    }
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatched);
    if (wd < 0) error = errno;
    return wd;
}

void pl_folderWatch::remove(int watch) {
    if (fd_ >= 0 && watch >= 0) ::inotify_rm_watch(fd_, watch);
}

// readPending returns false on a read error, on end of file or on a cut-short notice. The handler
// then gets one overflow event with watch -1, after whatever notices were already handed over.
void pl_folderWatch::drain(const Handler& handler) {
    if (!readPending(handler)) {
        pl_folderEvent lost;
        lost.kind = pl_folderEvent::overflow;
        handler(lost);
    }
}

// The loop reads until EAGAIN, which is the only normal way out with true. The kernel hands out
// whole notices, so a buffer that ends inside a notice is treated as unreadable.
bool pl_folderWatch::readPending(const Handler& handler) {
    if (fd_ < 0) return false;
    // Room for many notices with names up to NAME_MAX; aligned as the kernel writes them.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) return false;
        size_t at = 0;
        const size_t total = static_cast<size_t>(n);
        while (total - at >= sizeof(inotify_event)) {
            int32_t wd = 0;
            uint32_t mask = 0, len = 0;
            // Each field is copied out by its offset instead of reading an inotify_event in place
            // from the char buffer.
            std::memcpy(&wd, buf + at + offsetof(inotify_event, wd), sizeof wd);
            std::memcpy(&mask, buf + at + offsetof(inotify_event, mask), sizeof mask);
            std::memcpy(&len, buf + at + offsetof(inotify_event, len), sizeof len);
            at += sizeof(inotify_event);
            // Example: a header says len 32 but only 20 bytes follow it; the function returns
            // false and drain reports an overflow.
            if (len > total - at) return false;  // a torn notice: the rest cannot be read
            pl_folderEvent e;
            e.kind = kindOf(mask);
            e.watch = wd;
            e.isFolder = (mask & IN_ISDIR) != 0;
            // The name is padded with zero bytes up to len.
            e.name.assign(buf + at, strnlen(buf + at, len));
            at += len;
            handler(e);
        }
        // After whole notices, at equals total. Left-over bytes that are too few for a header mean
        // a torn buffer.
        if (at != total) return false;
    }
}

// Any earlier registration is dropped first, and nothing is registered on a closed queue. The
// lambda holds this, which is why the destructor detaches before closing the descriptor. revents
// is ignored: every wake-up drains.
void pl_folderWatch::attach(pl_pollSet& set, Handler handler) {
    detach();
    if (fd_ < 0) return;
    set_ = &set;
    token_ = set.add(fd_, POLLIN, [this, handler = std::move(handler)](short) { drain(handler); });
}

// A token of 0 means no registration, since pl_pollSet::add never hands out 0.
void pl_folderWatch::detach() {
    if (set_ && token_) set_->remove(token_);
    set_ = nullptr;
    token_ = 0;
}
