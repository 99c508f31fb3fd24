// A local program's side of the dispatcher's service pipe: connecting, sending request records
// and taking the replies, without waiting (for programs with their own loop, and the tests), or
// waiting for one reply (siteCtl).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "piper_request.h"

class o_piperClient {
public:
    o_piperClient() = default;
    ~o_piperClient();
    o_piperClient(const o_piperClient&) = delete;
    o_piperClient& operator=(const o_piperClient&) = delete;

    // Connects to the service pipe in pipesDir.
    bool connect(const std::string& pipesDir, std::string& errorText);
    void close();
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Queues raw bytes (the tests send broken records this way) and writes what the socket takes.
    bool sendRaw(const void* data, size_t n, std::string& errorText);
    // Queues one record; a reqID of 0 gets a new one, which is returned.
    uint32_t send(o_pipeReq req, std::string& errorText);
    // Writes what is still queued; false once the service has gone.
    bool flush(std::string& errorText);
    // Takes one complete reply that has arrived; false when none is there (yet).
    bool take(o_pipeReq& reply);
    // The service closed the connection (after everything it sent was taken).
    bool gone() const { return gone_ && in_.size() < kPipeReqSize; }

    // Sends the request and waits up to timeoutMs for a reply with its reqID (replies to other
    // requests are skipped). False with the reason on time-out or when the service has gone.
    bool request(const o_pipeReq& req, o_pipeReq& reply, int timeoutMs, std::string& errorText);
    // Waits up to timeoutMs for any reply.
    bool wait(o_pipeReq& reply, int timeoutMs, std::string& errorText);

private:
    void readAvailable();
    int fd_ = -1;
    bool gone_ = false;
    std::vector<uint8_t> in_, out_;
};
