// Noticing a system event without taking it. Testing an event removes its marker (see
// data_tree.h), and the service tests the reconfiguration event within a fraction of a second;
// a second program that only wants to know that the event was set (the workstation reloading
// its object list when the service has created objects) therefore watches the markers being
// created instead. Only creations after the watch started count.
#pragma once

#include <string>
#include <string_view>

class EventWatch {
public:
    // Watches eventsDir() (created when missing) for the named event; a watch that cannot
    // be set up is logged and never fires.
    explicit EventWatch(std::string_view event);
    ~EventWatch();
    EventWatch(const EventWatch&) = delete;
    EventWatch& operator=(const EventWatch&) = delete;

    bool active() const { return fd_ >= 0; }
    // True when the event was set at least once since the last call (several settings count
    // once); never blocks.
    bool fired();
    // The descriptor to wait on for readability (-1 when inactive).
    int fd() const { return fd_; }

private:
    std::string event_;
    int fd_ = -1;
};
