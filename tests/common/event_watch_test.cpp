// Noticing the reconfiguration event while another program takes it.
#include "event_watch.h"

#include <gtest/gtest.h>

#include "data_tree.h"
#include "site_sandbox.h"

// The watch is created after the earlier signal and must start active and not fired.
TEST(EventWatchTest, AnEventTakenByAnotherProgramIsStillNoticedOnce) {
    SiteSandbox sandbox;
    signalReconfigure();  // before the watch: not counted
    EventWatch watch(kEvReCfg);
    ASSERT_TRUE(watch.active());
    EXPECT_FALSE(watch.fired());

    // Each row signals its events and, when takenByService is set, lets the service take the
    // event. It then expects fired() to report whether a reconfiguration happened since the
    // previous look, so two signals between looks count once.
    struct Step {
        const char* what;
        std::vector<const char*> signals;
        bool takenByService;
        bool fired;
    };
    const Step steps[] = {
        {"set and taken at once by the service", {kEvReCfg}, true, true},
        {"nothing set since", {}, false, false},
        {"another event", {kEvMsgSend}, false, false},
        {"set twice before a look", {kEvReCfg, kEvReCfg}, false, true},
        {"the marker left standing is not set again", {}, false, false},
    };
    // Takes the event signalled before the watch existed, so the first row starts with nothing
    // pending.
    checkReconfigure();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        for (const char* e : s.signals) signalEvent(e);
        if (s.takenByService) EXPECT_TRUE(checkReconfigure());
        EXPECT_EQ(watch.fired(), s.fired);
    }
}
