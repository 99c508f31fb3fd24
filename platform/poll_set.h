// The worker thread's wait: every socket, serial port and pipe registers its descriptor with a
// handler; wait() sleeps in poll() until one is ready or the time-out passes and then calls the
// handlers of the ready ones on the calling thread. Nothing here starts a thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class pl_pollSet {
public:
    // revents as poll() reports them (POLLIN, POLLOUT, POLLHUP, POLLERR, POLLNVAL).
    using Handler = std::function<void(short revents)>;

    // Registers fd; the result is a token for setEvents/remove (never 0). One fd may be
    // registered only once at a time.
    int add(int fd, short events, Handler handler);
    // Changes what the descriptor waits for (e.g. POLLOUT only while output is pending).
    void setEvents(int token, short events);
    // Forgets the registration. Safe from inside any handler, also its own: a removed
    // registration is never called again, not even later in the same wait().
    void remove(int token);
    bool contains(int token) const { return items_.count(token) != 0; }
    size_t size() const { return items_.size(); }

    // Waits up to timeoutMs (0: only looks) and dispatches. Returns the number of handlers
    // called, 0 after a quiet time-out, -1 when poll() itself failed (EINTR counts as quiet).
    int wait(int timeoutMs);
    // Handlers called by every wait() so far: a loop that did not wait itself still learns that
    // something arrived.
    uint64_t dispatched() const { return dispatched_; }

private:
    struct Item {
        int fd;
        short events;
        Handler handler;
    };
    std::map<int, Item> items_;
    int nextToken_ = 1;
    uint64_t dispatched_ = 0;
    std::vector<int> order_;  // tokens of the last poll() array, reused between waits
};
