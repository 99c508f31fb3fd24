// Watching the creation of an event marker with inotify.
#include "event_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "data_tree.h"
#include "diag_log.h"
#include "file_helpers.h"

EventWatch::EventWatch(std::string_view event) : event_(event) {
    const std::string dir = eventsDir();
    forceDirs(dir);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0)
        logLine("", "наблюдение за событием " + event_ + " не установлено: " + std::strerror(errno), 2);
}

EventWatch::~EventWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool EventWatch::fired() {
    if (fd_ < 0) return false;
    bool seen = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;  // EAGAIN: nothing more queued
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
            const size_t next = sizeof(inotify_event) + ev->len;
            // Bound the record by what was read: a name reaching past it is not trusted.
            if (off + static_cast<ssize_t>(next) > n) break;
            if (ev->len > 0 && std::string_view(ev->name, strnlen(ev->name, ev->len)) == event_) seen = true;
            if (ev->mask & IN_Q_OVERFLOW) seen = true;  // events were lost: assume ours was one
            off += static_cast<ssize_t>(next);
        }
    }
    return seen;
}
