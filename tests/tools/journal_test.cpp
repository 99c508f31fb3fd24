// siteCtl journal: one day of a journal as a table, and the ways it refuses.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "file_helpers.h"
#include "siteCtl.h"
#include "site_sandbox.h"
#include "test_clock.h"
#include "diag_log.h"
#include "data_tree.h"
#include "event_journal.h"

namespace {

struct CtlRun {
    int code;
    std::string out, err;
};

// SetUp must create the journals before each test; the clock, fixed at 13.12.2026 10:20:30,
// supplies the day shown when no DAY is given and the time of records written without one.
class SiteCtlJournalTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ensureJournals()); }
    CtlRun run(const CtlArgs& args) {
        std::ostringstream out, err;
        int code = siteCtlMain(args, out, err);
        return {code, out.str(), err.str()};
    }
    // Appends one record to the KIND journal of the clock's day; on failure only this helper
    // stops, with journalAppend's message.
    void append(std::string_view kind, const TrecLog& rec) {
        std::string err;
        ASSERT_TRUE(journalAppend(kind, rec, err)) << err;
    }

    SiteSandbox sandbox;
    TestClock clock{encodeDateTime(2026, 12, 13, 10, 20, 30), 0};
};

}  // namespace

TEST_F(SiteCtlJournalTest, ShowsADayAsATableNamedByTheDescriptionFile) {
    // Record a fills every described column, while b leaves the attachment empty and its moment
    // zero.
    TrecLog a, b;
    a.addText("Сводка")
        .addText("Север")
        .addText("срочное")
        .addText("2.0Kб")
        .addText("отчёт.zip")
        .addMoment(encodeDateTime(2026, 12, 13, 9, 5, 7));
    // An unset moment shows empty; a control character never reaches the terminal (the journal
    // writer stores it as "\x1B" already).
    b.addText("Без названия")
        .addText("Узел-Юг\x1b[2J")
        .addText("несрочное")
        .addText("12")
        .addText("")
        .addMoment(0);
    append("Msg_LogOut2", a);
    append("Msg_LogOut2", b);

    // Each column is as wide as its widest cell plus two spaces: the recipient cell Узел-Юг\x1B[2J
    // is 14 characters, so that column is 16 wide. Row b ends after its last non-empty cell, with
    // no trailing blanks.
    const std::string expected =
        "Журнал передачи (Msg_LogOut2), 13.12.2026: 2 records\n"
        "Вид сообщения  Получатель      Катег.срочн.  Размер приложения  Приложение  Время отправки\n"
        "Сводка         Север           срочное       2.0Kб              отчёт.zip   13.12.2026 "
        "09:05:07\n"
        "Без названия   Узел-Юг\\x1B[2J  несрочное     12\n";
    // No day, the compact form and the dotted form must all select the clock's day and give
    // identical output, with nothing on err.
    for (const char* day : {"", "20261213", "13.12.2026"}) {
        SCOPED_TRACE(day);
        CtlArgs args{"journal", "Msg_LogOut2"};
        if (*day) args.push_back(day);
        CtlRun r = run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(SiteCtlJournalTest, AJournalWithoutDescriptionUsesItsBuiltInFields) {
    // MsgLogErr has no description file, so its headings come from built-in fields. Action 5 has
    // no text and shows with a leading "?". The record time is the clock's moment, and the
    // deadline cell stays empty.
    ASSERT_TRUE(journalAction(5, "", "Иванов", 10, 0, encodeDateTime(2026, 12, 1, 8, 0, 0),
                              "срочное", "несекретно", "a.txt", "Тест", "Север"));
    CtlRun r = run({"journal", "MsgLogErr"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "MsgLogErr (MsgLogErr), 13.12.2026: 1 record\n"
              "Время записи         Действие                            Отправитель  Получатель  "
              "Время создания       Крайний срок  Название  Гриф секр.  Катег.срочн.  "
              "Размер приложения  Приложение\n"
              "13.12.2026 10:20:30  ?Неизвестное действие с сообщением  Иванов       Север       "
              "01.12.2026 08:00:00                Тест      несекретно  срочное       "
              "10                 a.txt\n");
}

TEST_F(SiteCtlJournalTest, ADayWithoutAFileSaysTheJournalIsAbsent) {
    // A valid day without a file exits 1 with nothing on out and names the
    // journalDir/KIND/YYYYMMDD.log path it looked for.
    CtlRun r = run({"journal", "UserDo", "01.02.2026"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Указанного журнала нет " + journalDir() + "/UserDo/20260201.log\n");
}

TEST_F(SiteCtlJournalTest, ABrokenLastRecordIsLeftOutAndReported) {
    TrecLog a;
    a.addMoment(clock.t).addText("root").addText("Вход");
    append("UserDo", a);
    const std::string path = journalFile("UserDo", clock.t);
    std::string data;
    ASSERT_TRUE(readWholeFile(path, data));
    // The file gets a second copy of its record cut short by three bytes; the table keeps only the
    // whole record, the exit stays 0 and err reports the incomplete one.
    ASSERT_TRUE(writeWholeFile(path, data + data.substr(0, data.size() - 3)));
    CtlRun r = run({"journal", "UserDo"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "Действия пользователя (UserDo), 13.12.2026: 1 record\n"
              "Время                Пользователь  Действие\n"
              "13.12.2026 10:20:30  root          Вход\n");
    EXPECT_NE(r.err.find("incomplete"), std::string::npos);
}

TEST_F(SiteCtlJournalTest, MisuseAndUnknownJournalsAreRefusedWithExitCodeTwo) {
    // A kind outside the fixed list, a relative path included, is refused with exit 2 and the list
    // of known kinds.
    CtlRun unknown = run({"journal", "../Objects"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.err,
              "siteCtl journal: unknown journal \"../Objects\"; journals: MsgLogIn MsgLogOut "
              "MsgLogWork MsgLogErr Msg_LogOut2 Msg_LogIn2 UserDo\n");
    // Each of these exits 2 with a message: no kind, a dashed date, 30 February, month 13, and an
    // extra argument.
    for (const CtlArgs& args :
         {CtlArgs{"journal"}, CtlArgs{"journal", "UserDo", "2026-12-13"},
          CtlArgs{"journal", "UserDo", "20260230"}, CtlArgs{"journal", "UserDo", "31.13.2026"},
          CtlArgs{"journal", "UserDo", "13.12.2026", "x"}}) {
        CtlRun r = run(args);
        EXPECT_EQ(r.code, 2) << args.back();
        EXPECT_NE(r.err, "") << args.back();
    }
    CtlRun help = run({"journal", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: siteCtl journal KIND [DAY]"), std::string::npos);
}

TEST_F(SiteCtlJournalTest, AJournalDescribedInTheProgramFolderIsShownToo) {
    // A description file in the program folder adds the kind Extra. Its one caption heads the
    // first column, and the uncaptioned second column is headed #1.
    ASSERT_TRUE(writeWholeFile(journalDescrFile("Extra"),
                               "[log]\ndescr=Доп\ntype=62\n[start_log]\n0=Когда\n"));
    TrecLog a;
    // Moment 0.75 is three quarters of a day, printed as 18:00:00; the date in the title still
    // comes from the clock.
    a.addMoment(0.75).addInt(-3);
    append("Extra", a);
    CtlRun r = run({"journal", "Extra"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Доп (Extra), 13.12.2026: 1 record\nКогда     #1\n18:00:00  -3\n");
}
