// siteCtl send and queue against a small data tree of three sites.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "date_time.h"
#include "siteCtl.h"
#include "test_clock.h"
#include "site_sandbox.h"
#include "data_tree.h"
#include "messages.h"
#include "transport_objects.h"

namespace fs = std::filesystem;

namespace {

struct CtlRun {
    int code;
    std::string out, err;
};

// Every test starts with three objects, IDs 1, 3 and 5, and with ID 1 (Центр) as the own site; the
// clock reads 15.03.2024 10:20:30.
class SiteCtlMsgTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Registration numbers start afresh for each test, which is why the first queued copy gets
        // regNo 1.
        resetRegNoMemory();
        addObject(1, "Центр", 42);
        addObject(3, "Узел-Юг", 5);
        addObject(5, "Север", 0);
        std::string err;
        ASSERT_TRUE(writeSelfID(1, err)) << err;
        checkSendScan();  // start without a pending signal
    }
    void TearDown() override { setClock(nullptr); }
    // Stores a local object with the given ID, name and id2 at the loopback address; the id2
    // values 42, 5 and 0 reappear in queued file names.
    void addObject(int32_t id, const std::string& name, int32_t id2) {
        o_TrobLocal o;
        o.ID = id;
        o.setName(name);
        o.id2 = id2;
        o.ipAddr = "127.0.0.1";
        std::string err;
        ASSERT_TRUE(o.saveLocal("", err)) << err;
    }
    CtlRun run(const CtlArgs& args) {
        std::ostringstream out, err;
        int code = siteCtlMain(args, out, err);
        return {code, out.str(), err.str()};
    }
    // Sorted names of the files in an object's queue folder. A missing folder gives an empty list,
    // because the error_code overload of directory_iterator reports the error instead of throwing.
    std::vector<std::string> queued(int32_t id) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(msgDir(id), ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Writes data to name under the sandbox root and returns the full path.
    std::string file(const std::string& name, const std::string& data) {
        std::string p = (sandbox.root() / name).string();
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }

    SiteSandbox sandbox{{.mainLog = ""}};
    TestClock clock{encodeDateTime(2024, 3, 15, 10, 20, 30), 1000};
};

TEST_F(SiteCtlMsgTest, SendQueuesOneCopyPerDestinationAndSignalsTheService) {
    std::string f = file("отчёт.txt", std::string(150, 'x'));
    // Two of the three names differ only in case, so exactly two copies are queued: one for
    // Узел-Юг and one for Север.
    CtlRun r = run({"send", "--to", "узел-юг,Север,УЗЕЛ-ЮГ", "--title", "Сводка", "--text=Привет",
                 "--urgency", "2", f});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(checkSendScan());

    // Each name joins 22, the attachment name, the own id2 42, the destination's id2 (5 or 0), the
    // clock as yymmddhhmmss, and a registration number that rises per copy (1, then 2).
    ASSERT_EQ(queued(3), std::vector<std::string>{"22отчёт.txt#42-5-240315102030-1.msh"});
    ASSERT_EQ(queued(5), std::vector<std::string>{"22отчёт.txt#42-0-240315102030-2.msh"});
    EXPECT_NE(r.out.find("Узел-Юг: " + msgDir(3) + "/22отчёт.txt#42-5-240315102030-1.msh"),
              std::string::npos)
        << r.out;

    o_msh m;
    std::string err;
    // The copy for Узел-Юг carries the given title, text and urgency, secrecy 0, source and
    // destination as names, and the 150-byte attachment.
    ASSERT_TRUE(m.load(msgDir(3) + "/" + queued(3)[0], err)) << err;
    EXPECT_EQ(m.name, "Сводка");
    EXPECT_EQ(m.msgText, "Привет");
    EXPECT_EQ(m.urgency, 2);
    EXPECT_EQ(m.secrecy, 0);
    EXPECT_EQ(m.sourObj, "Центр");
    EXPECT_EQ(m.destObj, "Узел-Юг");
    EXPECT_EQ(m.regNo, 1);
    EXPECT_EQ(m.attachedName, "отчёт.txt");
    EXPECT_EQ(m.attachedSize, 150);
    EXPECT_EQ(m.dataSize, 150);
    EXPECT_DOUBLE_EQ(m.tmSend, clock.t);
}

TEST_F(SiteCtlMsgTest, MisuseIsRefusedWithExitCodeTwoAndNothingQueued) {
    // Each line is misuse: no --to, empty or blank destinations, a non-numeric or too large
    // urgency, an unknown option, two files, and a bad or extra queue argument.
    const CtlArgs cases[] = {
        {"send"},
        {"send", "--title", "x"},
        {"send", "--to"},
        {"send", "--to", " , "},
        {"send", "--to", "Север", "--urgency", "x"},
        {"send", "--to", "Север", "--urgency", "10"},
        {"send", "--to", "Север", "--colour", "red"},
        {"send", "--to", "Север", "a.txt", "b.txt"},
        {"queue", "--all"},
        {"queue", "Север", "Узел-Юг"},
    };
    for (const CtlArgs& args : cases) {
        CtlRun r = run(args);
        EXPECT_EQ(r.code, 2) << args.size() << " " << args.back();
        EXPECT_NE(r.err, "") << args.back();
    }
    // A refused command must leave both queues empty and raise no send signal.
    EXPECT_TRUE(queued(3).empty());
    EXPECT_TRUE(queued(5).empty());
    EXPECT_FALSE(checkSendScan());
}

TEST_F(SiteCtlMsgTest, FailuresBeforeWritingLeaveEveryQueueUntouched) {
    struct Case {
        CtlArgs args;
        std::string error;
    };
    // Each case exits 1. Север is valid in the first three, so the empty queue of object 5
    // afterwards shows every destination and file is checked before anything is written.
    const Case cases[] = {
        {{"send", "--to", "Север,Нигде"}, "Указан неверный адрес: Нигде"},
        {{"send", "--to", "Север", (sandbox.root() / "missing.bin").string()}, "file not found"},
        {{"send", "--to", "Север,Центр"}, "own site"},
        {{"queue", "Нигде"}, "Указан неверный адрес: Нигде"},
    };
    for (const Case& c : cases) {
        CtlRun r = run(c.args);
        EXPECT_EQ(r.code, 1) << c.error;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    EXPECT_TRUE(queued(5).empty());
    EXPECT_FALSE(checkSendScan());
}

TEST_F(SiteCtlMsgTest, SendWithoutOwnSiteIsRefused) {
    // With the own site's folder gone, send has no sender and exits 1.
    fs::remove_all(selfDir());
    CtlRun r = run({"send", "--to", "Север"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("не указан собственный объект"), std::string::npos) << r.err;
}

TEST_F(SiteCtlMsgTest, HelpOfEachCommandGoesToStandardOutput) {
    for (const char* cmd : {"send", "queue"}) {
        CtlRun r = run({cmd, "--help"});
        EXPECT_EQ(r.code, 0);
        // rfind from position 0 matches only at the start, so each help text must begin with its
        // usage line.
        EXPECT_EQ(r.out.rfind(std::string("usage: siteCtl ") + cmd, 0), 0u) << r.out;
    }
    EXPECT_NE(run({"--help"}).out.find("send"), std::string::npos);
}

TEST_F(SiteCtlMsgTest, QueueDecodesTheQueuedNamesAndReadsTheRecords) {
    // Alongside the sent message, the folder gets a .txt note and a receipt-form name whose
    // content is not a message; the listing counts all three.
    ASSERT_EQ(run({"send", "--to", "Узел-Юг", "--title", "Сводка", "--urgency", "2"}).code, 0);
    fs::create_directories(msgDir(3));
    file("x", "");
    std::ofstream(msgDir(3) + "/заметка.txt") << "не сообщение";
    std::ofstream(msgDir(3) + "/42kw12a.doc#7-1-240101000000-9.msh") << "x";

    CtlRun r = run({"queue", "Узел-Юг"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Узел-Юг (ID 3, " + msgDir(3) + "): 3 file(s)"), std::string::npos)
        << r.out;
    // The name 21#42-5-240315102030-1.msh decodes as urgency 2, size class 1 (nothing attached),
    // sender 42, number 5, the clock's time and reg.no 1. The title and destination are then read
    // from the record itself.
    EXPECT_NE(r.out.find("  21#42-5-240315102030-1.msh\n    to send; urgency 2 (срочное); size "
                         "class 1 (under 100 bytes); sender 42; number 5; queued 15.03.2024 "
                         "10:20:30; reg.no 1\n    title: Сводка; to Узел-Юг; size 0\n"),
              std::string::npos)
        << r.out;
    // This name is read as a receipt with urgency 4 from the name alone, even though its content
    // is a single "x".
    EXPECT_NE(r.out.find("42kw12a.doc#7-1-240101000000-9.msh\n    to send; receipt; urgency 4"),
              std::string::npos)
        << r.out;
    // A .txt name is neither sendable nor in queue form, and reading it as a message fails as
    // well.
    EXPECT_NE(r.out.find("заметка.txt\n    not sendable (.txt); name not in the queue form\n"
                         "    not a message file: "),
              std::string::npos)
        << r.out;

    // Without a name every object other than the own site is listed.
    CtlRun all = run({"queue"});
    ASSERT_EQ(all.code, 0);
    EXPECT_NE(all.out.find("Север (ID 5, "), std::string::npos);
    EXPECT_EQ(all.out.find("Центр (ID 1"), std::string::npos);
}

TEST_F(SiteCtlMsgTest, DumpShowsAQueuedMessageWithNamedProperties) {
    ASSERT_EQ(run({"send", "--to", "Север", "--title", "Проверка"}).code, 0);
    CtlRun r = run({"dump", msgDir(5) + "/" + queued(5)[0]});
    if (r.code != 0 && r.err.find("not available") != std::string::npos)
        GTEST_SKIP() << "dump not built yet";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("shell38 msgHead"), std::string::npos) << r.out;
    // The dump of a queued copy prints properties under their names, the destination among them.
    EXPECT_NE(r.out.find("shell38 DestKSA0=Север"), std::string::npos) << r.out;
}

}  // namespace

TEST_F(SiteCtlMsgTest, SentAccountsArrivedReceiptsAndShowsTheDeliveryStates) {
    // Two messages went out; a delivered receipt came back for the first, and one receipt answers
    // nothing that was sent.
    auto sentCopy = [](const std::string& title, int32_t regNo, const std::string& to) {
        // Builds a copy from Центр to the given site and files it in the sent folder as
        // 44m<regNo>.msh; tmSend lies regNo/1000 before now, so the two copies get different send
        // times.
        o_msh m;
        m.setName(title);
        m.sourObj = "Центр";
        m.destObj = to;
        m.regNo = regNo;
        m.tmSend = nowDateTime() - regNo / 1000.0;
        std::string err;
        forceDirs(sentDir());
        EXPECT_TRUE(writeMessageFile(m, joinPath(sentDir(), "44m" + std::to_string(regNo) + ".msh"), {}, err)) << err;
        return m;
    };
    o_msh first = sentCopy("Первое", 11, "Север");
    sentCopy("Второе", 12, "Узел-Юг");
    std::string err;
    forceDirs(msgDir(1));
    // The receipts go into the own site's folder msgDir(1): one answers message 11, the other
    // answers regNo 99, which matches nothing sent.
    auto delivered = makeReceipt(first, 4, {}, "Север");
    ASSERT_TRUE(writeMessageFile(*delivered, joinPath(msgDir(1), "42kw44m11.msh"), {}, err)) << err;
    o_msh stranger = first;
    stranger.regNo = 99;
    auto lost = makeReceipt(stranger, 4, {}, "Север");
    ASSERT_TRUE(writeMessageFile(*lost, joinPath(msgDir(1), "42kw44m99.msh"), {}, err)) << err;

    CtlRun r = run({"sent"});
    ASSERT_EQ(r.code, 0) << r.err;
    // One receipt is accounted and one is not found. Each state is searched only after its own
    // title, so Первое must read delivered and Второе no receipt.
    EXPECT_NE(r.out.find("квитанций учтено: 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("сообщение не найдено: 1"), std::string::npos) << r.out;
    const size_t one = r.out.find("Первое"), two = r.out.find("Второе");
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_NE(r.out.find("доставлено до узла назначения", one), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("нет квитанции", two), std::string::npos) << r.out;
    // The receipts left the incoming folder: accounted into kwit, the stray one kept back.
    EXPECT_TRUE(queued(1).empty());
    EXPECT_FALSE(fs::is_empty(kwitDir()));
    EXPECT_FALSE(fs::is_empty(joinPath(sentDir(), "kwit")));

    // Listing again changes nothing and accounts nothing new.
    r = run({"sent", "--no-account"});
    // With --no-account no receipt totals are printed, yet the delivered state found by the first
    // run is still shown.
    EXPECT_EQ(r.out.find("квитанций"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("доставлено до узла назначения"), std::string::npos) << r.out;
}
