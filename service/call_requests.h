// The call request list: local programs (dispatcher clients) ask the service to call a
// transport object; free channels take the requests in list order before the queues.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/date_time.h"

class o_trobList;

struct o_trobPipeWaitEl {
    MonoTime created = 0;
    std::vector<std::string> clients;  // who asked
    std::string target;                 // the transport object's name
    int32_t attempts = 0;
    MonoTime lastAttempt = 0;
    bool failed = false;
};

class o_trobPipeWait {
public:
    // A failed request keeps refusing new ones for this long after its last attempt.
    static constexpr double kRefuseSeconds = 300;
    // More attempts than this mark a request failed.
    static constexpr int32_t kMaxAttempts = 10;

    // objects refers to the holder of the list (the service's context), which may be set later.
    explicit o_trobPipeWait(o_trobList* const& objects) : objects_(objects) {}

    // False with the refusal text for a name that failed recently or is no known object.
    bool addRequest(const std::string& client, const std::string& name, std::string& errorText);
    // The index in the object list of the first request that is not failed and whose object may
    // use the channel's port (its attempt counted); -1 when none.
    int nextRequest(int32_t chNo, bool tcp);
    void requestDone(const std::string& name);
    void dropClient(const std::string& client, const std::string& name);
    void requestFailed(const std::string& name);
    void moveRequest(const std::string& name, bool toFront);

    const std::vector<o_trobPipeWaitEl>& entries() const { return items_; }
    int count() const { return static_cast<int>(items_.size()); }

private:
    int find(const std::string& name) const;
    std::string names() const;

    o_trobList* const& objects_;
    std::vector<o_trobPipeWaitEl> items_;
};
