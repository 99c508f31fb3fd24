// File and path helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "switches.h"
#include "error_texts.h"
#include "file_helpers.h"

namespace {
// Gives each process its own name under the system temp folder and clears anything left behind.
// The folder itself is not created; writeWholeFile and forceDirs make it on first use.
std::string tempDir(const char* name) {
    auto d = std::filesystem::temp_directory_path() / (std::string("filetest_") + name + std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    return d.string();
}
}  // namespace

// parentDir ignores a trailing slash, stops at the root and gives an empty string for a bare name.
// changeFileExt only looks at the last path part, so the dot in folder a.b is left alone.
TEST(PathHelpers, SplitAndJoinWithSlashes) {
    EXPECT_EQ(parentDir("/x/Soft/Bin"), "/x/Soft");
    EXPECT_EQ(parentDir("/x/Soft/Bin/"), "/x/Soft");
    EXPECT_EQ(parentDir("/x"), "/");
    EXPECT_EQ(parentDir("name"), "");
    EXPECT_EQ(withBackslash("/a"), "/a/");
    EXPECT_EQ(withBackslash("/a/"), "/a/");
    EXPECT_EQ(withoutBackslash("/a/"), "/a");
    EXPECT_EQ(withoutBackslash("/"), "/");
    EXPECT_EQ(joinPath("/a", "/b"), "/a/b");
    EXPECT_EQ(changeFileExt("/a.b/c.msh", ".hold"), "/a.b/c.hold");
    EXPECT_EQ(changeFileExt("/a.b/c", ".x"), "/a.b/c.x");
    EXPECT_EQ(extractFileExt("/a.b/c"), "");
}

TEST(FileHelpers, SizesTimesAndMissingFiles) {
    const std::string d = tempDir("size");
    // A missing file reports size -1 and time 0, while an empty path reports size 0.
    EXPECT_EQ(fileSize(d + "/none"), -1);
    EXPECT_EQ(fileSize(""), 0);
    EXPECT_EQ(fileTime(d + "/none"), 0);
    ASSERT_TRUE(writeWholeFile(d + "/a/b/f.txt", "12345"));
    EXPECT_EQ(fileSize(d + "/a/b/f.txt"), 5);
    EXPECT_GT(fileTime(d + "/a/b/f.txt"), 40000);
    std::filesystem::remove_all(d);
}

TEST(FileHelpers, ForceDirsReportsTheFailingLevel) {
    const std::string d = tempDir("force");
    // forceDirs returns 0 on success and otherwise an errno; a plain file in the way gives
    // ENOTDIR.
    ASSERT_EQ(forceDirs(d + "/x/y/z"), 0);
    EXPECT_TRUE(dirExists(d + "/x/y/z"));
    ASSERT_TRUE(writeWholeFile(d + "/file", "x"));
    EXPECT_EQ(forceDirs(d + "/file/sub"), ENOTDIR);
    std::filesystem::remove_all(d);
}

TEST(FileHelpers, DeleteFilesByMaskKeepsFoldersAndOthers) {
    const std::string d = tempDir("mask");
    for (const char* n : {"1a.msh", "2b.msh", "3c.hold"}) writeWholeFile(d + "/" + n, "x");
    forceDirs(d + "/sub.msh");
    // The mask removes only files: the folder sub.msh survives and the .hold file is not matched.
    EXPECT_TRUE(deleteFiles(d, "*.msh"));
    EXPECT_FALSE(fileExists(d + "/1a.msh"));
    EXPECT_TRUE(fileExists(d + "/3c.hold"));
    EXPECT_TRUE(dirExists(d + "/sub.msh"));
    // In a mask, '*' spans any run of characters including dots, and '?' is exactly one character,
    // so abcd fails a?c.
    EXPECT_TRUE(matchesMask("a.b.c", "*.c"));
    EXPECT_TRUE(matchesMask("abc", "a?c"));
    EXPECT_FALSE(matchesMask("abcd", "a?c"));
    EXPECT_TRUE(deleteTree(d));
    EXPECT_FALSE(dirExists(d));
}

TEST(FileHelpers, EraseOverwritesThenDeletes) {
    const std::string d = tempDir("erase");
    ASSERT_TRUE(writeWholeFile(d + "/secret", std::string(20000, 'S')));
    // eraseFile must overwrite and remove even a read-only file, and a second call on the removed
    // file returns false.
    chmod((d + "/secret").c_str(), 0444);
    EXPECT_TRUE(eraseFile(d + "/secret"));
    EXPECT_FALSE(fileExists(d + "/secret"));
    EXPECT_FALSE(eraseFile(d + "/secret"));
    std::filesystem::remove_all(d);
}

TEST(FileHelpers, MoveAndCopyReplaceTargetsAndKeepTimes) {
    const std::string d = tempDir("move");
    writeWholeFile(d + "/a", "new");
    writeWholeFile(d + "/t/b", "old");
    // copyFile creates the missing target folder and keeps the modification time. moveFile then
    // replaces the existing target.
    ASSERT_TRUE(copyFile(d + "/a", d + "/c/a2"));
    EXPECT_EQ(fileTime(d + "/a"), fileTime(d + "/c/a2"));
    ASSERT_TRUE(moveFile(d + "/a", d + "/t/b"));
    std::string s;
    readWholeFile(d + "/t/b", s);
    EXPECT_EQ(s, "new");
    EXPECT_FALSE(fileExists(d + "/a"));
    std::filesystem::remove_all(d);
}

// Kernel files report a size that has nothing to do with what they hold: /proc/self/mounts
// says 0 and a sysfs attribute 4096. Both must still be read whole, and bounded by what they
// hold, not by what fstat says.
TEST(FileHelpers, ReadsKernelFilesToTheirEnd) {
    std::string mounts;
    // The bound limits accepted content, so a 16-byte cap still fits a short sysfs value even
    // though fstat says 4096.
    ASSERT_TRUE(readWholeFile("/proc/self/mounts", mounts, 4 * 1024 * 1024));
    EXPECT_NE(mounts.find(" / "), std::string::npos) << mounts;

    std::string online;
    ASSERT_TRUE(readWholeFile("/sys/devices/system/cpu/online", online, 16));
    ASSERT_FALSE(online.empty());
    EXPECT_TRUE(online[0] >= '0' && online[0] <= '9') << online;

    for (const auto& disk : std::filesystem::directory_iterator("/sys/block")) {
        std::string flag;
        ASSERT_TRUE(readWholeFile((disk.path() / "removable").string(), flag, 16)) << disk.path();
        EXPECT_TRUE(flag == "0\n" || flag == "1\n") << disk.path() << ": " << flag;
    }
}

TEST(FileHelpers, ReadWholeFileBoundIsOnTheContent) {
    const std::string d = tempDir("bound");
    writeWholeFile(d + "/f", std::string(100, 'x'));
    std::string s;
    EXPECT_TRUE(readWholeFile(d + "/f", s, 100));
    EXPECT_EQ(s.size(), 100u);
    // One byte over the bound fails and leaves the output empty rather than truncated.
    EXPECT_FALSE(readWholeFile(d + "/f", s, 99));
    EXPECT_TRUE(s.empty());
    EXPECT_FALSE(readWholeFile(d + "/missing", s));
    std::filesystem::remove_all(d);
}

TEST(CommandLine, SwitchesAreCaseInsensitiveAndPathsAreNotSwitches) {
    // '-' and '/' mark switches, but the path with further slashes stays a plain argument. Switch
    // names match without case, Cyrillic included, and a switch without '=' has an empty value.
    setCommandLine({"-DEBUG=15", "/Stop", "/home/u/file.txt", "plain", "-ДА=1"});
    std::string v;
    EXPECT_TRUE(switchValue("debug", &v));
    EXPECT_EQ(v, "15");
    EXPECT_TRUE(switchValue("stop", &v));
    EXPECT_EQ(v, "");
    EXPECT_TRUE(switchValue("да", &v));
    EXPECT_FALSE(switchValue("home", &v));
    EXPECT_EQ(plainArguments(), (std::vector<std::string>{"/home/u/file.txt", "plain"}));
    setCommandLine(std::vector<std::string>{});
}

TEST(ErrorTexts, SocketCodesAndErrnoMapping) {
    // Socket codes map to fixed texts, and an unknown code gives a text carrying its number. errno
    // values are translated into that code range first.
    EXPECT_EQ(socketErrorText(10061), "Отказ соединения, возможно абонент не готов");
    EXPECT_EQ(socketErrorText(10060), "Connection timed out.");
    EXPECT_EQ(socketErrorText(12345), "? ошибка с кодом 12345");
    EXPECT_EQ(socketCodeFromErrno(ECONNREFUSED), 10061);
    EXPECT_EQ(socketErrnoText(ECONNRESET), "Connection reset by peer.");
    EXPECT_FALSE(systemErrorText(ENOENT).empty());
}
