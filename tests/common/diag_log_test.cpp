// The diagnostic log: filtering, folding, marks, header and rotation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "switches.h"
#include "file_helpers.h"
#include "date_time.h"
#include "test_clock.h"
#include "diag_log.h"

namespace {

// Fixture for the log tests. Each test gets a folder named by pid and test name, so runs side by
// side never share files. The log settings are saved and replaced by defaults at level 10, with
// the main log in that folder. The clock is fixed at 13.12.2026 10:20:30.456, which every expected
// stamp below is built from.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("logtest_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever an earlier run that died left under the same name, so the first line of
        // a test starts a fresh log.
        std::filesystem::remove_all(dir);
        saved = logSettings();
        logSettings() = LogSettings{};
        logSettings().level = 10;
        logSettings().mainLog = (dir / "prog.log").string();
        // The folding tests rely on state kept between logLine calls; it is cleared here so
        // nothing counted in an earlier test carries into this one.
        resetLogState();
    }
    void TearDown() override {
        setClock(nullptr);
        // Settings go back as they were found, because tests outside this fixture (LogSwitches,
        // DailyLogs) use the same logSettings().
        logSettings() = saved;
        resetLogState();
        std::filesystem::remove_all(dir);
    }
    std::string read(const std::string& path) {
        std::string s;
        readWholeFile(path, s);
        return s;
    }
    std::filesystem::path dir;
    LogSettings saved;
    // The stamps "13.12.26 10:20:30" come from this start; the .456 milliseconds appear only at
    // verbose levels (see VerboseLevelsStampMilliseconds).
    TestClock clock{encodeDateTime(2026, 12, 13, 10, 20, 30, 456), 0};
};

}  // namespace

// Three equal lines: the first is written and the two repeats become one count line when a
// different text arrives. That line is indented by 17 spaces, the width of "13.12.26 10:20:30".
TEST_F(LogTest, FoldsRepeatsIntoACountLine) {
    for (int i = 0; i < 3; ++i) logLine("", "связь потеряна", 1);
    logLine("", "связь есть", 1);
    EXPECT_EQ(read(logSettings().mainLog),
              "13.12.26 10:20:30 связь потеряна\n"
              "                 2 пвт: связь потеряна\n"
              "13.12.26 10:20:30 связь есть\n");
}

// A single repeat is written again as the line itself, not as a count line with 1.
TEST_F(LogTest, WritesASingleRepeatAsItsOwnLine) {
    logLine("", "a", 1);
    logLine("", "a", 1);
    logLine("", "b", 1);
    EXPECT_EQ(read(logSettings().mainLog), "13.12.26 10:20:30 a\n13.12.26 10:20:30 a\n13.12.26 10:20:30 b\n");
}

// Two texts that alternate for ever (a loop failing again and again) are written 20 times a
// minute each; the rest are counted into one line per text once the minute is over. Tracing
// levels are written whole.
TEST_F(LogTest, TextsRepeatedBetweenOthersAreHeldBackPastTwentyAMinuteAndCounted) {
    // written is the number of lines each text gets in the first minute; count is the line
    // expected after the minute, or nullptr where no count line may appear at all.
    struct Case {
        int level;
        size_t written;  // lines of each text in the first minute
        const char* count;
    };
    // At level 1, 50 alternating pairs give 20 written lines of each text and 30 counted ones. At
    // level 12 all 50 of each are written and nothing is counted.
    for (const Case c : {Case{1, 20, "                 30 пвт: отказ a"}, Case{12, 50, nullptr}}) {
        SCOPED_TRACE(c.level);
        resetLogState();
        std::filesystem::remove_all(dir);
        // Level 12 lets the level-12 case through the filter; the level-1 case passes at any
        // level.
        logSettings().level = 12;
        for (int i = 0; i < 50; ++i) {
            logLine("", "отказ a", c.level);
            logLine("", "отказ b", c.level);
            // 500 ms per pair: the 50 pairs span 25 s, all inside one minute.
            clock.advanceMs(500);
        }
        const std::string first = read(logSettings().mainLog);
        size_t lines = 0;
        // Count lines are not written before the minute is over, so every match here is a whole "
        // отказ a" line.
        for (size_t at = first.find(" отказ a\n"); at != std::string::npos; at = first.find(" отказ a\n", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.written);
        // Past the minute, the next line of another text brings out the held counts of both texts.
        clock.advanceSeconds(61);
        logLine("", "другое", 1);
        const std::string all = read(logSettings().mainLog);
        if (c.count) {
            EXPECT_NE(all.find(std::string(c.count) + "\n"), std::string::npos) << all;
            EXPECT_NE(all.find("30 пвт: отказ b\n"), std::string::npos) << all;
        } else {
            EXPECT_EQ(all.find("пвт"), std::string::npos) << all;
        }
        EXPECT_NE(all.find(" другое\n"), std::string::npos);
    }
}

// With level 10, a line of level 11 is dropped and one of level 10 kept.
TEST_F(LogTest, SkipsLinesAboveTheLevel) {
    logLine("", "verbose", 11);
    logLine("", "kept", 10);
    EXPECT_EQ(read(logSettings().mainLog), "13.12.26 10:20:30 kept\n");
}

// The header comes first. A "`" line gets an empty line before it and no space after the stamp.
// "~" drops the stamp. "^" is indented by 18 spaces (stamp plus space). An empty text writes an
// empty line.
TEST_F(LogTest, LeadingMarksShapeTheLine) {
    setLogHeader("linkSvc v1");
    logLine("", "`start", 1);
    logLine("", "~raw", 1);
    logLine("", "^cont", 1);
    logLine("", "", 1);
    EXPECT_EQ(read(logSettings().mainLog),
              "linkSvc v1\n"
              "\n13.12.26 10:20:30`start\n"
              "raw\n"
              "                  cont\n"
              "\n");
}

// Level 13 shortens the date to day and month and adds milliseconds.
TEST_F(LogTest, VerboseLevelsStampMilliseconds) {
    logSettings().level = 13;
    logLine("", "x", 13);
    EXPECT_EQ(read(logSettings().mainLog), "13.12 10:20:30.456 x\n");
}

TEST_F(LogTest, RotatesIntoTenOlderFiles) {
    logSettings().maxSize = 100;
    for (int i = 0; i < 40; ++i) logLine("", "line number " + std::to_string(i) + " with some text", 1);
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.substr(0, 7), "prog.lo") << name;
        ++files;
    }
    EXPECT_EQ(files, 11);
    EXPECT_TRUE(fileExists((dir / "prog.lo9").string()));
    EXPECT_NE(read((dir / "prog.lo0").string()).find("line number 38"), std::string::npos);
}

// Another program writes the same log (the workstation and the agent share one, the service and
// siteCtl the site journal) while this one keeps it open: its lines count towards the limit once
// the name is looked at again (within a second), a log it renamed or removed is opened afresh
// within a second (lines written to a removed one before it is noticed are gone with it),
// and a line that would pass the limit looks first, so that a log the other
// program has just rotated is not rotated a second time.
TEST_F(LogTest, AnotherWriterOfTheSameLogLosesNoLinesAndTheLimitHolds) {
    using Files = std::map<std::string, std::string>;
    // Stamps before and after the one-second advance in each case.
    const std::string at0 = "13.12.26 10:20:30 ", at1 = "13.12.26 10:20:31 ";
    // Its line is 18 + 41 + 1 = 60 bytes. After the "раз" line (18 + 6 + 1 = 25, "раз" being six
    // UTF-8 bytes) the file holds 85, so the 25-byte "два" line would take it to 110, past the
    // limit of 100.
    const std::string longText(41, 'L');
    struct Case {
        const char* name;
        std::vector<std::string> before;  // our lines before the other program acts
        std::function<void(const std::filesystem::path& log)> other;
        Files expected;  // the folder afterwards; "два" follows the other at once, "три" a second later
    };
    // Writes as another program would: its own descriptor opened with O_APPEND, closed at once.
    auto append = [](const std::filesystem::path& p, const std::string& text) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    };
    // With its newline this is 60 bytes, again 85 after our "раз" line.
    const std::string others(59, 'x');
    // In the first case all lines end in prog.lo0 and no prog.log is left: 25 + 60 + 25 + 25 = 135
    // bytes passed the limit and the file was rotated with nothing lost. In the second, "два"
    // still reaches the renamed file and "три" a new prog.log.
    const Case cases[] = {
        {"appends: its bytes take the file past the limit",
         {"раз"},
         [&](const std::filesystem::path& p) { append(p, others + "\n"); },
         {{"prog.lo0", at0 + "раз\n" + others + "\n" + at0 + "два\n" + at1 + "три\n"}}},
        {"renames it away",
         {"раз"},
         [](const std::filesystem::path& p) { std::filesystem::rename(p, p.parent_path() / "prog.old"); },
         {{"prog.old", at0 + "раз\n" + at0 + "два\n"}, {"prog.log", at1 + "три\n"}}},
        {"rotates it just before our line would pass the limit",
         {"раз", longText},
         [&](const std::filesystem::path& p) {
             // Acts out the other program rotating: the log becomes prog.lo0 and a new log starts
             // with its own line.
             std::filesystem::rename(p, p.parent_path() / "prog.lo0");
             append(p, "чужая строка\n");
         },
         {{"prog.lo0", at0 + "раз\n" + at0 + longText + "\n"},
          {"prog.log", "чужая строка\n" + at0 + "два\n" + at1 + "три\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLogState();
        std::filesystem::remove_all(dir);
        // Each case restarts the clock so that at0 and at1 match.
        clock.t = encodeDateTime(2026, 12, 13, 10, 20, 30, 456);
        logSettings().maxSize = 100;
        for (const std::string& text : c.before) logLine("", text, 1);
        c.other(logSettings().mainLog);
        logLine("", "два", 1);
        // One second later the log's name is looked at again, which is when the other program's
        // change is noticed.
        clock.advanceMs(1000);
        logLine("", "три", 1);
        Files found;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            found[e.path().filename().string()] = read(e.path().string());
        EXPECT_EQ(found, c.expected);
    }
}

// logJournal writes the line to the journal file as given and to the main log with a full stop
// added; logBoth with true writes to both without the full stop.
TEST_F(LogTest, JournalLinesAlsoReachTheMainLog) {
    logSettings().journal = (dir / "Журнал ТС.txt").string();
    logJournal(logSettings().journal, 1, "сигнал");
    logBoth(1, true, "оба");
    EXPECT_EQ(read(logSettings().journal), "13.12.26 10:20:30 сигнал\n13.12.26 10:20:30 оба\n");
    EXPECT_EQ(read(logSettings().mainLog), "13.12.26 10:20:30 сигнал.\n13.12.26 10:20:30 оба\n");
}

TEST_F(LogTest, TraceKeepsOneOlderFile) {
    const std::string trace = (dir / "prog_tmp.log").string();
    const std::string chunk(100000, 'x');
    // Twelve 100000-byte lines: the trace rotates into a single prog_tmp.lo and the current file
    // stays under 1024000 bytes.
    for (int i = 0; i < 12; ++i) traceLine(trace, chunk);
    EXPECT_TRUE(fileExists((dir / "prog_tmp.lo").string()));
    EXPECT_LT(fileSize(trace), 1024000);
}

// The ini file sets level 7. "-debug=15" overrides it, "/debug=x" gives 10, bare "/debug" keeps
// the 12 already set, a size of 700000 K becomes 600000000, and an unreadable size gives 500000
// rather than the 400000 default. The switch names match in any case.
TEST(LogSwitches, DebugAndSizeSwitchesOverrideTheIniKey) {
    const LogSettings saved = logSettings();
    const std::string ini = (std::filesystem::temp_directory_path() / ("logsw_" + std::to_string(::getpid()) + ".ini")).string();
    writeWholeFile(ini, "[common]\ndebug level=7\n");
    struct Case {
        std::vector<std::string> args;
        int levelBefore;
        int level;
        int64_t maxSize;
    } cases[] = {
        {{}, 0, 7, 400000},
        {{"-debug=15"}, 0, 15, 400000},
        {{"/debug=x"}, 0, 10, 400000},
        {{"/debug"}, 12, 12, 400000},
        {{"-debugLogSizeK=700000"}, 0, 7, 600000000},
        {{"-debuglogsizek=abc"}, 0, 7, 500000},
    };
    for (const auto& c : cases) {
        // Each case starts from defaults so that one case's level or size cannot leak into the
        // next.
        logSettings() = LogSettings{};
        logSettings().level = c.levelBefore;
        setCommandLine(c.args);
        applyLogSwitches(ini);
        EXPECT_EQ(logSettings().level, c.level) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(logSettings().maxSize, c.maxSize) << (c.args.empty() ? "" : c.args[0]);
    }
    std::string text;
    readWholeFile(ini, text);
    EXPECT_EQ(text, "[common]\ndebug level=7\n");  // read without write-back
    // The command line is cleared so that later tests see no switches.
    setCommandLine(std::vector<std::string>{});
    logSettings() = saved;
    std::filesystem::remove(ini);
}

// Names are linkSvc_YYMMDD.log. From 13.12.26, files from 12.11.26 to 13.01.27 stay (an upper-case
// name too), a day beyond either end is removed, and so are names of another form.
TEST(DailyLogs, KeepOnlyTheMonthAroundToday) {
    const auto dir = std::filesystem::temp_directory_path() / ("servLogs_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const TDateTime today = encodeDateTime(2026, 12, 13, 9);
    EXPECT_EQ(fileNameOf(dailyLogName(dir.string(), today)), "linkSvc_261213.log");
    const char* kept[] = {"linkSvc_261112.log", "linkSvc_261213.log", "linkSvc_270113.log", "LINKSVC_261201.LOG"};
    const char* gone[] = {"linkSvc_261111.log", "linkSvc_270114.log", "a.txt", "zzz.log"};
    for (const char* n : kept) writeWholeFile((dir / n).string(), "x");
    for (const char* n : gone) writeWholeFile((dir / n).string(), "x");
    pruneDailyLogs(dir.string(), today);
    for (const char* n : kept) EXPECT_TRUE(fileExists((dir / n).string())) << n;
    for (const char* n : gone) EXPECT_FALSE(fileExists((dir / n).string())) << n;
    std::filesystem::remove_all(dir);
}

// Under the service manager the site journal's lines also go to its journal stream, each with the
// priority an operator filters by; the daily files are unchanged.
TEST_F(LogTest, SiteJournalLinesReachTheJournalStreamWithTheirPriority) {
    // The stream is a plain file here, so what reaches the journal stream descriptor can be read
    // back.
    const std::string stream = (dir / "stream").string(), journal = (dir / "journal.txt").string();
    std::filesystem::create_directories(dir);
    const int fd = ::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    logSettings().journal = journal;
    logSettings().journalStreamFd = fd;
    // Levels 1, 3 and 5 come out as <3>, level 0 as <6> and logJournal's level 2 as <4>. The "`"
    // mark is dropped. Lines not meant for the journal (false), lines above level 10 and the empty
    // line never reach the stream.
    logBoth(1, true, "Ошибка чтения списка каналов: нет файла");
    logBoth(3, true, "BETA: прием файла \"x\" прекращен из-за ошибок записи");
    logBoth(0, true, "`Начало работы, ver 2");
    logBoth(5, true, "-- не удалось создать канал");
    logBoth(4, false, "только в протоколе");
    logBoth(11, true, "выше уровня протоколирования");
    logBoth(0, true, "");
    logJournal(journal, 2, "Отвергнута визитка объекта GAMMA");
    ::close(fd);
    EXPECT_EQ(read(stream),
              "<3>Ошибка чтения списка каналов: нет файла\n"
              "<3>BETA: прием файла \"x\" прекращен из-за ошибок записи\n"
              "<6>Начало работы, ver 2\n"
              "<3>-- не удалось создать канал\n"
              "<4>Отвергнута визитка объекта GAMMA\n");
    EXPECT_NE(read(journal).find("13.12.26 10:20:30 Ошибка чтения списка каналов: нет файла\n"), std::string::npos);
}
