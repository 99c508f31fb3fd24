// poll() over the registered descriptors and dispatch to their handlers.
#include "poll_set.h"

#include <poll.h>

#include <cerrno>

int pl_pollSet::add(int fd, short events, Handler handler) {
    int token = nextToken_++;
    if (nextToken_ <= 0) nextToken_ = 1;
    items_.emplace(token, Item{fd, events, std::move(handler)});
    return token;
}

void pl_pollSet::setEvents(int token, short events) {
    auto it = items_.find(token);
    if (it != items_.end()) it->second.events = events;
}

void pl_pollSet::remove(int token) { items_.erase(token); }

int pl_pollSet::wait(int timeoutMs) {
    std::vector<pollfd> fds;
    fds.reserve(items_.size());
    order_.clear();
    for (const auto& [token, item] : items_) {
        fds.push_back(pollfd{item.fd, item.events, 0});
        order_.push_back(token);
    }
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n == 0) return 0;
    int called = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // A handler may have removed this or any other registration meanwhile; look it up again
        // and copy the handler, since the handler may remove itself while it runs.
        auto it = items_.find(order_[i]);
        if (it == items_.end() || it->second.fd != fds[i].fd) continue;
        Handler h = it->second.handler;
        ++dispatched_;
        h(fds[i].revents);
        ++called;
    }
    return called;
}
