// The queue index under the delivery: files other programs write into a queue and the service's
// own receipts and returns are found at once without listing folders; lost notices and refused
// watches fall back to listing and still find every file; an idle service with many objects
// lists none of their folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>

#include "common/data_tree.h"
#include "common/durable_file.h"
#include "common/file_helpers.h"
#include "delivery_sites.h"
#include "fake_link.h"
#include "service/queue_files.h"

namespace {

// The system's notices, with faults on demand: watches refused with an errno, notices swallowed
// (as if not read yet) or lost with an overflow notice in their place.
class FaultyWatch : public pl_folderWatch {
public:
    int add(const std::string& dir, int& error) override {
        if (refuse != 0 && dir.find("/Msgs/") != std::string::npos) {
            error = refuse;
            return -1;
        }
        return pl_folderWatch::add(dir, error);
    }
    void drain(const Handler& handler) override {
        if (!lose && !deaf) return pl_folderWatch::drain(handler);
        pl_folderWatch::drain([](const pl_folderEvent&) {});
        if (lose) {
            pl_folderEvent e;
            e.kind = pl_folderEvent::overflow;
            handler(e);
            lose = false;
        }
    }
    int refuse = 0;
    bool lose = false, deaf = false;
};

class QueueIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        freshSite();
        s->site.addObject("Beta", 3, "127.0.0.1:1");
        s->site.addObject("Gamma", 5);
        s->site.loadList();
        beta = s->site.list.indexOfNameCI("Beta");
    }
    // The site afresh on the same tree: a new delivery with a new index.
    void freshSite() {
        s.reset();
        s = std::make_unique<DeliverySite>(sandbox.path(), "ALPHA", 1, set);
        ASSERT_TRUE(s->site.start());
        s->site.use();
    }
    void startIndex(std::unique_ptr<pl_folderWatch> watch = nullptr) {
        ASSERT_TRUE(s->delivery.queues().start(set, std::move(watch)));
        s->delivery.indexQueues(set);
    }
    int scan() {
        std::string file;
        bool direct = false;
        return s->delivery.queueScan(chTCP, 1, file, direct);
    }
    // Another program queues a file: a temporary name, then the rename.
    static void writeAsOther(const std::string& dir, const std::string& name) {
        forceDirs(dir);
        std::string err;
        ASSERT_TRUE(writeFileDurably(joinPath(dir, name), "x", err, DurableSync::none)) << err;
    }

    TestClock clock;
    SiteSandbox sandbox{{.logLevel = 12, .programDir = "bin", .mainLog = "test.log"}};
    pl_pollSet set;
    std::unique_ptr<DeliverySite> s;
    int beta = -1;
};

}  // namespace

TEST_F(QueueIndexTest, AFileAnotherProgramQueuesIsFoundWithoutWaitingOrListing) {
    struct Case {
        const char* how;
        bool folderFirst;  // the queue folder exists when the index starts
        uint64_t listings;  // a folder that appears is listed once, since its watch came late
    };
    for (const Case c : {Case{"temporary name and rename", true, 0}, Case{"written in place", true, 0},
                         Case{"into a folder made after the start", false, 1}}) {
        SCOPED_TRACE(c.how);
        deleteTree(msgDir(3));
        if (c.folderFirst) forceDirs(msgDir(3));
        freshSite();
        startIndex();
        EXPECT_TRUE(s->delivery.queues().known(3));
        EXPECT_EQ(scan(), -1);
        const uint64_t listed = queueFolderListings();
        if (std::string(c.how) == "written in place") {
            std::ofstream(joinPath(msgDir(3), "4z.msh")) << "x";
        } else {
            writeAsOther(msgDir(3), "4z.msh");
        }
        EXPECT_EQ(scan(), beta);  // no 10 s wait after the empty look
        EXPECT_EQ(queueFolderListings(), listed + c.listings);
        EXPECT_EQ(s->delivery.queues().queuedFiles(), 1u);
        ::unlink(joinPath(msgDir(3), "4z.msh").c_str());
        EXPECT_EQ(scan(), -1);
        EXPECT_EQ(s->delivery.queues().queuedFiles(), 0u);
    }
}

// A receipt the service queues, the file it takes into "now" and the file a link gives back are
// all seen by the next pick, and no pick lists the folder.
TEST_F(QueueIndexTest, TheServicesOwnQueueingIsSeenByTheNextPick) {
    forceDirs(msgDir(3));
    startIndex();
    const uint64_t listed = queueFolderListings();
    o_TrobLocal& peer = *s->site.list.at(beta);
    EXPECT_FALSE(s->delivery.hasSendableFile(peer));

    o_msh m;
    m.setName("входящее");
    m.sourObj = "Beta";
    m.destObj = "ALPHA";
    m.tmSend = nowDateTime();
    forceDirs(inpDir());
    std::string err;
    ASSERT_TRUE(writeMessageFile(m, joinPath(inpDir(), "44in.msh"), {}, err)) << err;
    s->delivery.dispatchReceived(joinPath(inpDir(), "44in.msh"), msgDir(3), {}, {}, true, "Beta");
    std::string file;
    ASSERT_TRUE(s->delivery.nextFileFor(peer, nullptr, file));
    const std::string receipt = fileNameOf(file);
    EXPECT_NE(receipt.find("kw44in.msh"), std::string::npos) << receipt;

    TestChannel link(s->site.ctx, std::make_shared<FakeDevice>(sandbox.path()), chTCP);
    link.identifiedAndIdle();
    link.peerName = "Beta";
    link.peerIndex = beta;
    ASSERT_TRUE(s->delivery.sendNext(link));
    EXPECT_FALSE(s->delivery.nextFileFor(peer, nullptr, file));  // it is in "now"
    link.endConnect("конец");                                   // and comes back
    ASSERT_TRUE(s->delivery.nextFileFor(peer, nullptr, file));
    EXPECT_EQ(fileNameOf(file), receipt);
    EXPECT_EQ(queueFolderListings(), listed);
}

// Whatever the notices fail to say, the file is found: by a listing at once when notices were
// lost, under the 10 s look when the folder cannot be watched, and a file the index names but
// another program took is passed over for the next one.
TEST_F(QueueIndexTest, WhereNoticesFailTheQueueIsListedAndNothingIsMissed) {
    struct Case {
        const char* what;
        int refuse;     // errno of every watch of a queue folder
        bool lose;      // the notices of the write are lost (overflow)
        int waitMs;     // before the file is found
    };
    for (const Case c : {Case{"notices lost", 0, true, 0}, Case{"watch limit", ENOSPC, false, 11000},
                         Case{"watch refused", EACCES, false, 11000}}) {
        SCOPED_TRACE(c.what);
        auto watch = std::make_unique<FaultyWatch>();
        FaultyWatch& w = *watch;
        w.refuse = c.refuse;
        forceDirs(msgDir(3));
        freshSite();
        startIndex(std::move(watch));
        std::string file;
        bool direct = false;
        EXPECT_EQ(s->delivery.queueScan(chTCP, 1, file, direct), -1);
        writeAsOther(msgDir(3), "4z.msh");
        w.lose = c.lose;
        const uint64_t listed = queueFolderListings();
        if (c.waitMs > 0) {
            EXPECT_EQ(s->delivery.queueScan(chTCP, 1, file, direct), -1);
        }
        clock.advanceMs(c.waitMs);
        EXPECT_EQ(s->delivery.queueScan(chTCP, 1, file, direct), beta);
        EXPECT_GT(queueFolderListings(), listed);
        ::unlink(file.c_str());
    }
    // The index names two files; another program takes the first before the pick.
    auto watch = std::make_unique<FaultyWatch>();
    FaultyWatch& w = *watch;
    freshSite();
    writeAsOther(msgDir(3), "1a.msh");
    writeAsOther(msgDir(3), "2b.msh");
    startIndex(std::move(watch));
    w.deaf = true;
    ::unlink(joinPath(msgDir(3), "1a.msh").c_str());
    std::string file;
    ASSERT_TRUE(s->delivery.nextFileFor(*s->site.list.at(beta), nullptr, file));
    EXPECT_EQ(fileNameOf(file), "2b.msh");
}

// The cost of an idle service must not grow with its objects: scans and the expiry sweep look at
// their queues in memory. Objects added to the running service are indexed, removed ones
// forgotten.
TEST_F(QueueIndexTest, AnIdleServiceWithManyObjectsListsNoFolder) {
    for (int id = 10; id < 110; ++id) s->site.addObject("Site" + std::to_string(id), id, "127.0.0.1:1");
    s->site.loadList();
    beta = s->site.list.indexOfNameCI("Beta");
    startIndex();
    EXPECT_EQ(s->delivery.queues().size(), 102u);
    EXPECT_EQ(s->delivery.queues().knownCount(), 102u);
    const uint64_t listed = queueFolderListings();
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(scan(), -1);
        clock.advanceMs(11000);
    }
    s->delivery.expireScan();
    EXPECT_EQ(queueFolderListings(), listed);

    // The in-place reload: one object gone, one new.
    s->site.addObject("Late", 300, "127.0.0.1:1");
    s->site.loadList();
    forceDirs(msgDir(300));
    s->site.list.deleteAt(s->site.list.indexOfNameCI("Site10"));
    s->delivery.indexQueues(set);
    EXPECT_EQ(s->delivery.queues().size(), 102u);
    EXPECT_TRUE(s->delivery.queues().known(300));
    EXPECT_FALSE(s->delivery.queues().known(10));
    const uint64_t reloaded = queueFolderListings();
    writeAsOther(msgDir(300), "4z.msh");
    EXPECT_EQ(scan(), s->site.list.indexOfID(300));
    EXPECT_EQ(queueFolderListings(), reloaded);
}
