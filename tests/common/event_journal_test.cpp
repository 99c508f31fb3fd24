// The event journal: record bytes, day files, description files, concurrent writers, the
// reader's handling of broken files and the journal operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ini_file.h"
#include "file_helpers.h"
#include "text.h"
#include "site_sandbox.h"
#include "test_clock.h"
#include "diag_log.h"
#include "data_tree.h"
#include "event_journal.h"

namespace fs = std::filesystem;

namespace {

// Fixture for the journal tests: a sandbox site at log level 10 with its site journal on, and a
// clock at 13.12.2026 10:20:30. The lock wait is saved and restored because one test shortens it.
class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override { savedWait = journalLockWaitMs; }
    void TearDown() override { journalLockWaitMs = savedWait; }
    static std::string read(const std::string& path) {
        std::string s;
        readWholeFile(path, s);
        return s;
    }
    // The day file of a kind for the clock's current day, e.g. .../Msg_LogIn2/20261213.log.
    std::string today(std::string_view kind) { return journalFile(kind, clock.t); }

    SiteSandbox sandbox{{.logLevel = 10, .siteJournal = true}};
    int savedWait = 0;
    TestClock clock{encodeDateTime(2026, 12, 13, 10, 20, 30), 0};
};

// Builds raw bytes from ints; values above 127 become negative chars with the same bits.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

}  // namespace

// ---------------------------------------------------------------- record layout

TEST_F(JournalTest, RecordBytesFollowTheFixedLayout) {
    TrecLog rec;
    // Texts are stored as a length byte and the bytes, an int as 4 bytes low first, a moment as 8
    // bytes. The length field counts 29 while the record holds only 24 bytes.
    rec.addText("Аб").addInt(0x01020304).addMoment(1.5).addText("").addInt(-2);
    // 4 + (2 + 2) + 5 + 9 + (0 + 2) + 5 = 29
    const std::string expected =
        bytes({29, 0, 0, 0}) + bytes({2, 0xC0, 0xE1}) + bytes({0x04, 0x03, 0x02, 0x01}) +
        bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}) + bytes({0}) + bytes({0xFE, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(encodeJournalRecord(rec), expected);
}

TEST_F(JournalTest, ALongTextIsStoredCutTo255WhileTheLengthCountsTheWholeText) {
    // 300 characters, 600 bytes in UTF-8.
    std::string longText;
    for (int i = 0; i < 300; ++i) longText += "Ж";
    TrecLog rec;
    rec.addText(longText);
    const std::string enc = encodeJournalRecord(rec);
    // Stored as a length byte of 255 and 255 single-byte characters, while the length field still
    // counts all 300.
    ASSERT_EQ(enc.size(), 4u + 1 + 255);
    EXPECT_EQ(enc.substr(0, 4), bytes({0x32, 0x01, 0, 0}));  // 4 + 300 + 2 = 306
    EXPECT_EQ(static_cast<unsigned char>(enc[4]), 255);
    EXPECT_EQ(enc.substr(5), std::string(255, '\xC6'));

    std::string err;
    ASSERT_TRUE(journalAppend("UserDo", rec, err)) << err;
    std::vector<TrecLog> recs;
    ASSERT_TRUE(journalRead(today("UserDo"), "1", recs, err)) << err;
    ASSERT_EQ(recs.size(), 1u);
    // Reading back gives the first 255 characters of the text.
    EXPECT_EQ(recs[0].fields[0].text, cutChars(longText, 255));
}

// ---------------------------------------------------------------- day files

TEST_F(JournalTest, TheFirstRecordOfADayCreatesTheFolderAndTheDayFile) {
    const std::string dir = journalDir() + "/Msg_LogIn2";
    EXPECT_EQ(journalDir(), (sandbox.root() / "logU").string());
    ASSERT_FALSE(dirExists(dir));

    TrecLog a, b;
    a.addText("a");
    b.addText("bb");
    std::string err;
    ASSERT_TRUE(journalAppend("Msg_LogIn2", a, err)) << err;
    ASSERT_TRUE(journalAppend("Msg_LogIn2", b, err)) << err;
    EXPECT_EQ(today("Msg_LogIn2"), dir + "/20261213.log");
    // Both records follow one another in the day file with nothing between them.
    EXPECT_EQ(read(dir + "/20261213.log"), encodeJournalRecord(a) + encodeJournalRecord(b));

    // TDateTime counts days, so adding 1 moves to 14.12.2026.
    clock.t += 1;  // the next day starts a file of its own
    ASSERT_TRUE(journalAppend("Msg_LogIn2", a, err)) << err;
    EXPECT_EQ(read(dir + "/20261214.log"), encodeJournalRecord(a));
    // The earlier file is unchanged: a plus b, b being one byte longer ("bb" against "a").
    EXPECT_EQ(read(dir + "/20261213.log").size(), 2 * encodeJournalRecord(a).size() + 1);
}

TEST_F(JournalTest, AKindThatIsNotAPlainNameIsRefused) {
    TrecLog rec;
    rec.addText("x");
    // An empty name, ".." and names with a slash could point outside the journal folder; none
    // creates anything, as the check on Objects confirms.
    for (const char* kind : {"", "..", "../Objects", "a/b"}) {
        std::string err;
        EXPECT_FALSE(journalAppend(kind, rec, err)) << kind;
        EXPECT_NE(err.find("недопустимое имя журнала"), std::string::npos) << kind;
    }
    EXPECT_FALSE(fs::exists(sandbox.root() / "Objects"));
}

// ---------------------------------------------------------------- description files

TEST_F(JournalTest, DescriptionFilesListTypesKeyFieldAndCaptions) {
    // Type digits as used in the reads below: 3 is a moment, 1 a text, 2 an int. Index marks the
    // key field, vis the shown columns, and [start_log] holds one caption per field in order.
    ASSERT_TRUE(ensureJournals());
    struct Case {
        const char* kind;
        const char* descr;
        const char* type;
        const char* index;
        const char* vis;
        std::vector<std::string> captions;
    };
    const Case cases[] = {
        {"Msg_LogOut2",
         "Журнал передачи",
         "111113",
         "000001",
         "111111",
         {"Вид сообщения", "Получатель", "Катег.срочн.", "Размер приложения", "Приложение",
          "Время отправки"}},
        {"MsgLogIn",
         "Входящие  сообщения",
         "31113311121",
         "10000000000",
         "11111111111",
         {"Время записи", "Действие", "Отправитель", "Получатель", "Время создания", "Крайний срок",
          "Название", "Гриф секр.", "Катег.срочн.", "Размер приложения", "Приложение"}},
        {"UserDo",
         "Действия пользователя",
         "311",
         "100",
         "111",
         {"Время", "Пользователь", "Действие"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        IniFile ini(journalDescrFile(c.kind));
        ASSERT_TRUE(ini.load());
        ASSERT_TRUE(ini.existed());
        std::string v;
        auto value = [&](const char* section, const std::string& key) {
            v.clear();
            ini.readValue(section, key, v);
            return v;
        };
        EXPECT_EQ(value("log", "descr"), c.descr);
        EXPECT_EQ(value("log", "type"), c.type);
        EXPECT_EQ(value("log", "index"), c.index);
        EXPECT_EQ(value("log", "vis"), c.vis);
        EXPECT_EQ(value("log", "day"), "365");
        EXPECT_EQ(value("log", "add"), "1;");
        EXPECT_FALSE(ini.hasKey("log", "conf"));
        EXPECT_FALSE(ini.hasKey("log", "confTyp"));
        EXPECT_EQ(ini.sectionValues("start_log"), c.captions);
        EXPECT_EQ(ini.sectionKeys("start_log").size(), c.captions.size());
        EXPECT_FALSE(ini.hasSection("ERROR"));
        // People read these files: UTF-8 text.
        EXPECT_TRUE(isValidUtf8(read(journalDescrFile(c.kind))));
    }
    // The error journal has no description; the viewer does not list it.
    EXPECT_FALSE(fileExists(journalDescrFile("MsgLogErr")));
    // Only kinds with a description file are listed, in byte order of their names, so "MsgLog..."
    // comes before "Msg_...".
    EXPECT_EQ(describedJournals(),
              (std::vector<std::string>{"MsgLogIn", "MsgLogOut", "MsgLogWork", "Msg_LogIn2",
                                        "Msg_LogOut2", "UserDo"}));
}

TEST_F(JournalTest, ListsOfTheWrongLengthWriteTheErrorVariant) {
    const auto& kind = *findJournalKind("UserDo");
    std::string err;
    // The type list comes from UserDo, while index has two entries and vis three. Differing
    // lengths give an [ERROR] section instead of [log], and loading the description fails.
    ASSERT_TRUE(
        journalDefine("Broken", "Испорченный", kind.fields, 365, 0, -1, {1, 1}, {1, 0, 0}, err))
        << err;
    IniFile ini(journalDescrFile("Broken"));
    ASSERT_TRUE(ini.load());
    std::string means;
    ASSERT_TRUE(ini.readValue("ERROR", "means", means));
    EXPECT_EQ(means, "Списки (тип, индекс, видимость) имеют разный размер!");
    EXPECT_FALSE(ini.hasSection("log"));
    JournalDescr d;
    EXPECT_FALSE(loadJournalDescr("Broken", d, err));
}

TEST_F(JournalTest, AConfigurationNumberAddsConfKeys) {
    const auto& kind = *findJournalKind("UserDo");
    std::string err;
    // The numbers give day=30, confTyp=7 and conf=0 in that order. Index keeps only whether each
    // entry is set ("010"), while its value 2 shows up in add as "2;".
    ASSERT_TRUE(
        journalDefine("Conf", "С конфигурацией", kind.fields, 30, 7, 0, {1, 0, 1}, {0, 2, 0}, err))
        << err;
    IniFile ini(journalDescrFile("Conf"));
    ASSERT_TRUE(ini.load());
    std::string conf, confTyp, vis, index, add, day;
    ini.readValue("log", "conf", conf);
    ini.readValue("log", "confTyp", confTyp);
    ini.readValue("log", "vis", vis);
    ini.readValue("log", "index", index);
    ini.readValue("log", "add", add);
    ini.readValue("log", "day", day);
    EXPECT_EQ(conf, "0");
    EXPECT_EQ(confTyp, "7");
    EXPECT_EQ(vis, "101");
    EXPECT_EQ(index, "010");
    EXPECT_EQ(add, "2;");
    EXPECT_EQ(day, "30");
}

TEST_F(JournalTest, AnExistingDescriptionFileIsNeverRewritten) {
    // The viewer keeps its column widths here; a restart must not lose them.
    const std::string own = "[log]\ndescr=Мой журнал\ntype=3\n[size]\n0=120\n";
    ASSERT_TRUE(writeWholeFile(journalDescrFile("UserDo"), own));
    ASSERT_TRUE(ensureJournals());
    EXPECT_EQ(read(journalDescrFile("UserDo")), own);

    // The second half checks a file ensureJournals made itself: once the viewer has added a [size]
    // section, the next ensureJournals keeps it.
    const std::string transfer = read(journalDescrFile("Msg_LogOut2"));
    ASSERT_FALSE(transfer.empty());
    IniFile ini(journalDescrFile("Msg_LogOut2"));
    ASSERT_TRUE(ini.load());
    ini.writeValue("size", "0", "90");
    ASSERT_TRUE(ini.save());
    ASSERT_TRUE(ensureJournals());
    EXPECT_NE(read(journalDescrFile("Msg_LogOut2")).find("[size]"), std::string::npos);
}

// ---------------------------------------------------------------- concurrent writers

TEST_F(JournalTest, TwoProcessesAppendingToOneDayFileLoseAndMixNothing) {
    // 1500 records from each process; enough that appends of the two overlap in time.
    constexpr int kEach = 1500;
    auto record = [](const std::string& who, int i) {
        TrecLog rec;
        // Lengths vary so that a torn or interleaved record would misalign the reader.
        std::string text = who;
        // Adds 0 to 39 letters, two bytes each in UTF-8.
        for (int k = 0; k < i % 40; ++k) text += "ж";
        rec.addText(text).addInt(i).addMoment(i * 0.5);
        return rec;
    };
    auto writeAll = [&](const std::string& who) {
        for (int i = 0; i < kEach; ++i) {
            std::string err;
            if (!journalAppend("MsgLogWork", record(who, i), err)) return false;
        }
        return true;
    };
    // Flushes stdio buffers before fork, so the child does not write out the parent's buffered
    // output a second time.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running the test framework's exit handlers.
    if (child == 0) _exit(writeAll("дочерний") ? 0 : 1);
    const bool parentOk = writeAll("родитель");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(parentOk);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<TrecLog> recs;
    std::string err;
    bool broken = true;
    // broken starts true so the test sees the reader clear it.
    ASSERT_TRUE(journalRead(today("MsgLogWork"), "123", recs, err, &broken)) << err;
    EXPECT_FALSE(broken);
    ASSERT_EQ(recs.size(), 2u * kEach);
    int next[2] = {0, 0};
    for (const auto& r : recs) {
        ASSERT_EQ(r.fields.size(), 3u);
        // The writer is told by the text's prefix; each writer's numbers must come in as 0, 1, 2
        // and so on, and all 1500 of both must arrive.
        const int who = r.fields[0].text.rfind("родитель", 0) == 0 ? 0 : 1;
        const int i = r.fields[1].intValue;
        ASSERT_EQ(i, next[who]) << "records of one writer keep their order";
        const auto expected = record(who == 0 ? "родитель" : "дочерний", i);
        ASSERT_EQ(r.fields[0].text, expected.fields[0].text);
        ASSERT_EQ(r.fields[2].moment, expected.fields[2].moment);
        ++next[who];
    }
    EXPECT_EQ(next[0], kEach);
    EXPECT_EQ(next[1], kEach);
}

TEST_F(JournalTest, AWriterThatNeverGetsTheLockReportsAndWritesNothing) {
    TrecLog first;
    first.addMoment(clock.t).addText("кто").addText("до");
    std::string err;
    ASSERT_TRUE(journalAppend("UserDo", first, err)) << err;
    const std::string path = today("UserDo");
    // A read-only descriptor is enough to take an exclusive flock.
    const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    // A short wait so the refused record fails quickly.
    journalLockWaitMs = 20;
    logWithJournal("", 1, "Изменена конфигурация", true);
    // Only the first record is in the file; the refused one left no bytes, not even a part.
    EXPECT_EQ(read(path), encodeJournalRecord(first));
    EXPECT_NE(read(logSettings().mainLog)
                  .find("Ошибка при записи в журнал действий: файл журнала " + path +
                        " занят другой программой"),
              std::string::npos);

    ::close(holder);  // released: the next record goes in
    logWithJournal("", 1, "Изменена конфигурация", true);
    std::vector<TrecLog> recs;
    ASSERT_TRUE(journalRead(path, "311", recs, err)) << err;
    // The first record and the one written after the lock was freed; the text is the third field
    // (moment, user, text).
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].fields[2].text, "Изменена конфигурация");
}

// ---------------------------------------------------------------- reading

TEST_F(JournalTest, AFileCutShortLosesOnlyItsBrokenLastRecord) {
    TrecLog a, b;
    a.addMoment(46000.25).addText("первая").addInt(7);
    b.addMoment(46000.75).addText("вторая запись").addInt(-9);
    // Fields are moment, text and int, read with the types "312".
    const std::string good = encodeJournalRecord(a) + encodeJournalRecord(a);
    const std::string last = encodeJournalRecord(b);
    const std::string path = (sandbox.root() / "cut.log").string();

    // Cut inside the length, inside the moment, inside the text and inside the integer.
    for (size_t keep : {size_t{2}, size_t{4}, size_t{9}, size_t{13}, last.size() - 1}) {
        SCOPED_TRACE(keep);
        ASSERT_TRUE(writeWholeFile(path, good + last.substr(0, keep)));
        std::vector<TrecLog> recs;
        std::string err;
        bool broken = false;
        ASSERT_TRUE(journalRead(path, "312", recs, err, &broken)) << err;
        EXPECT_TRUE(broken);
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[1].fields[1].text, "первая");
        EXPECT_EQ(recs[1].fields[2].intValue, 7);
    }
    // With b whole, the same file reads as three records and broken stays false.
    ASSERT_TRUE(writeWholeFile(path, good + last));
    std::vector<TrecLog> recs;
    std::string err;
    bool broken = true;
    ASSERT_TRUE(journalRead(path, "312", recs, err, &broken)) << err;
    EXPECT_FALSE(broken);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].fields[0].moment, 46000.75);
    EXPECT_EQ(recs[2].fields[1].text, "вторая запись");
    EXPECT_EQ(recs[2].fields[2].intValue, -9);
}

// A writer killed in the middle of its record leaves the first part of it at the end of the day
// file; the next writer must not put its record behind that part, or every later record would
// be read shifted.
TEST_F(JournalTest, ARecordTornByAKilledWriterIsDroppedAndTheRecordsAfterItAreReadWhole) {
    auto rec = [&](const char* who, const char* what) {
        TrecLog r;
        // Moment, user and action, read with "311".
        r.addMoment(clock.t).addText(who).addText(what);
        return r;
    };
    const std::string path = today("UserDo");
    // The size of the record that is cut below.
    const size_t tornSize = encodeJournalRecord(rec("оператор", "Удаление объекта")).size();
    // Cut inside the length, the moment, the first text and just before the end.
    for (size_t keep : {size_t{2}, size_t{7}, size_t{15}, tornSize - 1}) {
        SCOPED_TRACE(keep);
        fs::remove(path);
        std::string err;
        ASSERT_TRUE(journalAppend("UserDo", rec("root", "Вход"), err)) << err;
        ASSERT_TRUE(journalAppend("UserDo", rec("root", "Настройка каналов"), err)) << err;
        // The size after two whole records; cutting the file to whole + keep leaves only the first
        // keep bytes of the third, as a killed writer would.
        const size_t whole = read(path).size();
        ASSERT_TRUE(journalAppend("UserDo", rec("оператор", "Удаление объекта"), err)) << err;
        fs::resize_file(path, whole + keep);

        // This append finds the torn tail and drops it before writing, so both later records start
        // where the reader expects; the torn record is missing from the list below.
        ASSERT_TRUE(journalAppend("UserDo", rec("оператор", "Выход"), err)) << err;
        ASSERT_TRUE(journalAppend("UserDo", rec("root", "Выход"), err)) << err;
        std::vector<TrecLog> recs;
        bool broken = true;
        ASSERT_TRUE(journalRead(path, "311", recs, err, &broken)) << err;
        EXPECT_FALSE(broken);
        std::vector<std::string> texts;
        for (const auto& r : recs) texts.push_back(r.fields[1].text + ": " + r.fields[2].text);
        EXPECT_EQ(texts, (std::vector<std::string>{"root: Вход", "root: Настройка каналов",
                                                   "оператор: Выход", "root: Выход"}));
    }
    // The diagnostic log notes each dropped tail with the file's path.
    EXPECT_NE(sandbox.logText().find("Журнал " + path + ": отброшена неполная запись"),
              std::string::npos);
}

TEST_F(JournalTest, AnAppendLeavesATailAloneThatDoesNotFollowWholeRecordsOfItsOwnLayout) {
    // A record whose length field is not what this system writes: whatever follows it is not
    // ours to judge, so nothing is cut.
    const std::string path = today("UserDo");
    // A length field of 0 cannot be this layout's, whose count is at least 4. What follows it,
    // including the two stray bytes at the end, is left as it is and the new record goes after it.
    const std::string foreign = bytes({0, 0, 0, 0}) + bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}) +
                                bytes({1, 'a', 1, 'b'}) + bytes({9, 0});
    ASSERT_TRUE(writeWholeFile(path, foreign));
    TrecLog r;
    r.addMoment(clock.t).addText("root").addText("Вход");
    std::string err;
    ASSERT_TRUE(journalAppend("UserDo", r, err)) << err;
    EXPECT_EQ(read(path), foreign + encodeJournalRecord(r));
}

TEST_F(JournalTest, ALengthByteBeyondTheEndOfTheFileEndsTheList) {
    const std::string path = (sandbox.root() / "overrun.log").string();
    TrecLog a;
    a.addText("ok");
    // After a whole record come a length of 10 and a text length byte of 255 with only three bytes
    // behind it. The reader stops there, reports broken and keeps the record before.
    ASSERT_TRUE(writeWholeFile(path, encodeJournalRecord(a) + bytes({10, 0, 0, 0, 255}) + "abc"));
    std::vector<TrecLog> recs;
    std::string err;
    bool broken = false;
    ASSERT_TRUE(journalRead(path, "1", recs, err, &broken)) << err;
    EXPECT_TRUE(broken);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].fields[0].text, "ok");
}

TEST_F(JournalTest, ReadingRefusesAMissingFileAndUnknownTypeDigits) {
    std::vector<TrecLog> recs;
    std::string err;
    const std::string missing = (sandbox.root() / "none.log").string();
    // A missing file fails with its path in the message.
    EXPECT_FALSE(journalRead(missing, "1", recs, err));
    EXPECT_EQ(err, "Указанного журнала нет " + missing);

    ASSERT_TRUE(writeWholeFile(missing, bytes({5, 0, 0, 0, 0})));
    // An empty type list, an unknown digit 7 and the digit 0 are each refused.
    for (const char* types : {"", "17", "0"}) {
        EXPECT_FALSE(journalRead(missing, types, recs, err)) << types;
        EXPECT_FALSE(err.empty());
    }
    // The viewer's date-only and time-only digits read as moments, "4" as text.
    ASSERT_TRUE(
        writeWholeFile(missing, bytes({0, 0, 0, 0}) + bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}) +
                                    bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}) + bytes({1, 'x'})));
    // Fields are taken by the type digits: 5 and 6 read 8-byte moments, 4 a text.
    ASSERT_TRUE(journalRead(missing, "564", recs, err)) << err;
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].fields[0].moment, 1.5);
    EXPECT_EQ(recs[0].fields[1].moment, 1.0);
    EXPECT_EQ(recs[0].fields[2].text, "x");
}

// ---------------------------------------------------------------- journal operations

TEST_F(JournalTest, ActionOneWithItsOwnTextGoesToTheOutgoingJournal) {
    const TDateTime created = encodeDateTime(2026, 12, 12, 9, 0, 0);
    const TDateTime deadline = encodeDateTime(2026, 12, 20, 18, 30, 0);
    // The stored order differs from the argument order. f[2] holds the third argument, f[3] the
    // last, f[4] and f[5] the created and deadline moments (arguments six and five), then title,
    // secrecy, urgency, size and attachment.
    ASSERT_TRUE(journalAction(1, "Подготовка сообщения к отправке", "Иванов (Центр)", 1234,
                              deadline, created, "срочное", "несекретно", "отчёт.txt", "Сводка",
                              "Север"));
    std::vector<TrecLog> recs;
    std::string err;
    ASSERT_TRUE(journalRead(today("MsgLogOut"), "31113311121", recs, err)) << err;
    ASSERT_EQ(recs.size(), 1u);
    const auto& f = recs[0].fields;
    EXPECT_EQ(f[0].moment, clock.t);
    EXPECT_EQ(f[1].text, "Подготовка сообщения к отправке");
    EXPECT_EQ(f[2].text, "Иванов (Центр)");
    EXPECT_EQ(f[3].text, "Север");
    EXPECT_EQ(f[4].moment, created);
    EXPECT_EQ(f[5].moment, deadline);
    EXPECT_EQ(f[6].text, "Сводка");
    EXPECT_EQ(f[7].text, "несекретно");
    EXPECT_EQ(f[8].text, "срочное");
    EXPECT_EQ(f[9].intValue, 1234);
    EXPECT_EQ(f[10].text, "отчёт.txt");

    // Dates appear in the form "dd.mm.yy  hh:mm:ss". Urgency and secrecy are left out of the text
    // line.
    const std::string line =
        "Подготовка сообщения к отправке отпр.:Иванов (Центр) получ.:Север создано:12.12.26  "
        "09:00:00 крайний :20.12.26  18:30:00 название:Сводка размер прил.:1234 прил.:отчёт.txt";
    // The site journal gets the line as is, the main log with a full stop added.
    EXPECT_NE(read(siteJournalFile()).find(line + "\n"), std::string::npos);
    EXPECT_NE(read(logSettings().mainLog).find(line + ".\n"), std::string::npos);
    // Only the outgoing journal's folder was made.
    for (const char* other : {"MsgLogIn", "MsgLogWork", "MsgLogErr"})
        EXPECT_FALSE(dirExists(journalDir() + "/" + other)) << other;
}

TEST_F(JournalTest, EachActionHasItsJournalAndDefaultText) {
    struct Case {
        int action;
        const char* kind;
        const char* text;
        bool siteJournal;
    };
    // An empty text is replaced by each action's default. An unknown action (9) goes to MsgLogErr
    // with a text starting "?". Only actions 0 and 1 reach the site journal, while every action
    // reaches the main log.
    const Case cases[] = {
        {0, "MsgLogIn", "Получение сообщения", true},
        {1, "MsgLogOut", "Подготовка к отправке", true},
        {2, "MsgLogWork", "Работа с сообщением", false},
        {9, "MsgLogErr", "?Неизвестное действие с сообщением", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(
            journalAction(c.action, "", "s", 0, 0, 0, "несрочное", "секретно", "", "t", "r"));
        std::vector<TrecLog> recs;
        std::string err;
        ASSERT_TRUE(journalRead(today(c.kind), "31113311121", recs, err)) << err;
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].fields[1].text, c.text);
        const bool inSiteJournal =
            read(siteJournalFile()).find(std::string(c.text) + " отпр.:s") != std::string::npos;
        EXPECT_EQ(inSiteJournal, c.siteJournal);
        EXPECT_NE(read(logSettings().mainLog).find(std::string(c.text) + " отпр.:s получ.:r"),
                  std::string::npos);
    }
}

TEST_F(JournalTest, AUserRecordNamesTheUserTheProcessRunsAs) {
    // The name of the user the test process runs as, expected in the record's second field.
    const std::string user = journalUserName();
    EXPECT_FALSE(user.empty());
    std::string err;
    ASSERT_TRUE(journalUser("Вход в программу", err)) << err;
    std::vector<TrecLog> recs;
    ASSERT_TRUE(journalRead(today("UserDo"), "311", recs, err)) << err;
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].fields[0].moment, clock.t);
    EXPECT_EQ(recs[0].fields[1].text, user);
    EXPECT_EQ(recs[0].fields[2].text, "Вход в программу");
}

TEST_F(JournalTest, AFailedRecordIsLoggedAndDoesNotStopTheCaller) {
    // A plain file where the kind's folder belongs: the folder cannot be made.
    ASSERT_TRUE(writeWholeFile(journalDir() + "/MsgLogIn", "x"));
    // The failure comes back as false and an error line in the main log, and the test carries on
    // to check it.
    EXPECT_FALSE(journalAction(0, "", "s", 0, 0, 0, "", "", "", "", ""));
    EXPECT_NE(read(logSettings().mainLog).find("Ошибка при записи в журнал: "), std::string::npos);
}
