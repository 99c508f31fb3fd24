// The message journals: which message fields land in which journal field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site_sandbox.h"
#include "test_clock.h"
#include "diag_log.h"
#include "data_tree.h"
#include "file_helpers.h"
#include "event_journal.h"
#include "messages.h"
#include "message_journal.h"

namespace {

// Fills one message with every field a journal record takes and reads records back from the
// journal of the clock's day.
class MsgJournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        msg.name = "Сводка";
        msg.sender = "Иванов";
        msg.sourObj = "Центр";
        msg.destObj = "Север";
        msg.receiverKSA = "АРМ1";
        // With urgency 1 the journal text must read as urgent, as urgencyName does for 2.
        msg.urgency = 1;  // below 3: urgent, although it has no name of its own
        msg.secrecy = 1;
        msg.attachedName = "отчёт.zip";
        msg.attachedSize = 2048;
        msg.tmSend = encodeDateTime(2026, 12, 12, 9, 0, 0);
        msg.tmLast = encodeDateTime(2026, 12, 20, 18, 0, 0);
    }
    // The types string gives one character per record field, as the accessors used in the tests
    // show: 3 for moments, 1 for texts and 2 for the integer; its length must match the journal
    // kind's record.
    std::vector<TrecLog> records(std::string_view kind, std::string_view types) {
        std::vector<TrecLog> recs;
        std::string err;
        // The journal file is chosen by kind and by the clock's current moment, so the read finds
        // the records the calls just wrote.
        EXPECT_TRUE(journalRead(journalFile(kind, clock.t), types, recs, err)) << err;
        return recs;
    }

    SiteSandbox sandbox;
    o_msh msg;
    TestClock clock{encodeDateTime(2026, 12, 13, 10, 20, 30), 0};
};

}  // namespace

TEST_F(MsgJournalTest, AMessageActionRecordCarriesTheMessageFields) {
    // Writes one record to the MsgLogIn journal; with action 0 its second field reads as receiving
    // a message.
    ASSERT_TRUE(journalMessage(0, "", msg));
    auto recs = records("MsgLogIn", "31113311121");
    ASSERT_EQ(recs.size(), 1u);
    const auto& f = recs[0].fields;
    EXPECT_EQ(f[0].moment, clock.t);
    EXPECT_EQ(f[1].text, "Получение сообщения");
    // Sender and source object are joined as user (object); destination object and receiving
    // workplace below are joined with a backslash.
    EXPECT_EQ(f[2].text, "Иванов (Центр)");
    EXPECT_EQ(f[3].text, "Север\\АРМ1");
    EXPECT_EQ(f[4].moment, msg.tmSend);
    EXPECT_EQ(f[5].moment, msg.tmLast);
    EXPECT_EQ(f[6].text, "Сводка");
    EXPECT_EQ(f[7].text, "для служ.польз.");
    EXPECT_EQ(f[8].text, "срочное");
    EXPECT_EQ(f[9].intValue, 2048);
    EXPECT_EQ(f[10].text, "отчёт.zip");
}

TEST_F(MsgJournalTest, TransferAndReceptionRecordsUseTheListTexts) {
    msg.name.clear();
    msg.urgency = 4;
    msg.attachedList = "a.txt, b.txt";
    // The size texts show the unpacked size first and the packed one in parentheses: 5000 / 1024 ≈
    // 4.88, shown as 4.9Kб, and 2048 bytes as 2.0Kб.
    msg.unpackedSize = 5000;

    ASSERT_TRUE(journalSent(msg));
    auto sent = records("Msg_LogOut2", "111113");
    ASSERT_EQ(sent.size(), 1u);
    const auto& s = sent[0].fields;
    EXPECT_EQ(s[0].text, "Без названия");
    EXPECT_EQ(s[1].text, "Север\\АРМ1");
    EXPECT_EQ(s[2].text, "несрочное");
    EXPECT_EQ(s[3].text, "4.9Kб (2.0Kб)");
    EXPECT_EQ(s[4].text, "a.txt, b.txt (отчёт.zip)");
    EXPECT_EQ(s[5].moment, clock.t);

    ASSERT_TRUE(journalReceived(msg));
    auto got = records("Msg_LogIn2", "311111");
    ASSERT_EQ(got.size(), 1u);
    const auto& r = got[0].fields;
    EXPECT_EQ(r[0].moment, clock.t);
    EXPECT_EQ(r[1].text, "Иванов (Центр)");
    EXPECT_EQ(r[2].text, "Без названия");
    EXPECT_EQ(r[3].text, "несрочное");
    EXPECT_EQ(r[4].text, "4.9Kб (2.0Kб)");
    EXPECT_EQ(r[5].text, "a.txt, b.txt (отчёт.zip)");
}

// Fields of a message come from the remote side: a line end in one of them must not start a
// line of its own in the daily log or the site journal, nor reach the journal records raw.
TEST_F(MsgJournalTest, ControlCharactersInMessageFieldsAreEscapedInEveryLog) {
    // Level 6 and a set journal file send the journal calls' lines to both the daily log and the
    // site journal, so both can be checked for escapes.
    logSettings().level = 6;
    logSettings().journal = siteJournalFile();
    // A line end followed by something shaped like a log line would, if written raw, look like a
    // separate entry.
    const std::string forged = "\n13.12.26 10:20:30 Подключение к объекту BETA";
    msg.destObj = "Север" + forged;
    msg.name = "Сводка\r\x01";

    ASSERT_TRUE(journalMessage(0, "", msg));
    ASSERT_TRUE(journalSent(msg));
    ASSERT_TRUE(journalReceived(msg));
    // Flushed first so the log text read below holds every line written so far.
    flushLog();

    std::string journal;
    ASSERT_TRUE(readWholeFile(siteJournalFile(), journal));
    // Each control character must appear as a \xHH escape, and the forged text must never start at
    // a line beginning.
    for (const std::string& text : {sandbox.logText(), journal}) {
        EXPECT_NE(text.find("получ.:Север\\x0A13.12.26 10:20:30 Подключение"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("\n13.12.26 10:20:30 Подключение"), std::string::npos) << text;
        EXPECT_NE(text.find("название:Сводка\\x0D\\x01"), std::string::npos) << text;
    }
    const std::pair<std::string_view, std::string_view> kinds[] = {
        {"MsgLogIn", "31113311121"}, {"Msg_LogOut2", "111113"}, {"Msg_LogIn2", "311111"}};
    // No field of any journal record may hold CR, LF or the byte 0x01 raw.
    for (const auto& [kind, types] : kinds)
        for (const TrecLog& rec : records(kind, types))
            for (const Tlog_field& f : rec.fields)
                EXPECT_EQ(f.text.find_first_of("\r\n\x01"), std::string::npos)
                    << kind << ": " << f.text;
    // Escaping keeps the whole forged text inside the one destination field rather than cutting it
    // off.
    EXPECT_EQ(records("MsgLogIn", "31113311121")[0].fields[3].text,
              "Север\\x0A13.12.26 10:20:30 Подключение к объекту BETA\\АРМ1");
}
