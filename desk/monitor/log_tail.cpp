// The end of a log file; see log_tail.h.
#include "log_tail.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

void LogTail::setPath(const std::string& path) {
    if (path == path_) return;
    path_ = path;
    text_.clear();
    added_.clear();
    seen_ = false;
    size_ = mtimeNs_ = -1;
}

bool LogTail::readRange(int64_t from, int64_t to, std::string& out, std::string& errorText) {
    std::ifstream f(path_, std::ios::binary);
    if (!f) {
        errorText = std::strerror(errno);
        return false;
    }
    out.assign(static_cast<size_t>(to - from), '\0');
    f.seekg(from);
    f.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(f.gcount()));
    lastRead_ += static_cast<int64_t>(out.size());
    return true;
}

void LogTail::trimToCap() {
    if (static_cast<int64_t>(text_.size()) <= cap_) return;
    size_t cut = text_.size() - static_cast<size_t>(cap_);
    // Start at a whole line (and so never inside a UTF-8 character).
    const size_t nl = text_.find('\n', cut);
    cut = nl == std::string::npos ? cut : nl + 1;
    text_.erase(0, cut);
}

LogTail::Change LogTail::poll(std::string& errorText) {
    lastRead_ = 0;
    added_.clear();
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            errorText = std::strerror(errno);
            return Change::failed;
        }
        const bool had = seen_ || !text_.empty();
        seen_ = false;
        size_ = mtimeNs_ = -1;
        text_.clear();
        return had ? Change::reloaded : Change::none;
    }
    const int64_t size = st.st_size;
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (seen_ && size == size_ && mtime == mtimeNs_ && st.st_ino == inode_) return Change::none;
    // Grown in place: only the new part is read (bounded by the cap).
    if (seen_ && st.st_ino == inode_ && size > size_) {
        const int64_t from = std::max(size_, size - cap_);
        std::string part;
        if (!readRange(from, size, part, errorText)) return Change::failed;
        if (from > size_) {
            // More arrived than is kept: start over at a whole line of the new part.
            const size_t nl = part.find('\n');
            text_ = nl == std::string::npos ? part : part.substr(nl + 1);
            added_.clear();
            seen_ = true, size_ = size, mtimeNs_ = mtime;
            return Change::reloaded;
        }
        added_ = part;
        text_ += part;
        trimToCap();
        seen_ = true, size_ = size, mtimeNs_ = mtime;
        return Change::appended;
    }
    // New, replaced, cut or rewritten: the end of the file anew.
    const int64_t from = std::max<int64_t>(0, size - cap_);
    std::string part;
    if (!readRange(from, size, part, errorText)) return Change::failed;
    if (from > 0) {
        const size_t nl = part.find('\n');
        if (nl != std::string::npos) part.erase(0, nl + 1);
    }
    text_ = std::move(part);
    seen_ = true, size_ = size, mtimeNs_ = mtime, inode_ = st.st_ino;
    return Change::reloaded;
}
