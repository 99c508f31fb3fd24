// The end of a growing log file, kept for a read-only view: the file is read again only when
// its modification time or size changed, and then only the part added since the last read when
// it grew; at most `cap` bytes of the end are kept (cut at a line start), so a log of many
// megabytes costs one bounded read.
#pragma once

#include <cstdint>
#include <string>

class LogTail {
  public:
    enum class Change { none, reloaded, appended, failed };
    static constexpr int64_t kDefaultCap = 512 * 1024;

    explicit LogTail(std::string path = {}, int64_t cap = kDefaultCap) : path_(std::move(path)), cap_(cap) {}
    void setPath(const std::string& path);
    const std::string& path() const { return path_; }

    // Looks at the file; a missing file empties the text (reloaded). failed: errorText says why.
    Change poll(std::string& errorText);
    // The kept end of the file (UTF-8 as the logs are written).
    const std::string& text() const { return text_; }
    // The part added by the last poll that returned appended.
    const std::string& added() const { return added_; }
    // Bytes read from the file by the last poll.
    int64_t lastRead() const { return lastRead_; }

  private:
    bool readRange(int64_t from, int64_t to, std::string& out, std::string& errorText);
    void trimToCap();

    std::string path_;
    int64_t cap_;
    std::string text_, added_;
    bool seen_ = false;  // the file existed at the last poll
    int64_t size_ = -1, mtimeNs_ = -1, lastRead_ = 0;
    uint64_t inode_ = 0;
};
