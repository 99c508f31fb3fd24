// Nothing lost, nothing twice: two sites exchange a message in a child process that is stopped
// dead after each step of the delivery in turn; the sites then start again on the same data trees
// and finish. Every time the message lies in the addressee's folder exactly once, byte for byte,
// and the sender holds its delivered receipt and its sent copy.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "delivery_sites.h"
#include "model/messages.h"

namespace {

struct Pair {
    Pair(const std::string& root, pl_pollSet& set) : b(root, "BETA", 2, set), a(root, "ALPHA", 1, set) {
        b.site.addObject("Alpha", 4);
        EXPECT_TRUE(b.site.start());
        a.site.addObject("Beta", 3, b.site.address());
        EXPECT_TRUE(a.site.start());
    }
    // What a service does when it starts: files parked in "now" go back to their queues, files
    // left in the input folder are filed before any connection.
    void recover() {
        for (DeliverySite* s : {&a, &b}) {
            s->site.use();
            for (int i = 0; i < s->site.list.count(); ++i) s->delivery.returnNowFiles(*s->site.list.at(i), nullptr);
            s->delivery.recoverInput();
        }
    }
    DeliverySite b, a;
};

class DeliveryCrashTest : public ::testing::TestWithParam<const char*> {
protected:
    std::vector<o_msh> messagesIn(DeliverySite& s, const std::string& dir) {
        std::vector<o_msh> out;
        for (const auto& n : s.files(dir)) {
            o_msh m;
            std::string err;
            if (m.load(joinPath(dir, n), err)) out.push_back(m);
        }
        return out;
    }
    bool delivered(Pair& p) {
        auto atB = messagesIn(p.b, p.b.ownFolder());
        auto atA = messagesIn(p.a, p.a.ownFolder());
        p.a.site.use();
        const bool sent = p.a.files(sentDir()).size() == 1 && p.a.files(msgDir(3)).empty() &&
                          p.a.files(msgNowDir(3)).empty();
        p.b.site.use();
        const bool answered = p.b.files(msgDir(4)).empty() && p.b.files(msgNowDir(4)).empty();
        int receipts = 0;
        for (auto& m : atA) receipts += m.descr == ".-kwit";
        return !atB.empty() && receipts >= 1 && sent && answered;
    }
    bool run(Pair& p, int passes = 3000) {
        return runSites(clock, set, {&p.a.site, &p.b.site}, [&] { return delivered(p); }, passes);
    }

    TestClock clock;
    SiteSandbox sandbox{{.logLevel = 4, .programDir = "bin", .mainLog = "test.log"}};
    pl_pollSet set;
};

}  // namespace

TEST_P(DeliveryCrashTest, AStopAfterTheStepLosesNothingAndDeliversOnce) {
    const std::string step = GetParam();
    const std::string data = sandbox.path() + "/data.bin";
    {
        std::ofstream f(data, std::ios::binary);
        for (int i = 0; i < 200000; ++i) f.put(static_cast<char>(i * 31 + i / 97));
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child runs both sites until the step, and stops there as a crash would.
        Pair p(sandbox.path(), set);
        for (DeliverySite* s : {&p.a, &p.b})
            s->delivery.stepHook = [&](const char* at) {
                if (step == at) _exit(42);
            };
        if (p.a.queue("Beta", "Отчет", data).empty()) _exit(1);
        run(p);
        _exit(2);  // the step never came
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42) << "the child never reached " << step;

    Pair p(sandbox.path(), set);
    p.recover();
    ASSERT_TRUE(run(p)) << sandbox.logText();

    auto atB = messagesIn(p.b, p.b.ownFolder());
    ASSERT_EQ(atB.size(), 1u) << "the message must be filed exactly once: " << [&] {
        std::string names;
        for (auto& m : atB) names += m.fileName + " ";
        return names;
    }() << sandbox.logText();
    std::string out = sandbox.path() + "/out.bin", err, got, want;
    p.b.site.use();
    ASSERT_TRUE(extractAttachment(atB[0], out, {}, err)) << err;
    readWholeFile(out, got);
    readWholeFile(data, want);
    EXPECT_TRUE(got == want);
    // Nothing is left over in the input folders.
    EXPECT_TRUE(p.b.files(inpDir()).empty());
    p.a.site.use();
    EXPECT_TRUE(p.a.files(inpDir()).empty());
}

INSTANTIATE_TEST_SUITE_P(EveryStep, DeliveryCrashTest,
                         ::testing::Values("now", "received", "answered", "filed", "confirmed"),
                         [](const auto& info) { return std::string(info.param); });
