// File and path helpers: folders, deletion, erasure, moves and copies, sizes and times.
#include "file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <vector>

#include "durable_file.h"

namespace fs = std::filesystem;

int eraseFilePasses = 1;

// Walks the path one component at a time, growing built from the root, and creates each level that
// stat cannot find. Empty components from doubled or trailing slashes are skipped because j equals
// i. Example: "/a/b" with /a present builds "/", then "/a" (stat finds a folder, nothing to do),
// then "/a/b" (created with kDataDirMode).
int forceDirs(const std::string& path) {
    // An empty path counts as done, not as an error.
    if (path.empty()) return 0;
    // Nearly always the folder is there: one look instead of one per level.
    struct stat whole{};
    // An existing path ends the walk at once; anything there that is not a folder yields ENOTDIR
    // without creating anything.
    if (stat(path.c_str(), &whole) == 0) return S_ISDIR(whole.st_mode) ? 0 : ENOTDIR;
    std::string built;
    size_t i = 0;
    // An absolute path starts built at the root, so the first component becomes "/a" and not the
    // relative "a".
    if (path[0] == '/') built = "/", i = 1;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) {
            // The separator goes only between components; after the leading "/" it is already
            // there.
            if (!built.empty() && built.back() != '/') built += '/';
            built.append(path, i, j - i);
            struct stat st{};
            if (stat(built.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) return ENOTDIR;
            } else if (mkdir(built.c_str(), kDataDirMode) != 0 && errno != EEXIST) {
                return errno;
            }
        }
        // When j reached the end of the path, i becomes size + 1 and the loop stops.
        i = j + 1;
    }
    return 0;
}

// Example: name "ab.txt", mask "*.txt": the star records starM 0 and starN 0; "." fails against
// "a" and "b", so the star takes one more character each time (n 1, then 2); then ".", "t", "x",
// "t" match and m ends at 5, the mask's length.
bool matchesMask(std::string_view name, std::string_view mask) {
    // Iterative wildcard match with one backtrack point for the last "*".
    size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
            ++n, ++m;
        } else if (m < mask.size() && mask[m] == '*') {
            starM = m++, starN = n;
        } else if (starM != std::string_view::npos) {
            // After a mismatch the latest star takes one more character of the name and matching
            // resumes just behind it; only that latest star is kept as a backtrack point.
            m = starM + 1, n = ++starN;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    // Stars left at the end of the mask match nothing, so "a*" matches "a".
    return m == mask.size();
}

// Only the folder's own entries are looked at, not subfolders. A folder that cannot be opened
// gives false; files removed before a failing one stay removed.
bool deleteFiles(const std::string& dir, const std::string& mask) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (const auto& entry : it) {
        std::error_code sec;
        // An entry whose type cannot be read is treated as a file. A link to a folder is skipped
        // too, since is_directory follows links.
        if (entry.is_directory(sec)) continue;
        if (!matchesMask(entry.path().filename().string(), mask)) continue;
        if (!fs::remove(entry.path(), sec) || sec) return false;
    }
    return true;
}

// A folder that does not exist counts as deleted: success is judged by its absence afterwards, not
// by how much was removed.
bool deleteTree(const std::string& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return !ec && !fs::exists(dir, ec);
}

// Only the owner's write bit is added, all other mode bits kept; a failed stat or chmod is
// ignored.
void clearAttributes(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) chmod(path.c_str(), st.st_mode | S_IWUSR);
}

// The owner's write bit is set first so that the O_WRONLY open can succeed on a read-only file.
// Anything but a regular file gives false and is not unlinked.
bool eraseFile(const std::string& path) {
    clearAttributes(path);
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        // The seed mixes the tick count with the inode number, so files erased in the same tick
        // still get different data.
        std::mt19937 rng(static_cast<uint32_t>(tickCount()) ^ static_cast<uint32_t>(st.st_ino));
        std::vector<uint16_t> block(8192);
        // Rounds up to whole blocks, so the file may grow: 20000 bytes give (20000 + 16383) /
        // 16384 = 2 blocks, 32768 bytes written; an empty file gets none.
        const int64_t blocks = (st.st_size + 16383) / 16384;
        for (int pass = 0; pass < eraseFilePasses; ++pass) {
            // Each pass starts again at offset 0 and rewrites the same range.
            if (lseek(fd, 0, SEEK_SET) != 0) break;
            for (int64_t b = 0; b < blocks; ++b) {
                for (auto& v : block) v = static_cast<uint16_t>(rng());
                // A short write ends the current pass only; the following passes still run.
                if (write(fd, block.data(), 16384) != 16384) break;
            }
            // Each pass is pushed to the disk before the next one overwrites the same pages.
            fdatasync(fd);
        }
        close(fd);
    }
    // The result depends on the unlink alone; a file that could not be opened or overwritten is
    // still deleted.
    return unlink(path.c_str()) == 0;
}

namespace {

// Shared body of moveFile and moveFileUnsynced; syncTarget decides whether the target's folder is
// created up front and flushed after the rename.
bool moveFileSynced(const std::string& from, const std::string& to, bool syncTarget) {
    // Moving a file onto itself does nothing and succeeds.
    if (from == to) return true;
    if (syncTarget) forceDirs(parentDir(to));
    // The seam may refuse this rename with EXDEV, so tests can take the copy path on one disk.
    int err = durableFault(DurableStep::rename, from);
    if (err == 0 && rename(from.c_str(), to.c_str()) != 0) err = errno;
    // Unsynced mode does not create the target folder ahead; ENOENT while the source is still
    // there means the folder is missing, so it is created and the rename tried once more.
    if (err == ENOENT && !syncTarget && fileExists(from)) {
        forceDirs(parentDir(to));
        err = rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
    }
    std::string ignored;
    if (err == 0) {
        // The new name is durable once its folder is: a moved file is on disk where it went.
        if (syncTarget) syncFolder(parentDir(to), ignored);
        return true;
    }
    // Any error other than EXDEV fails with the source left where it was.
    if (err != EXDEV) return false;
    // Across file systems: the complete copy appears under the final name in one rename (after
    // its data reached the disk), and only then does the source go. A crash in between leaves
    // the source, or the source and the complete target, never a part under the final name.
    if (!copyFile(from, to)) return false;
    // Failing here leaves both the source and the complete target.
    if (durableFault(DurableStep::removeSource, from) != 0) return false;
    if (unlink(from.c_str()) != 0) return false;
    // Flushes the source's folder so the removal is durable; its result is ignored.
    syncFolder(parentDir(from), ignored);
    return true;
}

}  // namespace

bool moveFile(const std::string& from, const std::string& to) { return moveFileSynced(from, to, true); }

bool moveFileUnsynced(const std::string& from, const std::string& to) { return moveFileSynced(from, to, false); }

bool copyFile(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st{};
    // Only regular files are copied; a folder or device opened here is refused.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return false;
    }
    // DurableFile writes into a temporary file; the target name only changes on commit.
    DurableFile out(to);
    std::string error;
    bool ok = out.open(error);
    std::vector<char> block(65536);
    while (ok) {
        const ssize_t n = read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A read of 0 is the end of the source; a negative one other than EINTR fails the
            // copy.
            ok = n == 0;
            break;
        }
        ok = out.write(std::string_view(block.data(), static_cast<size_t>(n)), error);
    }
    close(in);
    if (!ok) return false;
    // Mode and modification time are set before commit, so the file appears under its name with
    // them.
    out.setMode(st.st_mode);
    out.setModTime(st.st_mtim);
    return out.commit(error);
}

int64_t fileSize(const std::string& path) {
    // An empty path gives 0, not -1.
    if (path.empty()) return 0;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return -1;
    // 2 GiB and more gives -2 so results fit in int32: 2147483648 bytes gives -2, 2147483647 bytes
    // is returned as is.
    if (st.st_size >= (int64_t{1} << 31)) return -2;
    return st.st_size;
}

TDateTime fileTime(const std::string& path) {
    struct stat st{};
    if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
    // stat follows links, so a link reports its target's time; nanoseconds are passed on.
    return fromUnixTime(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

bool fileExists(const std::string& path) {
    struct stat st{};
    // Anything that is not a folder counts, including devices and pipes; links are followed.
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Trailing slashes go first, so "/a/b/" gives "/a"; "name" gives "" and "/a" gives "/".
std::string parentDir(std::string_view path) {
    std::string p = withoutBackslash(path);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string withBackslash(std::string_view path) {
    std::string p(path);
    // An empty path becomes "/", which is why joinPath tests for an empty dir itself.
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

std::string withoutBackslash(std::string_view path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (dir.empty()) return std::string(name);
    return withBackslash(dir) + std::string(name);
}

std::string fileNameOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    // A path ending in "/" gives "".
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extractFileExt(std::string_view path) {
    const std::string name = fileNameOf(path);
    const size_t dot = name.rfind('.');
    // The dot is included; a name that starts with its only dot, such as ".bashrc", is all
    // extension.
    return dot == std::string::npos ? "" : name.substr(dot);
}

std::string changeFileExt(std::string_view path, std::string_view ext) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    std::string p(path);
    // Only a dot in the last component counts: ("dir.d/file", ".txt") gives "dir.d/file.txt"; an
    // empty ext removes the extension.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) p.resize(dot);
    return p + std::string(ext);
}

bool readWholeFile(const std::string& path, std::string& data, int64_t maxSize) {
    data.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The size fstat reports is only a hint: /proc files say 0 and sysfs attributes 4096
    // whatever they hold, so the file is read to its end and the bound applies to what came.
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    // Memory is reserved only for a regular file whose reported size is within the bound.
    if (S_ISREG(st.st_mode) && st.st_size > 0 && (maxSize < 0 || st.st_size <= maxSize))
        data.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        // Passing the bound fails the whole read: maxSize 100 and a first read of 150 bytes gives
        // 0 + 150 > 100, so false. A negative maxSize means no bound.
        if (maxSize >= 0 && static_cast<int64_t>(data.size()) + n > maxSize) {
            ok = false;
            break;
        }
        data.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    // On any failure data is left empty, never partly filled.
    if (!ok) data.clear();
    return ok;
}

bool writeWholeFile(const std::string& path, std::string_view data) {
    std::string ignored;
    // The error text is dropped; callers only learn success or failure.
    return writeFileDurably(path, data, ignored, DurableSync::none);
}
