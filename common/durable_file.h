// Durable file replacement: every writer of the data tree replaces a file through this module.
//
// The rule of the shared folders, kept in one place:
//   1. the new content goes to a fresh temporary file in the target's own folder, named
//      ".~<name>.<pid>-<n>.tmp" (a hidden name that ends in ".tmp": no reader of the tree
//      takes it);
//   2. the temporary file is flushed to the disk (fdatasync);
//   3. it is renamed over the final name, so a reader sees the old file or the new one, never
//      a part of either;
//   4. the folder is flushed, so the rename itself survives a power loss.
// A write that fails at any step removes its temporary file, leaves the old file as it was and
// says why. Files rewritten every few seconds (channel status, command files) skip steps 2 and
// 4: a crash may cost their last update, never their consistency.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "streams.h"

enum class DurableSync {
    full,  // flush the file before the rename and the folder after it
    none,  // rename only: a crash may lose the update, never leave half a file
};

// The steps of a durable write, in order; a failure names the step it happened in.
enum class DurableStep {
    none,
    folder,      // creating the missing folders
    create,      // creating the temporary file
    write,       // writing the content
    flush,       // flushing the temporary file to the disk
    rename,      // renaming it over the final name
    syncFolder,  // flushing the folder
    removeSource // a move: removing the source once the target is complete
};

// A file being written under its temporary name. It is an o_stream, so the record writers
// write into it as into any file; commit() puts it in place. Destroying it uncommitted removes
// the temporary file.
class DurableFile : public o_stream {
  public:
    explicit DurableFile(std::string path, DurableSync sync = DurableSync::full);
    ~DurableFile() override;
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    // Creates the missing folders and the temporary file. An existing target keeps its
    // permission bits (made writable by its owner); a new file gets kDataFileMode less the umask.
    bool open(std::string& errorText);
    // Writes all of data; false with the reason otherwise.
    bool write(std::string_view data, std::string& errorText);
    // Flushes, renames over the final name and flushes the folder (as the sync mode says).
    // False leaves the old file untouched and the temporary one removed.
    bool commit(std::string& errorText);
    // Gives the file up: the temporary file is removed, the final name never touched.
    void discard();

    // Copies the modification time (and nothing else) to the temporary file.
    void setModTime(const struct timespec& modified);
    void setMode(uint32_t mode);

    const std::string& path() const { return path_; }
    const std::string& tempPath() const { return temp_; }
    DurableStep failedStep() const { return failed_; }
    // errno of the first stream write that failed, 0 when none did.
    int writeErrno() const { return writeError_; }

    // o_stream
    int64_t read(void* buffer, int64_t count) override;
    int64_t write(const void* buffer, int64_t count) override;
    bool seek(int64_t position) override;
    int64_t position() const override { return pos_; }
    int64_t size() const override;

  private:
    bool fail(DurableStep step, int error, std::string& errorText);

    std::string path_;
    std::string temp_;
    DurableSync sync_;
    int fd_ = -1;
    int64_t pos_ = 0;
    int writeError_ = 0;  // errno of the first failed stream write, kept for commit()
    uint32_t mode_ = 0640;  // kDataFileMode
    bool keepMode_ = false;
    DurableStep failed_ = DurableStep::none;
};

// Replaces path by data through a DurableFile. errorText is the reason only (which step and
// the system's text, "запись: No space left on device"); callers put it after their own text
// that names the file. failedStep, when given, tells which step went wrong.
bool writeFileDurably(const std::string& path, std::string_view data, std::string& errorText,
                      DurableSync sync = DurableSync::full, DurableStep* failedStep = nullptr);

// Flushes a closed file's data to the disk; errorText as above.
bool syncFile(const std::string& path, std::string& errorText);
// Flushes a folder, making the creations, renames and removals in it durable.
bool syncFolder(const std::string& dir, std::string& errorText);

// Whether a name in a folder is a temporary file of this module.
bool isDurableTempName(std::string_view name);
// Removes the temporary files that writers which no longer run left in dir (a crash between
// the steps); the number removed. At a program's start its own pid marks a predecessor's
// leftovers too: a restarted service may be given the pid the killed one had.
enum class StaleTemps { whileRunning, atStart };
int removeStaleTemps(const std::string& dir, StaleTemps when = StaleTemps::whileRunning);

// The reason text for a step and an errno value: "<step>: <system text>".
std::string durableReason(DurableStep step, int error);

// Test seam: called before every step with the file it concerns; a non-zero result is taken
// as the errno of that step's failure. A test may also end the process there to stand for a
// crash. Empty (the default) costs nothing.
using DurableFaultHook = std::function<int(DurableStep step, const std::string& path)>;
void setDurableFaultHook(DurableFaultHook hook);
// Asks the hook about a step; 0 when there is no hook or it lets the step go ahead.
int durableFault(DurableStep step, const std::string& path);
