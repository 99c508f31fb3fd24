// The delivery rules on one site's folders, without a link: which queued file goes first and
// which may cause a call, receipts and their names for what arrives, repeats, expiry, the
// recovery sweep, the repeat check, the call request list, the queue look under a stepped wall
// clock and the files a link gives back when it ends.
#include <algorithm>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "common/data_tree.h"
#include "common/event_journal.h"
#include "common/file_helpers.h"
#include "delivery_sites.h"
#include "fake_link.h"
#include "model/channel_status.h"
#include "link/file_channel.h"
#include "model/messages.h"
#include "service/queue_files.h"

namespace {

class DeliveryRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        s.site.addObject("Beta", 3, "127.0.0.1:1");
        s.site.addObject("Gamma", 5);
        ASSERT_TRUE(s.site.start());
        s.site.use();
    }
    // A file in dir with the given age in seconds (older files have smaller stamps).
    static void touch(const std::string& dir, const std::string& name, int ageSeconds) {
        forceDirs(dir);
        writeWholeFile(joinPath(dir, name), "x");
        const std::string path = joinPath(dir, name);
        struct utimbuf t {};
        t.actime = t.modtime = 1700000000 - ageSeconds;
        utime(path.c_str(), &t);
    }
    // A message file from `from` to `to` written where a received file would lie.
    std::string received(const std::string& name, const std::string& from, const std::string& to, int urgency = 4) {
        o_msh m;
        m.setName("Сообщение " + name);
        m.sourObj = from;
        m.destObj = to;
        m.urgency = static_cast<uint8_t>(urgency);
        m.tmSend = nowDateTime();
        m.regNo = 77;
        const std::string path = joinPath(inpDir(), name);
        forceDirs(inpDir());
        std::string err;
        EXPECT_TRUE(writeMessageFile(m, path, {}, err)) << err;
        return path;
    }
    std::vector<o_msh> messagesIn(const std::string& dir) {
        std::vector<o_msh> out;
        for (const auto& n : s.files(dir)) {
            o_msh m;
            std::string err;
            if (m.load(joinPath(dir, n), err)) out.push_back(m);
        }
        return out;
    }
    int32_t today(int counter) {
        s.delivery.saveTraffic(true);
        o_trafficDay t;
        std::string err;
        t.loadTraffic(err);
        DateTimeParts p;
        decodeDateTime(nowDateTime(), p);
        return t.count(p.year, p.month, p.day, counter);
    }

    TestClock clock;
    SiteSandbox sandbox{{.logLevel = 12, .programDir = "bin", .mainLog = "test.log"}};
    pl_pollSet set;
    DeliverySite s{sandbox.path(), "ALPHA", 1, set};
};

}  // namespace

TEST_F(DeliveryRulesTest, FileChoiceOrdersByKeyThenAgeAndSkipsWhatMayNotGo) {
    struct Case {
        std::vector<std::pair<std::string, int>> files;  // name, age
        std::string best, calling;
    };
    const Case cases[] = {
        {{{"2a.msh", 100}, {"1b.msh", 1}}, "1b.msh", "1b.msh"},              // urgency first, whatever the age
        {{{"1a.msh", 1}, {"15.msh", 5}}, "15.msh", "15.msh"},                // two characters: "15" < "1a"
        {{{"15.msh", 1}, {"1a.msh", 5}}, "15.msh", "1a.msh"},                // calling: first character, then age
        {{{"1x.hold", 9}, {"3y.msh", 1}}, "3y.msh", "3y.msh"},               // ".hold" never goes
        {{{"1x.WAIT", 9}, {"3y.msh", 1}}, "1x.WAIT", "3y.msh"},              // ".wait" goes, never calls
        {{{"1x.wait", 9}}, "1x.wait", ""},                                    // only ".wait": no call
        {{{"-hold", 9}, {"3y.msh", 1}}, "-hold", "3y.msh"},                  // the marker comes first
        {{{".~2a.msh.1-1.tmp", 9}, {"3y.msh", 1}}, "3y.msh", "3y.msh"},     // unfinished writes are skipped
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string dir = sandbox.path() + "/q" + std::to_string(n++);
        for (const auto& [name, age] : c.files) touch(dir, name, age);
        forceDirs(dir + "/now");
        EXPECT_EQ(fileNameOf(bestQueueFile(dir)), c.best) << dir;
        EXPECT_EQ(fileNameOf(bestCallingFile(dir)), c.calling) << dir;
    }
}

TEST_F(DeliveryRulesTest, ReceiptNamesCarryTheUrgencyDigit) {
    EXPECT_EQ(receiptFileName(2, "-d44abc.msh"), "22kw44abc.msh");
    EXPECT_EQ(receiptFileName(0, "44abc.msh"), "92kw44abc.msh");
    EXPECT_EQ(receiptFileName(9, "44abc.msh"), "92kw44abc.msh");
    EXPECT_EQ(expiryReceiptFileName(4, "44abc.msh"), "5kw44abc.msh");
    EXPECT_EQ(expiryReceiptFileName(8, "44abc.msh"), "9kw44abc.msh");
}

TEST_F(DeliveryRulesTest, AReceivedMessageIsFiledAndAnsweredByWhereItGoes) {
    const std::string beta = msgDir(3), gamma = msgDir(5), own = s.ownFolder();
    // For this site: filed in the own folder, a delivered receipt into the peer's queue, the
    // counter and the urgent new-message event.
    s.delivery.dispatchReceived(received("44own.msh", "Beta", "ALPHA", 2), beta, {}, "получен файл", true, "Beta");
    EXPECT_EQ(s.files(own), std::vector<std::string>{"44own.msh"});
    auto receipts = messagesIn(beta);
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].descr, ".-kwit");
    EXPECT_EQ(s.files(beta), std::vector<std::string>{"22kw44own.msh"});
    EXPECT_EQ(today(trafficCounter::received), 1);
    EXPECT_TRUE(checkNewMessage(true));

    // For a third object: into its queue, a ".-kwithr" to the peer.
    s.delivery.dispatchReceived(received("44third.wait", "Beta", "Gamma"), beta, {}, "получен файл", true, "Beta");
    EXPECT_EQ(s.files(gamma), std::vector<std::string>{"44third.msh"});  // ".wait" arrives as ".msh"
    EXPECT_EQ(messagesIn(beta).back().descr, ".-kwithr");
    EXPECT_EQ(today(trafficCounter::transitPassed), 1);

    // A repeat: deleted, no counter, no event, no second record of the incoming messages, still
    // answered.
    const int64_t journalled = fileSize(journalFile(journalKind::received, nowDateTime()));
    EXPECT_GT(journalled, 0);
    s.delivery.dispatchReceived(received("-d44own.msh", "Beta", "ALPHA"), beta, {}, "повтор, файл", true, "Beta");
    EXPECT_EQ(s.files(own), std::vector<std::string>{"44own.msh"});
    EXPECT_EQ(today(trafficCounter::received), 1);
    EXPECT_FALSE(checkNewMessage(false));
    EXPECT_EQ(messagesIn(beta).size(), 3u);
    EXPECT_EQ(fileSize(journalFile(journalKind::received, nowDateTime())), journalled);

    // A transit annotation naming nobody known does not lose a message whose addressee is known.
    s.delivery.dispatchReceived(received("44ann.msh", "Beta", "ALPHA"), beta, "Nobody", "транзитный файл", false,
                                "Beta");
    EXPECT_EQ(s.files(own), (std::vector<std::string>{"44ann.msh", "44own.msh"}));
    EXPECT_EQ(messagesIn(beta).size(), 4u);

    // A receipt for this site (answering a message it sent) is filed without an answer.
    o_msh sent;
    sent.setName("ушло");
    sent.sourObj = "ALPHA";
    sent.destObj = "Beta";
    std::string err;
    forceDirs(sentDir());
    ASSERT_TRUE(writeMessageFile(sent, joinPath(sentDir(), "44sent.msh"), {}, err)) << err;
    auto receipt = makeReceipt(sent, 4, {}, "Beta");
    ASSERT_TRUE(writeMessageFile(*receipt, joinPath(inpDir(), "42kwx.msh"), {}, err)) << err;
    s.delivery.dispatchReceived(joinPath(inpDir(), "42kwx.msh"), beta, {}, {}, true, "Beta");
    EXPECT_EQ(messagesIn(beta).size(), 4u);
    EXPECT_TRUE(fileExists(joinPath(own, "42kwx.msh")));

    // Service files and files that are no message are deleted.
    writeWholeFile(joinPath(inpDir(), "-x"), "?");
    s.delivery.dispatchReceived(joinPath(inpDir(), "-x"), beta, {}, {}, true, "Beta");
    EXPECT_TRUE(s.files(inpDir()).empty());
}

TEST_F(DeliveryRulesTest, ExpiredMessagesAreAnsweredOrParked) {
    const std::string beta = msgDir(3), gamma = msgDir(5);
    auto queued = [&](const std::string& name, const std::string& from, double deadline) {
        o_msh m;
        m.setName(name);
        m.sourObj = from;
        m.destObj = "Beta";
        m.urgency = 4;
        m.tmSend = nowDateTime() - 1;
        m.tmLast = deadline;
        forceDirs(beta);
        std::string err;
        EXPECT_TRUE(writeMessageFile(m, joinPath(beta, name), {}, err)) << err;
    };
    queued("44foreign.msh", "Gamma", nowDateTime() - 0.01);  // someone else's, expired
    queued("44own.msh", "ALPHA", nowDateTime() - 0.01);      // ours, expired
    queued("44live.msh", "ALPHA", nowDateTime() + 1);        // not yet
    queued("44none.msh", "ALPHA", 0);                        // no deadline
    s.delivery.expireScan();
    EXPECT_EQ(s.files(beta), (std::vector<std::string>{"44live.msh", "44none.msh"}));
    EXPECT_EQ(s.files(errDir()), std::vector<std::string>{"44own.msh"});
    auto answers = messagesIn(gamma);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].descr, ".-kwitET");
    EXPECT_EQ(s.files(gamma), std::vector<std::string>{"5kw44foreign.msh"});
}

TEST_F(DeliveryRulesTest, TheRecoverySweepFilesWhatWasLeftInTheInputFolderOnlyByItsRecordedPeer) {
    std::string err;
    for (const char* name : {"44a.msh", "44b.msh"})
        ASSERT_TRUE(writeDeliveredBy(received(name, "Beta", name[2] == 'a' ? "ALPHA" : "Gamma"), {"Beta", false}, err));
    // No identified peer delivered these: a file of an unidentified connection, and a forged
    // record's leftover whose file is gone.
    received("44c.msh", "Beta", "ALPHA");
    ASSERT_TRUE(writeDeliveredBy(joinPath(inpDir(), "gone.msh"), {"Beta", false}, err));
    writeWholeFile(joinPath(inpDir(), "x.kbh"), "head");
    s.delivery.recoverInput();
    EXPECT_TRUE(s.files(inpDir()).empty());
    EXPECT_TRUE(s.files(joinPath(inpDir(), ".peer")).empty());
    EXPECT_EQ(s.files(s.ownFolder()), std::vector<std::string>{"44a.msh"});
    EXPECT_EQ(s.files(msgDir(5)), std::vector<std::string>{"44b.msh"});
    EXPECT_EQ(s.files(inpErrDir()), std::vector<std::string>{"44c.msh"});
    // The recorded peer gets both receipts.
    EXPECT_EQ(s.files(msgDir(3)), (std::vector<std::string>{"42kw44a.msh", "42kw44b.msh"}));
    EXPECT_NE(sandbox.logText().find("Просмотр не обработанных сообщений: 3"), std::string::npos);
    EXPECT_NE(sandbox.logText().find("Файл 44c.msh принят без опознания удаленного объекта"), std::string::npos);
}

TEST_F(DeliveryRulesTest, TheInputErrorFolderKeepsWithinItsBoundOldestFirst) {
    const std::string dir = inpErrDir();
    for (auto [name, age] : {std::pair<const char*, int>{"old", 300}, {"mid", 200}, {"new", 100}}) {
        forceDirs(dir);
        ASSERT_TRUE(writeWholeFile(joinPath(dir, name), std::string(400, 'x')));
        struct utimbuf t {};
        t.actime = t.modtime = 1700000000 - age;
        utime(joinPath(dir, name).c_str(), &t);
    }
    EXPECT_EQ(keepFolderWithin(dir, 1200), 0);
    // A file put aside (nobody identified delivered it) makes the folder too large.
    s.site.ctx.settings.errorFolderBytes = 1200;
    const std::string stray = received("44stray.msh", "Beta", "ALPHA");
    s.delivery.dispatchReceived(stray, {}, {}, {}, true, {});
    const int64_t strayBytes = fileSize(joinPath(dir, "44stray.msh"));
    ASSERT_GT(strayBytes, 0);
    ASSERT_LE(strayBytes, 1200);
    // The oldest go until the rest fits: "old" at least.
    std::vector<std::string> left = {"old", "mid", "new"};
    for (int64_t total = 1200 + strayBytes; total > 1200; total -= 400) left.erase(left.begin());
    left.insert(left.begin(), "44stray.msh");
    EXPECT_EQ(s.files(dir), left);
    EXPECT_NE(sandbox.logText().find("папка " + dir + " больше 1200 байт: удалено старых файлов"), std::string::npos);
}

TEST_F(DeliveryRulesTest, ASenderIsFiledOnlyWhenThePeerCarriesItAndAReceiptOnlyFromTheAddresseeOrATransitNode) {
    auto object = [&](const std::string& name, int32_t id, const std::string& via, bool transit) {
        auto o = std::make_unique<o_TrobLocal>();
        o->setName(name);
        o->ID = id;
        o->transObj = via;
        o->useForTransit = transit;
        s.site.list.addAsIs(std::move(o));
    };
    object("Delta", 7, "Gamma", false);  // routed through Gamma
    object("Hub", 9, {}, true);          // a transit node by its object
    o_msh sent;
    ASSERT_FALSE(sentToBeta(sent).empty());
    std::string err;
    const std::string own = s.ownFolder(), aside = inpErrDir();
    const struct {
        const char* file;
        const char* peer;
        bool cardTransit;
        const char* from;  // sender, or the maker of a receipt
        const char* to;    // nullptr: a receipt of this level for our message to Beta
        int level;
        std::string landsIn;
    } cases[] = {
        {"44m1.msh", "Gamma", false, "Beta", "ALPHA", 0, aside},
        {"44m2.msh", "Gamma", true, "Beta", "ALPHA", 0, own},  // its card says transit node
        {"44m3.msh", "Hub", false, "Beta", "ALPHA", 0, own},
        {"44m4.msh", "Gamma", false, "Delta", "ALPHA", 0, own},
        {"44m5.msh", "Gamma", false, "Gamma", "ALPHA", 0, own},
        {"44m6.msh", "Gamma", false, "Beta", "Delta", 0, aside},  // not relayed either
        {"42r1.msh", "Gamma", false, "Gamma", nullptr, 4, aside},  // delivered, says who is no addressee
        {"42r2.msh", "Gamma", false, "Beta", nullptr, 4, aside},   // nor may Gamma speak for Beta
        {"42r3.msh", "Beta", false, "Beta", nullptr, 4, own},
        {"42r4.msh", "Hub", false, "Hub", nullptr, 4, own},
        {"42r5.msh", "Gamma", false, "Gamma", nullptr, 1, own},  // its own account: unknown there
    };
    for (const auto& c : cases) {
        std::string path = joinPath(inpDir(), c.file);
        if (c.to) {
            received(c.file, c.from, c.to);
        } else {
            auto r = makeReceipt(sent, c.level, {}, c.from);
            ASSERT_TRUE(writeMessageFile(*r, path, {}, err)) << err;
        }
        o_TrobLocal* peer = s.site.list.at(s.site.list.indexOfNameCI(c.peer));
        s.delivery.dispatchReceived(path, msgDir(peer->ID), {}, "получен файл", true, c.peer, c.cardTransit);
        EXPECT_TRUE(fileExists(joinPath(c.landsIn, c.file))) << c.file;
        EXPECT_FALSE(fileExists(path)) << c.file;
    }
    EXPECT_TRUE(s.files(msgDir(7)).empty());
    EXPECT_NE(sandbox.logText().find("Сообщение от объекта Gamma с отправителем Beta не принято"), std::string::npos);
    EXPECT_NE(sandbox.logText().find("Квитанция объекта Gamma (от объекта Gamma) не принята"), std::string::npos);
}

TEST_F(DeliveryRulesTest, TheRepeatCheckComparesTheFileAlreadyFiled) {
    // A message as the engine sees its first part: the object file's head, then the record.
    o_msh m;
    m.setName("r");
    m.sourObj = "Beta";
    m.destObj = "ALPHA";
    const std::string sample = joinPath(sandbox.path(), "sample.msh");
    std::string err, bytes;
    ASSERT_TRUE(writeMessageFile(m, sample, {}, err)) << err;
    readWholeFile(sample, bytes);
    const auto* part = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t size = static_cast<int32_t>(bytes.size());
    std::string dest;

    EXPECT_EQ(s.delivery.repeatCheck("44r.msh", size, part, dest, size), repeatResult::notHere);
    EXPECT_EQ(dest, joinPath(s.ownFolder(), "44r.msh"));
    forceDirs(s.ownFolder());
    copyFile(sample, joinPath(s.ownFolder(), "44r.msh"));
    EXPECT_EQ(s.delivery.repeatCheck("44r.msh", size, part, dest, size), repeatResult::alreadyHere);
    EXPECT_EQ(s.delivery.repeatCheck("44r.wait", size, part, dest, size), repeatResult::alreadyHere);
    EXPECT_EQ(s.delivery.repeatCheck("44r.msh", size, part, dest, size + 1), repeatResult::notHere);
    std::string changed = bytes;
    changed[size - 1] ^= 1;
    EXPECT_EQ(s.delivery.repeatCheck("44r.msh", size, reinterpret_cast<const uint8_t*>(changed.data()), dest, size),
              (size % 4 == 0) ? repeatResult::notHere : repeatResult::alreadyHere);
    EXPECT_EQ(s.delivery.repeatCheck("44r.msh", 0, part, dest, size), repeatResult::cannotTell);
    EXPECT_EQ(s.delivery.repeatCheck("-", size, part, dest, size), repeatResult::serviceFile);
    EXPECT_EQ(s.delivery.repeatCheck("44r.msh", 20, part, dest, size), repeatResult::cannotTell);  // no record yet
    m.destObj = "Nowhere";
    ASSERT_TRUE(writeMessageFile(m, sample, {}, err)) << err;
    readWholeFile(sample, bytes);
    EXPECT_EQ(s.delivery.repeatCheck("44r.msh", int32_t(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data()),
                                     dest, int32_t(bytes.size())),
              repeatResult::unknownAddressee);
}

TEST_F(DeliveryRulesTest, CallRequestsAreRefusedRetriedAndFailedAsTheListSays) {
    o_trobPipeWait& r = s.delivery.requests();
    std::string err;
    EXPECT_FALSE(r.addRequest("client1", "Nowhere", err));
    EXPECT_EQ(err, "не найден узел с названием \"Nowhere\"");
    ASSERT_TRUE(r.addRequest("client1", "Beta", err));
    ASSERT_TRUE(r.addRequest("client2", "Gamma", err));
    ASSERT_TRUE(r.addRequest("client3", "Beta", err));  // moves Beta to the front
    EXPECT_EQ(r.entries()[0].target, "Beta");
    EXPECT_EQ(r.entries()[0].clients.size(), 2u);

    const int beta = s.site.list.indexOfNameCI("Beta");
    for (int i = 1; i <= o_trobPipeWait::kMaxAttempts; ++i) EXPECT_EQ(r.nextRequest(1, true), beta) << i;
    EXPECT_EQ(r.nextRequest(1, true), beta);  // the eleventh attempt marks it failed
    EXPECT_TRUE(r.entries()[0].failed);
    EXPECT_EQ(r.nextRequest(1, true), s.site.list.indexOfNameCI("Gamma"));
    EXPECT_FALSE(r.addRequest("client4", "Beta", err));
    EXPECT_EQ(err, "не удается установить соединение с \"Beta\"");
    clock.advanceMs(301 * 1000);
    EXPECT_TRUE(r.addRequest("client4", "Beta", err)) << err;
    // The new request is served: it starts afresh, ahead of Gamma.
    EXPECT_FALSE(r.entries()[0].failed);
    EXPECT_EQ(r.nextRequest(1, true), beta);

    r.requestDone("Gamma");
    EXPECT_EQ(r.count(), 1);
    r.dropClient("client1", "Beta");
    r.dropClient("client3", "Beta");
    r.dropClient("client4", "Beta");
    EXPECT_EQ(r.count(), 0);
}

TEST_F(DeliveryRulesTest, ACallIsMadeForCallableFilesOnly) {
    std::string file;
    bool direct = false;
    touch(msgDir(3), "1x.wait", 5);
    touch(msgDir(3), "2y.hold", 5);
    EXPECT_EQ(s.delivery.queueScan(chTCP, 1, file, direct), -1);
    clock.advanceMs(11000);  // the empty queue is looked at again after 10 s
    touch(msgDir(3), "4z.msh", 1);
    EXPECT_EQ(s.delivery.queueScan(chTCP, 1, file, direct), s.site.list.indexOfNameCI("Beta"));
    EXPECT_EQ(fileNameOf(file), "4z.msh");
    EXPECT_TRUE(direct);
    // Gamma has no address: its files never make a TCP call.
    touch(msgDir(5), "1a.msh", 1);
    EXPECT_EQ(s.delivery.queueScan(chTCP, 1, file, direct), s.site.list.indexOfNameCI("Beta"));
}

TEST_F(DeliveryRulesTest, AnEmptyQueueIsLookedAtAgainAfterTenSecondsWhateverTheWallClockDoes) {
    std::string file;
    bool direct = false;
    const int beta = s.site.list.indexOfNameCI("Beta");
    for (const double step : {-3600.0, 3600.0}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(s.delivery.queueScan(chTCP, 1, file, direct), -1);
        clock.stepWall(step);
        touch(msgDir(3), "4z.msh", 1);
        clock.advanceMs(9000);
        EXPECT_EQ(s.delivery.queueScan(chTCP, 1, file, direct), -1);  // not looked at yet
        clock.advanceMs(2000);
        EXPECT_EQ(s.delivery.queueScan(chTCP, 1, file, direct), beta);
        ::unlink(file.c_str());
    }
}

// Two links to one object: when one ends, only its own files go back to the queue; the file the
// other link is sending stays in "now".
TEST_F(DeliveryRulesTest, ALinkThatEndsReturnsOnlyItsOwnFiles) {
    const int beta = s.site.list.indexOfNameCI("Beta");
    ASSERT_FALSE(s.queue("Beta", "первое").empty());
    ASSERT_FALSE(s.queue("Beta", "второе").empty());
    const std::string now = s.nowFolder("Beta");
    std::vector<std::unique_ptr<TestChannel>> links;
    std::vector<std::string> taken;  // the file each link took, in link order
    for (int i = 0; i < 2; ++i) {
        links.push_back(std::make_unique<TestChannel>(s.site.ctx, std::make_shared<FakeDevice>(sandbox.path()), chTCP));
        links.back()->identifiedAndIdle();
        links.back()->peerName = "Beta";
        links.back()->peerIndex = beta;
        ASSERT_TRUE(s.delivery.sendNext(*links.back()));
        for (const std::string& f : s.files(now))
            if (std::find(taken.begin(), taken.end(), f) == taken.end()) taken.push_back(f);
    }
    ASSERT_EQ(taken.size(), 2u);
    links[0]->endConnect("конец");
    EXPECT_EQ(s.files(now), std::vector<std::string>{taken[1]});
    EXPECT_EQ(s.files(msgDir(3)), std::vector<std::string>{taken[0]});
    links[1]->endConnect("конец");
    EXPECT_TRUE(s.files(now).empty());
    EXPECT_EQ(s.files(msgDir(3)).size(), 2u);
}

TEST_F(DeliveryRulesTest, AConfirmedMessageGoesToTheSentFolderOnceAndATransitOneIsDropped) {
    o_mdmAny& channel = *s.site.client();
    auto inNow = [&](const std::string& name, const std::string& from) {
        o_msh m;
        m.setName(name);
        m.sourObj = from;
        m.destObj = "Beta";
        const std::string path = joinPath(msgNowDir(3), name);
        forceDirs(msgNowDir(3));
        std::string err;
        EXPECT_TRUE(writeMessageFile(m, path, {}, err)) << err;
        return path;
    };
    // The "now" copy may carry a suffix; the sent folder gets the queue name (the key).
    s.delivery.fileSent(channel, "44a.msh", inNow("44a-000000.msh", "ALPHA"));
    EXPECT_EQ(s.files(sentDir()), std::vector<std::string>{"44a.msh"});
    // Sent again (after a stop before its confirmation was noted): the copy is dropped.
    s.delivery.fileSent(channel, "44a.msh", inNow("44a.msh", "ALPHA"));
    EXPECT_EQ(s.files(sentDir()), std::vector<std::string>{"44a.msh"});
    EXPECT_NE(sandbox.logText().find("удален отправлявшийся повторный файл 44a.msh"), std::string::npos);
    // Someone else's message passed on: deleted, counted as transit.
    s.delivery.fileSent(channel, "44t.msh", inNow("44t.msh", "Gamma"));
    EXPECT_TRUE(s.files(msgNowDir(3)).empty());
    EXPECT_EQ(today(trafficCounter::ownSent), 1);
    EXPECT_EQ(today(trafficCounter::transitSent), 1);
}

// A receipt that comes again for the same message and state (its sender answered a repeat, or
// filed after a crash) is dropped, whether the first copy is still in the own folder or was
// accounted already; a receipt of another state for the same message is kept.
TEST_F(DeliveryRulesTest, ARepeatedReceiptForTheSameMessageAndStateIsDropped) {
    o_msh sent;
    sent.setName("Отправленное");
    sent.sourObj = "ALPHA";
    sent.destObj = "Beta";
    sent.regNo = 12;
    sent.tmSend = nowDateTime() - 0.5;
    // Receipts are believed only for a message this site sent to their maker.
    std::string err;
    forceDirs(sentDir());
    ASSERT_TRUE(writeMessageFile(sent, joinPath(sentDir(), "44sent.msh"), {}, err)) << err;
    struct Case {
        const char* firstIn;  // "own" or "accounted"
        int secondKind;
        size_t ownCopies;  // receipts in the own folder afterwards
    };
    for (const Case c : {Case{"own", receiptKind::delivered, 1}, Case{"accounted", receiptKind::delivered, 0},
                         Case{"own", receiptKind::passedOn, 2}}) {
        SCOPED_TRACE(std::string(c.firstIn) + " " + std::to_string(c.secondKind));
        for (const std::string& dir : {s.ownFolder(), kwitDir()}) deleteTree(dir);
        auto first = makeReceipt(sent, receiptKind::delivered, {}, "Beta");
        auto second = makeReceipt(sent, c.secondKind, {}, "Beta");
        ASSERT_TRUE(first && second);
        const std::string name = "42kw44sent.msh";
        forceDirs(inpDir());
        ASSERT_TRUE(first->save(joinPath(inpDir(), name), "mshkwit"));
        s.delivery.dispatchReceived(joinPath(inpDir(), name), msgDir(3), {}, {}, true, "Beta");
        if (std::string(c.firstIn) == "accounted") {
            forceDirs(kwitDir());
            ASSERT_EQ(::rename(joinPath(s.ownFolder(), name).c_str(), joinPath(kwitDir(), name).c_str()), 0);
        }
        ASSERT_TRUE(second->save(joinPath(inpDir(), name), "mshkwit"));
        s.delivery.dispatchReceived(joinPath(inpDir(), name), msgDir(3), {}, {}, true, "Beta");
        EXPECT_TRUE(s.files(inpDir()).empty());
        EXPECT_EQ(s.files(s.ownFolder()).size(), c.ownCopies);
    }
}

// A link that went while the peer still had work is called again at the next look at the
// queues, not 30 s after the call began; a link that ended with nothing queued keeps the wait.
TEST_F(DeliveryRulesTest, ALinkThatWentWithWorkQueuedIsLookedAtAgainAtOnce) {
    o_mdmAny& channel = *s.site.client();
    const int beta = s.site.list.indexOfNameCI("Beta");
    o_TrobLocal& peer = *s.site.list.at(beta);
    const TDateTime later = nowDateTime() + 30.0 / 86400;
    struct Case {
        bool queued;
        bool lookedAtOnce;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.queued);
        if (c.queued) {
            ASSERT_FALSE(s.queue("Beta", "в очереди").empty());
        }
        channel.peerIndex = beta;
        peer.nextQueueLook = later;
        s.delivery.hungUp(channel, {}, {});
        EXPECT_EQ(peer.nextQueueLook == 0, c.lookedAtOnce);
    }
}
