// Durable replacement of files: failures at every step, a full disk, crashes during a move
// across file systems, leftovers of writers that died.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "durable_file.h"
#include "error_texts.h"
#include "file_helpers.h"
#include "full_disk.h"
#include "ini_file.h"
#include "parameter_files.h"
#include "records.h"
#include "temp_dir.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

std::string content(const std::string& path) {
    std::string data;
    readWholeFile(path, data);
    return data;
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Every test leaves the seam as it found it, even when an assertion ends it early.
struct SeamGuard {
    ~SeamGuard() { setDurableFaultHook({}); }
};

}  // namespace

TEST(DurableFile, AFailureAtAnyStepKeepsTheOldFileRemovesTheTemporaryAndSaysWhy) {
    TempDir tmp;
    SeamGuard guard;
    const std::string file = tmp.path() + "/TrobInfo.dat";
    std::string err;
    ASSERT_TRUE(writeFileDurably(file, "old content", err)) << err;

    struct Case {
        DurableStep step;
        int error;
        const char* reason;
    } cases[] = {
        {DurableStep::folder, EACCES, "создание каталога: "},
        {DurableStep::create, EMFILE, "создание файла: "},
        {DurableStep::write, ENOSPC, "запись: "},
        {DurableStep::flush, EIO, "сброс на диск: "},
        {DurableStep::rename, EXDEV, "переименование: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        setDurableFaultHook([&](DurableStep step, const std::string&) {
            return step == c.step ? c.error : 0;
        });
        DurableStep failed = DurableStep::none;
        EXPECT_FALSE(writeFileDurably(file, "new content", err, DurableSync::full, &failed));
        EXPECT_EQ(failed, c.step);
        EXPECT_EQ(err, c.reason + systemErrorText(c.error));
        EXPECT_EQ(content(file), "old content");
        EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"TrobInfo.dat"});
    }
    setDurableFaultHook({});
    ASSERT_TRUE(writeFileDurably(file, "new content", err)) << err;
    EXPECT_EQ(content(file), "new content");
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"TrobInfo.dat"});
}

// The folder is made only when the temporary file cannot be created without it; what stands in
// its way is still reported as the folder's failure.
TEST(DurableFile, AMissingFolderIsMadeAndAFileWhereItBelongsFailsAsTheFolder) {
    TempDir tmp;
    std::string err;
    ASSERT_TRUE(writeFileDurably(tmp.path() + "/plain", "x", err)) << err;
    struct Case {
        const char* file;
        bool written;
        const char* reason;
    } cases[] = {
        {"/Ts/Stat/Stat/1.st", true, ""},
        {"/plain/Stat/1.st", false, "создание каталога: "},
        {"/plain/1.st", false, "создание каталога: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        DurableStep failed = DurableStep::none;
        EXPECT_EQ(writeFileDurably(tmp.path() + c.file, "status", err, DurableSync::full, &failed), c.written);
        if (c.written) {
            EXPECT_EQ(content(tmp.path() + c.file), "status");
        } else {
            EXPECT_EQ(failed, DurableStep::folder);
            EXPECT_EQ(err, c.reason + systemErrorText(ENOTDIR));
        }
    }
}

TEST(DurableFile, StatusModeRenamesWithoutFlushingAndFullModeFlushesFileAndFolder) {
    TempDir tmp;
    SeamGuard guard;
    std::vector<DurableStep> steps;
    setDurableFaultHook([&](DurableStep step, const std::string&) {
        steps.push_back(step);
        return 0;
    });
    std::string err;
    ASSERT_TRUE(writeFileDurably(tmp.path() + "/1.st", "status", err, DurableSync::none)) << err;
    using S = DurableStep;
    EXPECT_EQ(steps, (std::vector<S>{S::folder, S::create, S::write, S::rename}));
    steps.clear();
    ASSERT_TRUE(writeFileDurably(tmp.path() + "/stat.day", "counters", err)) << err;
    EXPECT_EQ(steps, (std::vector<S>{S::folder, S::create, S::write, S::flush, S::rename,
                                     S::syncFolder}));
}

TEST(DurableFile, ReplacingKeepsPermissionBitsAndMakesAReadOnlyFileWritable) {
    TempDir tmp;
    const std::string file = tmp.path() + "/self.dat";
    std::string err;
    ASSERT_TRUE(writeFileDurably(file, "1", err)) << err;
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
    ASSERT_TRUE(writeFileDurably(file, "2", err)) << err;
    EXPECT_EQ(content(file), "2");
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(DurableFile, ANameAtTheFileSystemLimitStillGetsATemporaryName) {
    TempDir tmp;
    // A queued message's name carries the attachment's name and can be that long.
    const std::string name = "12" + std::string(248, 'a') + ".hold";
    ASSERT_EQ(name.size(), 255u);
    std::string err;
    ASSERT_TRUE(writeFileDurably(tmp.path() + "/" + name, "message", err)) << err;
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{name});
}

// The writers of the data tree on a disk that is full, then has room again.
TEST(DurableFile, WritersOnAFullDiskFailClearlyKeepTheOldFileAndSucceedOnceThereIsRoom) {
    TempDir tmp;
    FullDisk disk(tmp.path() + "/disk");
    const std::string noSpace = systemErrorText(ENOSPC);
    struct Writer {
        const char* what;
        std::string file;
        std::function<bool(int version, std::string& err)> write;
        std::function<int()> readBack;  // the version the file holds, -1 when unreadable
    };
    const std::string d = disk.dir();
    std::vector<Writer> writers = {
        {"record file", d + "/obj.dat",
         [&](int v, std::string& e) {
             o_io obj;
             obj.setName("версия " + std::to_string(v));
             obj.ID = v;
             return obj.saveToFile(d + "/obj.dat", "Trob", e);
         },
         [&] {
             o_io obj;
             std::string e;
             return obj.loadFromFile(d + "/obj.dat", e) ? obj.ID : -1;
         }},
        {"parameter file", d + "/LastCall.int",
         [&](int v, std::string& e) { return writeParamInt(d + "/LastCall", v, e); },
         [&] { return fileExists(d + "/LastCall.int") ? readParamInt(d + "/LastCall") : -1; }},
        {"ini file", d + "/opDesk.cfg",
         [&](int v, std::string& e) {
             IniFile ini(d + "/opDesk.cfg");
             ini.load();
             ini.writeValue("common", "version", std::to_string(v));
             return ini.save(&e);
         },
         [&] {
             IniFile ini(d + "/opDesk.cfg");
             std::string value;
             int32_t v = -1;
             return ini.load() && ini.readValue("common", "version", value) &&
                            parseInt32(value, v)
                        ? v
                        : -1;
         }},
    };
    for (const Writer& w : writers) {
        std::string err;
        ASSERT_TRUE(w.write(1, err)) << w.what << ": " << err;
    }
    disk.fill();
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.what);
        std::string err;
        EXPECT_FALSE(w.write(2, err));
        EXPECT_NE(err.find(w.file), std::string::npos) << err;
        EXPECT_NE(err.find(noSpace), std::string::npos) << err;
        EXPECT_EQ(w.readBack(), 1);
    }
    disk.release();
    for (const Writer& w : writers) {
        std::string err;
        EXPECT_TRUE(w.write(3, err)) << w.what << ": " << err;
        EXPECT_EQ(w.readBack(), 3) << w.what;
    }
    EXPECT_EQ(namesIn(d), (std::vector<std::string>{"LastCall.int", "obj.dat", "opDesk.cfg"}));
}

// A crash at any step of a move to another file system: the final name holds the complete file
// or nothing, and the source is gone only when the target is complete.
TEST(DurableFile, ACrashDuringAMoveAcrossFileSystemsNeverLeavesAPartUnderTheFinalName) {
    TempDir tmp;
    const std::string data(200000, 'x');  // several copy blocks
    using S = DurableStep;
    for (S crashAt : {S::create, S::write, S::flush, S::rename, S::syncFolder, S::removeSource}) {
        SCOPED_TRACE(static_cast<int>(crashAt));
        const std::string from = tmp.path() + "/partial/file.dat";
        const std::string to = tmp.path() + "/input/file.dat";
        fs::remove_all(tmp.path() + "/input");
        std::string err;
        ASSERT_TRUE(writeFileDurably(from, data, err)) << err;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int writes = 0;
            setDurableFaultHook([&](DurableStep step, const std::string& path) {
                // The plain rename says "another file system", then the chosen step crashes
                // (a write in the middle of the copy, when that is the step).
                if (step == S::rename && path == from) return EXDEV;
                if (step == crashAt && (step != S::write || ++writes == 2)) ::_exit(9);
                return 0;
            });
            moveFile(from, to);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 9);

        const bool targetThere = fileExists(to);
        if (targetThere) EXPECT_EQ(content(to), data);
        if (!targetThere || fileExists(from)) EXPECT_EQ(content(from), data);
        EXPECT_TRUE(targetThere || fileExists(from));
        // Once the target is in place, a later crash can only leave the source behind too.
        EXPECT_EQ(targetThere, crashAt == S::syncFolder || crashAt == S::removeSource);

        // What the crashed writer left beside the target is cleared away, the target kept.
        for (const auto& name : namesIn(tmp.path() + "/input"))
            if (name != "file.dat") EXPECT_TRUE(isDurableTempName(name)) << name;
        removeStaleTemps(tmp.path() + "/input");
        EXPECT_EQ(namesIn(tmp.path() + "/input"),
                  targetThere ? std::vector<std::string>{"file.dat"} : std::vector<std::string>{});
    }
}

TEST(DurableFile, AMoveToAnotherFileSystemCopiesTheContentAndTimeThenRemovesTheSource) {
    TempDir tmp;
    FullDisk other(tmp.path() + "/other");
    if (!other.real()) GTEST_SKIP() << "needs a second file system (root)";
    const std::string from = tmp.path() + "/in.dat";
    const std::string to = other.dir() + "/inp/in.dat";
    ASSERT_TRUE(writeWholeFile(from, "received"));
    const TDateTime when = fileTime(from);
    ASSERT_TRUE(moveFile(from, to));
    EXPECT_FALSE(fileExists(from));
    EXPECT_EQ(content(to), "received");
    EXPECT_EQ(fileTime(to), when);
    EXPECT_EQ(namesIn(other.dir() + "/inp"), std::vector<std::string>{"in.dat"});
}

TEST(DurableFile, OnlyTemporariesOfWritersThatNoLongerRunAreRemoved) {
    TempDir tmp;
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = ".~1.st." + std::to_string(gone) + "-0.tmp";
    const std::string alive = ".~1.st." + std::to_string(::getpid()) + "-0.tmp";
    for (const std::string& name : {dead, alive, std::string("1.st"), std::string(".~odd.tmp")})
        ASSERT_TRUE(writeWholeFile(tmp.path() + "/" + name, "x"));
    EXPECT_EQ(removeStaleTemps(tmp.path()), 1);
    EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{".~1.st." + std::to_string(::getpid()) +
                                                                  "-0.tmp",
                                                              ".~odd.tmp", "1.st"}));
}

// A service that starts again may get the pid its killed predecessor had (a container starts
// it with the same pid every time): at its start nothing of its own is being written yet.
TEST(DurableFile, AtStartTemporariesCarryingTheStartingProcessesOwnPidAreStaleToo) {
    TempDir tmp;
    const std::string mine = ".~1.st." + std::to_string(::getpid()) + "-0.tmp";
    for (const std::string& name : {mine, std::string("1.st")}) ASSERT_TRUE(writeWholeFile(tmp.path() + "/" + name, "x"));
    EXPECT_EQ(removeStaleTemps(tmp.path(), StaleTemps::atStart), 1);
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"1.st"});
}
