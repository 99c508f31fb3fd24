// Receipt accounting: accounted, not needed and unmatched receipts, the folders they go to, the
// second chance of the unmatched ones and their purge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data_tree.h"
#include "event_journal.h"
#include "file_helpers.h"
#include "journal_texts.h"
#include "messages.h"
#include "receipt_accounting.h"
#include "site_sandbox.h"
#include "test_clock.h"

namespace fs = std::filesystem;

namespace {

// Collects the bare file names in dir and sorts them, so the expected vectors don't depend on
// directory order. The error_code overload means a missing folder gives an empty list instead of
// throwing, which the emptiness checks rely on.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Each test gets its own sandboxed data tree, a test clock at day value 46000.5, and accounting
// for the own site spelled "СЕВЕР". The tests expect that spelling to match messages whose origin
// is written "Север".
class ReceiptAccountingTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerMessageModel();
        resetRegNoMemory();
    }

    // A message this site ("Север") sent to "Юг", kept in the sent folder.
    std::string sentCopy(const std::string& file, int level = 0) {
        o_msh m;
        m.setName("Сводка");
        m.sender = "Иванов";
        m.sourObj = "Север";
        m.receiver = "Петров";
        m.destObj = "Юг";
        m.regNo = 501;
        // The time unit is days, so the message was sent 0.1 day (2.4 hours) before the clock's
        // present.
        m.tmSend = clock.t - 0.1;
        m.kwitLevel = level;
        std::string err;
        std::string path = joinPath(sentDir(), file);
        forceDirs(sentDir());
        // EXPECT rather than ASSERT, because a fatal assertion could not return the path from this
        // helper; a failed write is reported and the test goes on.
        EXPECT_TRUE(writeMessageFile(m, path, "", err)) << err;
        return path;
    }

    // A receipt of the given level answering that message, as it arrives in the own folder.
    std::string arriving(int level, const std::string& node, const std::string& file) {
        o_msh m;
        std::string err;
        // The receipt is always built from "15sent.msh", so sentCopy("15sent.msh") must have run
        // first in the same test.
        m.load(joinPath(sentDir(), "15sent.msh"), err);
        auto r = makeReceipt(m, level, "", node);
        std::string dir = msgDir(1);
        forceDirs(dir);
        std::string path = joinPath(dir, file);
        // The receipt is saved into msgDir(1), the folder the tests treat as the own incoming
        // folder, where processIncoming is expected to take it from.
        EXPECT_TRUE(r->saveToFile(path, "mshkwit", err)) << err;
        return path;
    }

    o_msh loaded(const std::string& path) {
        o_msh m;
        std::string err;
        EXPECT_TRUE(m.load(path, err)) << err;
        return m;
    }

    TestClock clock{46000.5};
    SiteSandbox sandbox;
    // Declared after the clock and the sandbox, so it is constructed after both of them.
    ReceiptAccounting accounting{"СЕВЕР"};
};

// A level-4 receipt raises the sent copy from level 0 to 4 and counts as accounted. A second
// level-4 receipt brings nothing new and is not needed. Both receipts leave the incoming folder
// for the receipts folder.
TEST_F(ReceiptAccountingTest, AccountedAndNotNeededReceiptsGoToTheReceiptsFolder) {
    std::string sent = sentCopy("15sent.msh");
    std::string first = arriving(4, "Юг", "92kw15sent.msh");
    std::string again = arriving(4, "Юг", "92kw15sent-2.msh");

    EXPECT_EQ(accounting.processIncoming(loaded(first)), ReceiptOutcome::accounted);
    EXPECT_EQ(loaded(sent).kwitLevel, 4);
    // The same news a second time changes nothing.
    EXPECT_EQ(accounting.processIncoming(loaded(again)), ReceiptOutcome::notNeeded);

    EXPECT_TRUE(namesIn(msgDir(1)).empty());
    // The "-2" name sorts first because '-' (0x2D) comes before '.' (0x2E).
    EXPECT_EQ(namesIn(kwitDir()), (std::vector<std::string>{"92kw15sent-2.msh", "92kw15sent.msh"}));
    EXPECT_EQ(userJournal(), (std::vector<std::string>{"квитанция учтена для Иванов (Север)",
                                                       "квитанция не нуждается в учете для Иванов (Север)"}));
}

// The sent copy is removed after the receipt is built but before it is processed, so the receipt
// has nothing left to raise.
TEST_F(ReceiptAccountingTest, ReceiptForARemovedMessageWaitsInTheSentKwitFolder) {
    sentCopy("15sent.msh");
    std::string r = arriving(6, "Юг", "92kw15sent.msh");
    fs::remove(joinPath(sentDir(), "15sent.msh"));  // taken off control meanwhile

    EXPECT_EQ(accounting.processIncoming(loaded(r)), ReceiptOutcome::unmatched);
    // An unmatched receipt is kept in its own folder instead of the receipts folder, so that
    // retryUnmatched can offer it again.
    EXPECT_EQ(namesIn(unmatchedReceiptsDir()), std::vector<std::string>{"92kw15sent.msh"});
    EXPECT_TRUE(namesIn(kwitDir()).empty());
    EXPECT_EQ(userJournal(),
              std::vector<std::string>{"квитируемое сообщение не найдено для Иванов (Север)"});
}

// The sent copy exists, but the accounting belongs to "Восток", which is not the message's origin,
// so the receipt stays unmatched.
TEST_F(ReceiptAccountingTest, ReceiptAddressedToAnotherObjectIsNeverApplied) {
    std::string sent = sentCopy("15sent.msh");
    std::string r = arriving(4, "Юг", "92kw15sent.msh");
    ReceiptAccounting other("Восток");
    EXPECT_EQ(other.processIncoming(loaded(r)), ReceiptOutcome::unmatched);
    // The copy's level stays 0: the receipt was not applied to it.
    EXPECT_EQ(loaded(sent).kwitLevel, 0);
    EXPECT_EQ(namesIn(unmatchedReceiptsDir()).size(), 1u);
}

TEST_F(ReceiptAccountingTest, KeptReceiptsAreOfferedAgainAndForeignFilesRemoved) {
    sentCopy("15sent.msh");
    std::string r = arriving(6, "Юг", "92kw15sent.msh");
    // The copy is moved out of the sent folder rather than deleted, so that it can be put back
    // later to stand for a restore.
    fs::rename(joinPath(sentDir(), "15sent.msh"), sandbox.path() + "/away.msh");
    ASSERT_EQ(accounting.processIncoming(loaded(r)), ReceiptOutcome::unmatched);
    // A file that is not a receipt; the first retry is expected to delete it and count it as
    // removed.
    std::ofstream(joinPath(unmatchedReceiptsDir(), "junk.txt")) << "not a receipt";

    // Still no copy: the receipt stays, nothing more is journalled.
    auto first = accounting.retryUnmatched();
    // The real receipt still finds no copy and counts as unmatched, while the junk file is the one
    // removed.
    EXPECT_EQ(first.unmatched, 1);
    EXPECT_EQ(first.removed, 1);
    EXPECT_EQ(namesIn(unmatchedReceiptsDir()), std::vector<std::string>{"92kw15sent.msh"});

    // The copy is back (a restore): the receipt is accounted and filed.
    fs::rename(sandbox.path() + "/away.msh", joinPath(sentDir(), "15sent.msh"));
    int steps = 0;
    // The callback runs once here, for the single receipt in the folder.
    auto second = accounting.retryUnmatched([&] { ++steps; });
    EXPECT_EQ(second.accounted, 1);
    EXPECT_EQ(steps, 1);
    EXPECT_TRUE(namesIn(unmatchedReceiptsDir()).empty());
    EXPECT_EQ(namesIn(kwitDir()), std::vector<std::string>{"92kw15sent.msh"});
    EXPECT_EQ(loaded(joinPath(sentDir(), "15sent.msh")).kwitLevel, 6);
    // Two journal lines in all: the "not found" line from the first processing and the "accounted"
    // line from this retry. The failed retry adds none.
    EXPECT_EQ(userJournal().size(), 2u);
}

TEST_F(ReceiptAccountingTest, OldUnmatchedReceiptsArePurgedOncePerDay) {
    forceDirs(unmatchedReceiptsDir());
    // Writes a one-byte file and sets its modification time daysOld days into the past. For
    // example, 33 days gives 33 × 86400 = 2851200 seconds.
    auto aged = [&](const std::string& name, double daysOld) {
        std::string p = joinPath(unmatchedReceiptsDir(), name);
        std::ofstream(p) << "x";
        fs::last_write_time(p, fs::file_time_type::clock::now() -
                                   std::chrono::seconds(static_cast<int64_t>(daysOld * 86400)));
        return p;
    };
    // The purge compares with the process clock; put it at the real present for this test.
    clock.t = fromUnixTime(time(nullptr));
    // Ages of 33 and 31 days lie on either side of the purge limit, so only the older file goes.
    aged("old.msh", 33);
    aged("young.msh", 31);
    accounting.purgeUnmatched();
    EXPECT_EQ(namesIn(unmatchedReceiptsDir()), std::vector<std::string>{"young.msh"});

    aged("old2.msh", 40);
    // Purging is limited to once per clock day, so this call leaves the 40-day-old file in place.
    accounting.purgeUnmatched();  // same day: nothing happens
    EXPECT_EQ(namesIn(unmatchedReceiptsDir()).size(), 2u);
    // Adds one day, since the clock counts in days; the next purge runs again and removes
    // old2.msh.
    clock.t += 1;
    accounting.purgeUnmatched();
    EXPECT_EQ(namesIn(unmatchedReceiptsDir()), std::vector<std::string>{"young.msh"});
}

}  // namespace
