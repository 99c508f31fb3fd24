// Message delivery between sites over TCP on 127.0.0.1 with the real delivery logic: messages
// both ways with their receipts, transit through a third site, unknown addressees; and the
// delivery rules on one site's folders: file choice, receipts, repeats, expiry, recovery, the
// call request list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "delivery_sites.h"
#include "model/channel_status.h"
#include "common/event_journal.h"
#include "model/messages.h"
#include "model/receipt_accounting.h"
#include "service/queue_files.h"

namespace {

class DeliveryTest : public ::testing::Test {
protected:
    bool run(const std::vector<DeliverySite*>& sites, const std::function<bool()>& done, int passes = 6000) {
        std::vector<LinkSite*> links;
        for (auto* s : sites) links.push_back(&s->site);
        return runSites(clock, set, links, done, passes);
    }
    static std::string port(const DeliverySite& s) { return std::to_string(s.site.module.serverPort()); }
    bool logHas(const std::string& text) const { return sandbox.logText().find(text) != std::string::npos; }
    std::string attachment(const std::string& name, size_t size) {
        std::string path = sandbox.path() + "/" + name;
        std::ofstream f(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i) f.put(static_cast<char>((i * 7 + i / 251) & 0xFF));
        return path;
    }
    // The loaded message files of a folder.
    std::vector<o_msh> messages(const DeliverySite& s, const std::string& dir) {
        std::vector<o_msh> out;
        for (const auto& n : s.files(dir)) {
            o_msh m;
            std::string err;
            s.site.use();
            if (m.load(joinPath(dir, n), err)) out.push_back(m);
        }
        return out;
    }
    static int countReceipts(const std::vector<o_msh>& list, std::string_view descr) {
        int n = 0;
        for (const auto& m : list) n += m.descr == descr;
        return n;
    }
    static int countPlain(const std::vector<o_msh>& list) {
        int n = 0;
        for (const auto& m : list) n += !m.isReceipt();
        return n;
    }

    TestClock clock;
    SiteSandbox sandbox{{.logLevel = 12, .programDir = "bin", .mainLog = "test.log"}};
    pl_pollSet set;
};

}  // namespace

TEST_F(DeliveryTest, MessagesCrossInOneConnectionAndBothSendersGetTheirReceipts) {
    DeliverySite b(sandbox.path(), "BETA", 2, set);
    b.site.addObject("Alpha", 4);  // known to B, but without an address: B never calls
    ASSERT_TRUE(b.site.start());
    DeliverySite a(sandbox.path(), "ALPHA", 1, set);
    a.site.addObject("Beta", 3, b.site.address());
    ASSERT_TRUE(a.site.start());

    const std::string data = attachment("report.bin", 300000);
    ASSERT_FALSE(a.queue("Beta", "Отчет", data).empty());
    ASSERT_FALSE(b.queue("Alpha", "Ответ").empty());
    a.site.use();
    const std::string aOwn = a.ownFolder(), aSent = sentDir();
    b.site.use();
    const std::string bOwn = b.ownFolder(), bSent = sentDir();

    // A calls B by itself (its queue holds a callable file); both messages and both delivered
    // receipts travel in that one connection.
    ASSERT_TRUE(run({&a, &b}, [&] {
        return messages(b, bOwn).size() == 2 && messages(a, aOwn).size() == 2 && b.files(bSent).size() == 1 &&
               a.files(aSent).size() == 1 && a.files(a.nowFolder("Beta")).empty() &&
               b.files(b.nowFolder("Alpha")).empty();
    })) << sandbox.logText();

    auto atB = messages(b, bOwn);
    EXPECT_EQ(countPlain(atB), 1);
    EXPECT_EQ(countReceipts(atB, ".-kwit"), 1);
    auto atA = messages(a, aOwn);
    EXPECT_EQ(countPlain(atA), 1);
    EXPECT_EQ(countReceipts(atA, ".-kwit"), 1);

    // The attachment arrived byte for byte.
    for (auto& m : atB) {
        if (m.isReceipt()) continue;
        EXPECT_EQ(m.name, "Отчет");
        std::string out = sandbox.path() + "/out.bin", err;
        b.site.use();
        ASSERT_TRUE(extractAttachment(m, out, {}, err)) << err;
        std::string got, want;
        readWholeFile(out, got);
        readWholeFile(data, want);
        EXPECT_EQ(got, want);
    }
    // Queues and "now" folders are empty; the sent copies carry their message.
    a.site.use();
    EXPECT_TRUE(a.files(msgDir(3)).empty());
    EXPECT_EQ(a.files(msgNowDir(3)), std::vector<std::string>{});
    b.site.use();
    EXPECT_TRUE(b.files(msgDir(4)).empty());
    // Counters: each site sent one own message and received one.
    o_trafficDay traffic;
    std::string err;
    a.site.use();
    a.delivery.saveTraffic(true);
    ASSERT_TRUE(traffic.loadTraffic(err)) << err;
    DateTimeParts p;
    decodeDateTime(nowDateTime(), p);
    EXPECT_EQ(traffic.count(p.year, p.month, p.day, trafficCounter::ownSent), 1);
    EXPECT_EQ(traffic.count(p.year, p.month, p.day, trafficCounter::received), 1);
    // The journals of both sides: what went out and what came in.
    for (auto [site, kind] : {std::pair{&a, journalKind::msgOut}, std::pair{&a, journalKind::sent},
                              std::pair{&b, journalKind::msgIn}, std::pair{&b, journalKind::received}}) {
        site->site.use();
        EXPECT_GT(fileSize(journalFile(kind, nowDateTime())), 0) << kind;
    }
    // A's sent copy shows the receipt once the receipts are accounted (the workstation's scan).
    a.site.use();
    ReceiptAccounting accounting("ALPHA");
    for (auto& m : messages(a, aOwn))
        if (m.isReceipt()) {
            EXPECT_EQ(accounting.processIncoming(m), ReceiptOutcome::accounted);
        }
    auto sentCopies = messages(a, aSent);
    ASSERT_EQ(sentCopies.size(), 1u);
    EXPECT_EQ(sentCopies[0].kwitLevel, 4);
    EXPECT_TRUE(logHas("Поставлен файл на отправку: "));
    EXPECT_TRUE(logHas("создана квитанция"));
    EXPECT_TRUE(logHas("распознана квитанция"));
}

TEST_F(DeliveryTest, ATransitSitePassesAMessageOnAndBothReceiptsComeBack) {
    DeliverySite c(sandbox.path(), "GAMMA", 5, set);
    ASSERT_TRUE(c.site.start());
    DeliverySite b(sandbox.path(), "BETA", 2, set);
    b.site.own->isTransitNode = true;
    // The TCP module refuses to call a host it already serves (a site is a machine), so the
    // sites of this process answer at different loopback addresses.
    b.site.addObject("Gamma", 6, "127.0.0.3:" + port(c));
    b.site.addObject("Alpha", 8);
    ASSERT_TRUE(b.site.start());
    DeliverySite a(sandbox.path(), "ALPHA", 1, set);
    a.site.addObject("Beta", 3, b.site.address());
    a.site.addObject("Gamma", 7);
    ASSERT_TRUE(a.site.start());
    // A reaches GAMMA only through BETA; BETA reaches ALPHA back at its address.
    a.site.list.at(a.site.list.indexOfNameCI("Beta"))->useForTransit = true;
    a.site.list.at(a.site.list.indexOfNameCI("Gamma"))->transObj = "Beta";
    o_TrobLocal* alphaAtB = b.site.list.at(b.site.list.indexOfNameCI("Alpha"));
    alphaAtB->ipAddr = "127.0.0.2:" + port(a);
    alphaAtB->ipAllowed = true;

    ASSERT_FALSE(a.queue("Gamma", "Через узел", attachment("t.bin", 20000)).empty());
    const std::string aOwn = a.ownFolder(), cOwn = c.ownFolder();
    ASSERT_TRUE(run({&a, &b, &c}, [&] {
        auto atA = messages(a, aOwn);
        return countPlain(messages(c, cOwn)) == 1 && countReceipts(atA, ".-kwithr") == 1 &&
               countReceipts(atA, ".-kwit") == 1;
    }, 12000)) << sandbox.logText();

    auto atC = messages(c, cOwn);
    ASSERT_EQ(atC.size(), 1u);
    EXPECT_EQ(atC[0].sourObj, "ALPHA");
    // Nothing is left in B's queues once everything was confirmed.
    ASSERT_TRUE(run({&a, &b, &c}, [&] {
        b.site.use();
        return b.files(msgDir(6)).empty() && b.files(msgDir(8)).empty();
    }));
    // B described GAMMA to A in its card; B counted what it passed on: the message and GAMMA's
    // receipt on its way back (a receipt for someone else is passed on like a message).
    EXPECT_TRUE(logHas("транзитных объектов"));
    o_trafficDay traffic;
    std::string err;
    b.site.use();
    b.delivery.saveTraffic(true);
    ASSERT_TRUE(traffic.loadTraffic(err)) << err;
    DateTimeParts p;
    decodeDateTime(nowDateTime(), p);
    EXPECT_EQ(traffic.count(p.year, p.month, p.day, trafficCounter::transitPassed), 2);
    EXPECT_GE(traffic.count(p.year, p.month, p.day, trafficCounter::transitSent), 1);
}

TEST_F(DeliveryTest, AnAddresseeUnknownAtThePeerIsAnsweredWithTheReason) {
    DeliverySite b(sandbox.path(), "BETA", 2, set);
    ASSERT_TRUE(b.site.start());
    DeliverySite a(sandbox.path(), "ALPHA", 1, set);
    a.site.addObject("Beta", 3, b.site.address());
    ASSERT_TRUE(a.site.start());
    ASSERT_FALSE(a.queue("Beta", "Никуда", {}, kNonUrgent, queueNormal, "Nowhere").empty());

    const std::string aOwn = a.ownFolder(), bOwn = b.ownFolder();
    ASSERT_TRUE(run({&a, &b}, [&] { return countReceipts(messages(a, aOwn), ".-kwitBd") == 1; })) << sandbox.logText();
    auto atA = messages(a, aOwn);
    ASSERT_EQ(atA.size(), 1u);
    EXPECT_EQ(atA[0].kwitInfo, "объект назначения неизвестен: Nowhere");
    // B kept nothing of it.
    EXPECT_TRUE(messages(b, bOwn).empty());
    b.site.use();
    EXPECT_TRUE(b.files(inpDir()).empty());
}
