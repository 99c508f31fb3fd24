// The worker loop's poll set: dispatch of ready descriptors and registrations that change while
// handlers run.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "platform/poll_set.h"
#include "platform/socket_pair.h"

namespace {

// A connected socket pair: fd[0] is the end registered in the poll set, and poke() writes one byte
// on fd[1] to make fd[0] readable.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_TRUE(plSocketPair(fd)); }
    ~Pair() {
        plSocketClose(fd[0]);
        plSocketClose(fd[1]);
    }
    void poke() { ASSERT_EQ(::write(fd[1], "x", 1), 1); }
};

}  // namespace

TEST(PollSet, CallsOnlyTheHandlersOfReadyDescriptors) {
    Pair p1, p2;
    pl_pollSet set;
    std::vector<int> calls;
    set.add(p1.fd[0], POLLIN, [&](short ev) { calls.push_back(1); EXPECT_TRUE(ev & POLLIN); });
    set.add(p2.fd[0], POLLIN, [&](short) { calls.push_back(2); });
    // Nothing is ready, so a zero-timeout wait returns 0 at once and calls no handler.
    EXPECT_EQ(set.wait(0), 0);
    p2.poke();
    // wait returns how many handlers it called; only p2 was poked, so only handler 2 runs.
    EXPECT_EQ(set.wait(1000), 1);
    EXPECT_EQ(calls, std::vector<int>{2});
}

TEST(PollSet, ARegistrationRemovedByAnEarlierHandlerIsNotCalled) {
    Pair p1, p2;
    pl_pollSet set;
    int t1 = 0, t2 = 0, calls1 = 0, calls2 = 0;
    // Whichever runs first removes the other; both are ready, so exactly one runs.
    t1 = set.add(p1.fd[0], POLLIN, [&](short) { ++calls1; set.remove(t2); });
    t2 = set.add(p2.fd[0], POLLIN, [&](short) { ++calls2; set.remove(t1); });
    p1.poke();
    p2.poke();
    // Both descriptors were ready, yet wait counts 1, because the registration removed by the
    // first handler is skipped.
    EXPECT_EQ(set.wait(1000), 1);
    EXPECT_EQ(calls1 + calls2, 1);
    // One registration remains: whichever handler did not run.
    EXPECT_EQ(set.size(), 1u);
}

TEST(PollSet, AHandlerMayRemoveItselfAndAddOthers) {
    Pair p1, p2;
    pl_pollSet set;
    int token = 0, later = 0;
    token = set.add(p1.fd[0], POLLIN, [&](short) {
        set.remove(token);
        // The new registration is added during dispatch, while p2 already holds a byte.
        set.add(p2.fd[0], POLLIN, [&](short) { ++later; });
    });
    p1.poke();
    p2.poke();
    EXPECT_EQ(set.wait(1000), 1);
    EXPECT_FALSE(set.contains(token));
    EXPECT_EQ(later, 0);  // added during the wait: seen from the next one on
    EXPECT_EQ(set.wait(1000), 1);
    EXPECT_EQ(later, 1);
}

TEST(PollSet, WaitingForWritabilityOnlyWhenAsked) {
    Pair p;
    pl_pollSet set;
    int writable = 0;
    // Registered with no events, the socket is not reported even though it is writable; only after
    // setEvents asks for POLLOUT does the wait call the handler.
    int t = set.add(p.fd[0], 0, [&](short ev) { writable += (ev & POLLOUT) != 0; });
    EXPECT_EQ(set.wait(0), 0);
    set.setEvents(t, POLLOUT);
    EXPECT_EQ(set.wait(1000), 1);
    EXPECT_EQ(writable, 1);
}

TEST(PollSet, APeerThatClosesIsReportedAsHangUp) {
    Pair p;
    pl_pollSet set;
    short seen = 0;
    set.add(p.fd[0], POLLIN, [&](short ev) { seen = ev; });
    plSocketClose(p.fd[1]);
    EXPECT_EQ(set.wait(1000), 1);
    // A closed peer may show as POLLHUP or as POLLIN (a read then returns end of file), so either
    // bit is accepted.
    EXPECT_TRUE(seen & (POLLHUP | POLLIN));
}
