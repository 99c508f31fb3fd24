// Helpers of the serial fixture tests: a port opened on a fixture's path, read until a text
// arrives (bounded waits only; nothing is asserted about time).
#pragma once

#include <poll.h>

#include <algorithm>
#include <string>

#include "com_port.h"

// Reads what arrives on the port until want is contained in what was read or waitMs of quiet
// pass; returns everything read. A hang-up ends the wait.
inline std::string readUntil(pl_comPort& port, const std::string& want, int waitMs = 3000) {
    std::string got;
    uint8_t buf[4096];
    for (;;) {
        if (!want.empty() && got.find(want) != std::string::npos) return got;
        pollfd p{port.fd(), POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return got;
        int32_t n = port.read(buf, sizeof buf);
        if (n < 0) return got;
        got.append(reinterpret_cast<const char*>(buf), size_t(n));
    }
}

// Reads exactly n bytes unless waitMs of quiet pass first.
inline std::string readBytes(pl_comPort& port, size_t n, int waitMs = 3000) {
    std::string got;
    uint8_t buf[4096];
    while (got.size() < n) {
        pollfd p{port.fd(), POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) break;
        int32_t r = port.read(buf, int32_t(std::min(sizeof buf, n - got.size())));
        if (r < 0) break;
        got.append(reinterpret_cast<const char*>(buf), size_t(r));
    }
    return got;
}

// Writes all of text, waiting for the port to take it.
inline bool writeAll(pl_comPort& port, const std::string& text) {
    if (!port.write(reinterpret_cast<const uint8_t*>(text.data()), text.size())) return false;
    return port.drain(5000);
}

// Waits until the port reports the hang-up (a read sees it).
inline bool waitHangUp(pl_comPort& port, int waitMs = 3000) {
    uint8_t buf[256];
    for (int i = 0; i < waitMs / 10 && !port.hungUp(); ++i) {
        pollfd p{port.fd(), POLLIN, 0};
        ::poll(&p, 1, 10);
        port.read(buf, sizeof buf);
    }
    return port.hungUp();
}

// Sends data from one port while reading it on another (a write larger than the line holds
// needs both at once); returns what arrived, stopping after waitMs of quiet.
inline std::string transfer(pl_comPort& from, pl_comPort& to, const std::string& data,
                            int waitMs = 3000) {
    std::string got;
    if (!from.write(reinterpret_cast<const uint8_t*>(data.data()), data.size())) return got;
    uint8_t buf[4096];
    int quiet = 0;
    while (got.size() < data.size() && quiet < waitMs / 10) {
        from.writeCompleted();
        pollfd p{to.fd(), POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) {
            ++quiet;
            continue;
        }
        quiet = 0;
        int32_t r = to.read(buf, sizeof buf);
        if (r < 0) break;
        got.append(reinterpret_cast<const char*>(buf), size_t(r));
    }
    return got;
}
