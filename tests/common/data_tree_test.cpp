// Data tree paths, queue names, registration numbers and events, on real temporary trees.
#include "data_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "site_sandbox.h"
#include "test_clock.h"
#include "diag_log.h"
#include "parameter_files.h"
#include "durable_file.h"
#include "event_journal.h"
#include "streams.h"

namespace {

// A site installed in <tmp>/Soft/Bin, so the tree is <tmp>/Soft/tsMdm.
class TreeTest : public ::testing::Test {
protected:
    // Each test starts with the remembered registration number forgotten and, at its end, the real
    // clock back in place of any TestClock.
    void SetUp() override { resetRegNoMemory(); }
    void TearDown() override { setClock(nullptr); }
    SiteSandbox sandbox{{.programDir = "Soft/Bin", .mainLog = ""}};
    const std::string tmp = sandbox.path();
};

// The content is n bytes of 'x', so the file size, and with it the size class of a queue name, is
// known exactly.
void writeBytes(const std::string& path, size_t n) {
    std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

}  // namespace

// The base folder is the parent of the program folder and the tree is "tsMdm" in it; a trailing
// slash and a "." part do not change the result.
TEST(TrPathRoots, TreeAndJournalFollowTheProgramFolderOverride) {
    struct Case {
        const char* programDir;
        const char* base;
        const char* root;
    } cases[] = {
        {"/x/Soft/Bin", "/x/Soft", "/x/Soft/tsMdm"},
        {"/x/Soft/Bin/", "/x/Soft", "/x/Soft/tsMdm"},
        {"/x/Soft/./Bin", "/x/Soft", "/x/Soft/tsMdm"},
        {"/Bin", "", "/tsMdm"},  // the file system root stands in for a drive root
    };
    for (const auto& c : cases) {
        setenv(kProgramDirEnv, c.programDir, 1);
        EXPECT_EQ(baseDir(), c.base) << c.programDir;
        EXPECT_EQ(trRootDir(), c.root) << c.programDir;
    }
    // The journal and the temp folder lie in the base folder, the settings file and the main log
    // in the program folder.
    setenv(kProgramDirEnv, "/x/Soft/Bin", 1);
    EXPECT_EQ(programDir(), "/x/Soft/Bin");
    EXPECT_EQ(siteJournalFile(), "/x/Soft/Журнал ТС.txt");
    EXPECT_EQ(commonCfgFile(), "/x/Soft/Bin/opDesk.cfg");
    EXPECT_EQ(mainLogFile(), "/x/Soft/Bin/modem.log");
    EXPECT_EQ(tempDir(), "/x/Soft/temp");
    // Changing the variable takes effect at once: nothing is cached.
    setenv(kProgramDirEnv, "/y/Other/Bin", 1);
    EXPECT_EQ(trRootDir(), "/y/Other/tsMdm");
    // With the variable gone a program folder is still found, and it is an absolute path.
    unsetenv(kProgramDirEnv);
    EXPECT_FALSE(programDir().empty());
    EXPECT_EQ(programDir().front(), '/');
}

// Object numbers are written in eight characters, zero-padded after any minus sign: 123 gives
// "00000123", -5 gives "-0000005", -1234567 fills the eight as it is.
TEST(TrPathRoots, FoldersAndFilesHaveTheirFixedNames) {
    setenv(kProgramDirEnv, "/x/Soft/Bin", 1);
    const std::string r = "/x/Soft/tsMdm/";
    EXPECT_EQ(trobDir(123), r + "Objects/00000123");
    EXPECT_EQ(msgDir(123), r + "Msgs/00000123");
    EXPECT_EQ(msgNowDir(123), r + "Msgs/00000123/now");
    EXPECT_EQ(trobDir(-5), r + "Objects/-0000005");
    EXPECT_EQ(msgDir(-1234567), r + "Msgs/-1234567");
    EXPECT_EQ(trobDir(0), r + "Objects/00000000");
    // Kinds 1, 2 and 3 give the suffixes self, throw and local; 9 gives err.
    EXPECT_EQ(trobInfoFile(7, 1), r + "Objects/00000007/TrobInfo.self");
    EXPECT_EQ(trobInfoFile(7, 2), r + "Objects/00000007/TrobInfo.throw");
    EXPECT_EQ(trobInfoFile(7, 3), r + "Objects/00000007/TrobInfo.local");
    EXPECT_EQ(trobInfoFile(7, 9), r + "Objects/00000007/TrobInfo.err");
    EXPECT_EQ(selfFile(), r + "Self/self.dat");
    EXPECT_EQ(regNoFile(), r + "Self/reg.no");
    EXPECT_EQ(channelCfgFile(), r + "Self/channel.cfg");
    EXPECT_EQ(inpTmpDir(), r + "Ts/InpTmp");
    EXPECT_EQ(sentDir(), r + "Ts/Sent");
    EXPECT_EQ(statFile(12), r + "Ts/Stat/Stat/12.st");
    EXPECT_EQ(cmdDir(), r + "Ts/Stat/Cmd");
    EXPECT_EQ(kwitDir(), r + "Kwit");
    unsetenv(kProgramDirEnv);
}

// The socket path must fit the 107 characters a local socket name allows: with a 90-character
// folder the path is 1+90+6+6+18 = 121 characters, so it is refused with the limit named in the
// error.
TEST(TrPathPipes, SocketPathsAreCheckedAgainstTheSocketLimit) {
    setenv(kProgramDirEnv, "/srv/site/Bin", 1);
    std::string path, error;
    ASSERT_TRUE(pipePath("pipe144_5403_serv", path, error)) << error;
    EXPECT_EQ(path, "/srv/site/tsMdm/Pipes/pipe144_5403_serv");

    // Empty names, ".." and names with a slash are refused, and the output path is cleared on
    // refusal.
    for (const char* bad : {"", "..", "a/b", "../../etc/x"}) {
        EXPECT_FALSE(pipePath(bad, path, error)) << bad;
        EXPECT_TRUE(path.empty());
    }

    setenv(kProgramDirEnv, ("/" + std::string(90, 'd') + "/Bin").c_str(), 1);
    error.clear();
    EXPECT_FALSE(pipePath("pipe144_5403_serv", path, error));
    EXPECT_NE(error.find("107"), std::string::npos) << error;
    EXPECT_NE(error.find("слишком глубоко"), std::string::npos) << error;
    unsetenv(kProgramDirEnv);
}

// Each power of ten raises the digit by one, from '1' below 100 to '7' below 10^8; 10^8 and more,
// and a negative size, give '9'.
TEST(QueueNames, SizeClassDigitFollowsTheThresholds) {
    struct Case {
        int64_t size;
        char digit;
    } cases[] = {{0, '1'},        {99, '1'},         {100, '2'},       {999, '2'},
                 {1000, '3'},     {9999, '3'},       {10000, '4'},     {99999, '4'},
                 {100000, '5'},   {999999, '5'},     {1000000, '6'},   {9999999, '6'},
                 {10000000, '7'}, {99999999, '7'},   {100000000, '9'}, {-1, '9'}};
    for (const auto& c : cases) EXPECT_EQ(sizeClassDigit(c.size), c.digit) << c.size;
    // Urgencies 1 to 9 keep their digit; 0 and anything above 9 give '9', so they sort last.
    const std::pair<int, char> urgencies[] = {{0, '9'}, {1, '1'}, {4, '4'}, {8, '8'}, {9, '9'},
                                              {255, '9'}};
    for (const auto& [u, d] : urgencies) EXPECT_EQ(urgencyDigit(u), d) << u;
}

TEST_F(TreeTest, QueueNameCarriesUrgencySizeSenderNumberTimeAndRegNo) {
    // The fixed clock makes the time part of the name predictable: 2024-03-05 14:07:09 is written
    // "240305140709".
    TestClock clock{encodeDateTime(2024, 3, 5, 14, 7, 9), 0};
    std::string data = tmp + "/report.doc";
    writeBytes(data, 150);

    // Traced: urgency 1 gives '1', 150 bytes give size class '2', then the file name, '#', sender
    // "17", number 3, the time, registration number 42 and ".hold" for a held message.
    EXPECT_EQ(queueFileName(data, "17", 3, 1, 40, 42, true),
              "12report.doc#17-3-240305140709-42.hold");
    EXPECT_EQ(queueFileName(data, "17", 3, 1, 40, 42, false),
              "12report.doc#17-3-240305140709-42.msh");
    // Urgency 0 is not a valid code and sorts last.
    EXPECT_EQ(queueFileName(data, "17", 3, 0, 40, 42, false).substr(0, 2), "92");
    // The text alone decides without attachment; a vanished attachment gives "9".
    EXPECT_EQ(queueFileName("", "17", 1, 2, 40, 5, false), "21#17-1-240305140709-5.msh");
    EXPECT_EQ(queueFileName(tmp + "/gone.bin", "17", 1, 2, 0, 5, false).substr(0, 2), "29");
}

// A non-zero sender number is used as it is; with 0 the name is used, with its slashes and spaces
// taken out.
TEST_F(TreeTest, QueueNameSenderCannotLeaveTheFolder) {
    EXPECT_EQ(queueSender(31, "whatever"), "31");
    std::string sender = queueSender(0, "Узел/../Центр 1");
    EXPECT_EQ(sender.find('/'), std::string::npos);
    EXPECT_EQ(sender.find(' '), std::string::npos);
    std::string name = queueFileName("", "a/../../b", 1, 4, 0, 1, false);
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
}

TEST_F(TreeTest, QueueNameStaysWithinTheFileNameLimit) {
    // The name is 252 bytes (the Cyrillic letter takes two bytes in UTF-8), so with the prefix,
    // sender part and suffix it must be shortened, and the cut must not split that letter.
    std::string data = tmp + "/" + std::string(120, 'n') + "ы" + std::string(130, 'n');
    writeBytes(data, 10);
    std::string name = queueFileName(data, "Sender", 123456, 4, 0, 99, true);
    EXPECT_LE(name.size(), 255u);  // ".hold" is as long as ".wait", longer than ".msh"
    // Urgency 4 and 10 bytes (size class '1').
    EXPECT_EQ(name.substr(0, 2), "41");
    EXPECT_NE(name.find("#Sender-123456-"), std::string::npos);
    EXPECT_TRUE(isValidUtf8(name));
    // The name can really be created.
    std::string folder = tmp + "/q";
    forceDirs(folder);
    std::ofstream(folder + "/" + name) << "x";
    EXPECT_TRUE(fileExists(folder + "/" + name));
}

// Each number is one above the larger of the remembered number and the number in the counter file,
// and is written back to the file: after the file is set back to 5, the remembered 101 gives 102.
TEST_F(TreeTest, RegistrationNumbersRiseAcrossWritersTakingTurns) {
    EXPECT_EQ(nextRegNo(), 1);
    EXPECT_EQ(nextRegNo(), 2);
    EXPECT_EQ(readParamInt(regNoFile()), 2);

    // Another program has handed out numbers up to 100 meanwhile.
    std::string error;
    ASSERT_TRUE(writeParamInt(regNoFile(), 100, error)) << error;
    EXPECT_EQ(nextRegNo(), 101);

    // A counter file that went back (restored, or written by a stale copy) never makes this
    // program hand out a number twice.
    ASSERT_TRUE(writeParamInt(regNoFile(), 5, error)) << error;
    EXPECT_EQ(nextRegNo(), 102);
    EXPECT_EQ(readParamInt(regNoFile()), 102);
}

TEST_F(TreeTest, RegistrationNumbersOfTwoProcessesNeverCollide) {
    constexpr int kEach = 40;
    std::string childOut = tmp + "/child.txt";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child forgets the number it inherited from the parent, so it must rely on the shared
        // counter file like any other program.
        resetRegNoMemory();
        std::ofstream out(childOut);
        for (int i = 0; i < kEach; ++i) out << nextRegNo() << "\n";
        out.close();
        _exit(0);
    }
    std::vector<int> mine;
    for (int i = 0; i < kEach; ++i) mine.push_back(nextRegNo());
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));

    std::set<int> all(mine.begin(), mine.end());
    std::ifstream in(childOut);
    int n = 0, read = 0;
    while (in >> n) {
        all.insert(n);
        ++read;
    }
    EXPECT_EQ(read, kEach);
    // 80 numbers taken by the two processes, 40 each, are all different only if no number was
    // handed out twice.
    EXPECT_EQ(all.size(), static_cast<size_t>(2 * kEach));
}

// An event is a flag, not a count: two signals make one true check, and that check resets it.
// New-message events with true and false are separate flags.
TEST_F(TreeTest, TwoSignalsBeforeATestCountOnce) {
    EXPECT_FALSE(checkSendScan());
    signalSendScan();
    signalSendScan();
    EXPECT_TRUE(checkSendScan());
    EXPECT_FALSE(checkSendScan());

    signalNewMessage(true);
    EXPECT_FALSE(checkNewMessage(false));
    EXPECT_TRUE(checkNewMessage(true));
    signalNewMessage(false);
    EXPECT_TRUE(checkNewMessage(false));
    EXPECT_FALSE(checkReconfigure());
}

// The reinstall event stays set after a check, so every later check sees it until the file is
// removed.
TEST_F(TreeTest, ReinstallEventIsTestedButNeverReset) {
    EXPECT_FALSE(checkReInst());
    forceDirs(eventsDir());
    std::ofstream(eventsDir() + "/" + kEvReInst) << "";
    EXPECT_TRUE(checkReInst());
    EXPECT_TRUE(checkReInst());
    EXPECT_TRUE(fileExists(eventsDir() + "/" + kEvReInst));
}

// After a check against another tree fails, the signal is still there in its own tree: a check
// that finds nothing takes nothing away.
TEST_F(TreeTest, EventsBelongToOneTree) {
    signalReconfigure();
    setenv(kProgramDirEnv, (tmp + "/Other/Bin").c_str(), 1);
    EXPECT_FALSE(checkReconfigure());
    setenv(kProgramDirEnv, (tmp + "/Soft/Bin").c_str(), 1);
    EXPECT_TRUE(checkReconfigure());
}

// Names with path parts and empty names are refused, so neither a signal nor a check, which would
// take the event away, reaches a file outside the events folder.
TEST_F(TreeTest, EventNamesThatAreNotPlainNamesTouchNothing) {
    EXPECT_FALSE(signalEvent("../../escaped"));
    EXPECT_FALSE(signalEvent(""));
    EXPECT_FALSE(fileExists(tmp + "/escaped"));
    EXPECT_FALSE(fileExists(tmp + "/Soft/escaped"));
    forceDirs(tmp + "/Soft");
    std::ofstream(tmp + "/Soft/victim") << "keep";
    EXPECT_FALSE(checkEvent("../victim"));
    EXPECT_TRUE(fileExists(tmp + "/Soft/victim"));
}

TEST_F(TreeTest, SignallingReconfigurationAndScanIsLoggedAndJournalled) {
    // The log settings are saved and restored so that the level and files set here do not reach
    // other tests.
    LogSettings saved = logSettings();
    logSettings().level = 1;
    logSettings().mainLog = tmp + "/Soft/Bin/modem.log";
    logSettings().journal = siteJournalFile();
    resetLogState();

    signalReconfigure();
    signalSendScan();
    flushLog();

    std::string log, journal;
    readWholeFile(logSettings().mainLog, log);
    readWholeFile(logSettings().journal, journal);
    for (const std::string* text : {&log, &journal}) {
        EXPECT_NE(text->find("Выдан сигнал на реконфигурацию транспортной системы"),
                  std::string::npos);
        EXPECT_NE(text->find("Выдан сигнал на внеочередной просмотр исходящих сообщений"),
                  std::string::npos);
    }
    logSettings() = saved;
    resetLogState();
}

// Messages are no business of other local accounts: whatever the writers create in the tree is
// 0750 / 0640 even under the common umask 022, before the programs' own umask takes more away.
TEST_F(TreeTest, FoldersAndFilesOfTheTreeAreClosedToOtherAccounts) {
    // Under umask 022 plain creation would give 0755 and 0644; the expected 0750 and 0640 show
    // that the writers themselves take away the rights of other accounts.
    const mode_t old = ::umask(022);
    logSettings().level = 1;
    logSettings().mainLog = joinPath(baseDir(), "servLogs/linkSvc_261213.log");
    ASSERT_EQ(forceDirs(msgDir(5)), 0);
    std::string err;
    ASSERT_TRUE(writeFileDurably(joinPath(msgDir(5), "a.msh"), "data", err)) << err;
    ASSERT_EQ(forceDirs(inpDir()), 0);
    o_fileStream stream;
    ASSERT_TRUE(stream.open(joinPath(inpDir(), "b.kbf"), o_fileStream::createNew, err)) << err;
    stream.close();
    logLine("", "строка", 1);
    TrecLog rec;
    rec.addText("x");
    ASSERT_TRUE(journalAppend(journalKind::user, rec, err)) << err;
    ASSERT_TRUE(signalEvent("ev_test"));
    ::umask(old);

    struct Case {
        std::string path;
        unsigned mode;
    };
    const Case cases[] = {
        {trRootDir(), 0750},
        {msgsDir(), 0750},
        {msgDir(5), 0750},
        {inpDir(), 0750},
        {joinPath(msgDir(5), "a.msh"), 0640},
        {joinPath(inpDir(), "b.kbf"), 0640},
        {joinPath(baseDir(), "servLogs"), 0750},
        {logSettings().mainLog, 0640},
        {journalDir(), 0750},
        {journalFile(journalKind::user, nowDateTime()), 0640},
        {joinPath(eventsDir(), "ev_test"), 0640},
    };
    for (const Case& c : cases) {
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
        // Only the permission bits are compared; the file type bits are masked off.
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
    }
}
