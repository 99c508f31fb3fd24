// The protocol page's logs: read again only when they changed, only what was added, with a
// bounded end of a big file; the page shows them and the read error line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <filesystem>
#include <fstream>

#include "data_tree.h"
#include "fake_dialogs.h"
#include "file_helpers.h"
#include "fm44tr_moni.h"
#include "log_tail.h"
#include "site_sandbox.h"
#include "test_clock.h"

namespace {

void append(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << text;
}

}  // namespace

TEST(LogTail, ReadsOnlyWhatChangedAndKeepsABoundedEnd) {
    SiteSandbox sandbox;
    const std::string path = sandbox.path() + "/modem.log";
    LogTail tail(path, 1000);
    std::string err;
    EXPECT_EQ(tail.poll(err), LogTail::Change::none);  // missing from the start: nothing to show

    writeWholeFile(path, "первая\nвторая\n");
    EXPECT_EQ(tail.poll(err), LogTail::Change::reloaded);
    EXPECT_EQ(tail.text(), "первая\nвторая\n");
    EXPECT_EQ(tail.poll(err), LogTail::Change::none);
    EXPECT_EQ(tail.lastRead(), 0);

    append(path, "третья\n");
    EXPECT_EQ(tail.poll(err), LogTail::Change::appended);
    EXPECT_EQ(tail.added(), "третья\n");
    EXPECT_EQ(tail.lastRead(), static_cast<int64_t>(std::string("третья\n").size()));
    EXPECT_EQ(tail.text(), "первая\nвторая\nтретья\n");

    // A big file: only the bounded end is read, from a whole line on.
    std::string big;
    for (int i = 0; big.size() < 10 * 1000 * 1000; ++i) big += "строка протокола " + std::to_string(i) + "\n";
    writeWholeFile(path, big);
    EXPECT_EQ(tail.poll(err), LogTail::Change::reloaded);
    EXPECT_LE(tail.lastRead(), 1000);
    EXPECT_LE(tail.text().size(), 1000u);
    EXPECT_EQ(tail.text().rfind("строка", 0), 0u);
    EXPECT_EQ(big.substr(big.size() - tail.text().size()), tail.text());

    // Cut short (a new day's file, a rotation): read anew.
    writeWholeFile(path, "после\n");
    EXPECT_EQ(tail.poll(err), LogTail::Change::reloaded);
    EXPECT_EQ(tail.text(), "после\n");

    // Appends past the bound keep the text within it.
    for (int i = 0; i < 50; ++i) append(path, std::string(40, 'x') + "\n");
    tail.poll(err);
    EXPECT_LE(tail.text().size(), 1000u);
    EXPECT_EQ(tail.text().back(), '\n');

    std::filesystem::remove(path);
    EXPECT_EQ(tail.poll(err), LogTail::Change::reloaded);
    EXPECT_EQ(tail.text(), "");
}

TEST(LogTail, TheProtocolPageShowsBothLogsAndTheReadErrorLine) {
    SiteSandbox sandbox;
    TestClock clock;
    FakeDialogs dialogs;
    writeWholeFile(mainLogFile(), "модем: строка\n");
    writeWholeFile(siteJournalFile(), "журнал: строка\n");
    TFm44trMoni moni;
    moni.refreshProtocol();
    EXPECT_EQ(moni.MemoModem->toPlainText(), "модем: строка\n");
    EXPECT_EQ(moni.MemoLog->toPlainText(), "журнал: строка\n");
    append(siteJournalFile(), "ещё\n");
    moni.refreshProtocol();
    EXPECT_EQ(moni.MemoLog->toPlainText(), "журнал: строка\nещё\n");
    EXPECT_EQ(moni.MemoLog->textCursor().position(), moni.MemoLog->document()->characterCount() - 1);

    std::filesystem::remove(mainLogFile());
    moni.refreshProtocol();
    EXPECT_EQ(moni.MemoModem->toPlainText(), "");

    if (::geteuid() != 0) {
        ::chmod(siteJournalFile().c_str(), 0);
        append(siteJournalFile(), "");
        ::utimensat(AT_FDCWD, siteJournalFile().c_str(), nullptr, 0);
        moni.refreshProtocol();
        EXPECT_TRUE(moni.MemoLog->toPlainText().contains("Ошибка чтения протокола: "));
        ::chmod(siteJournalFile().c_str(), 0644);
    }
}
