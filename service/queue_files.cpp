// Queue folder files: the choice of the next file, the calling file, receipt names, moves.
#include "queue_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/diag_log.h"
#include "common/durable_file.h"
#include "common/error_texts.h"
#include "common/file_helpers.h"
#include "common/text.h"
#include "model/messages.h"

namespace {

// Compares lower-cased text, so ".HOLD" and ".Hold" both count as ".hold".
bool hasExtension(const std::string& name, const char* ext) {
    return lowerCase1251(extractFileExt(name)) == ext;
}

// Counted for every listing attempt, including ones where the folder cannot be opened.
uint64_t listings = 0;

// The ordering key of a file under a rule; false when the rule never takes the file.
bool keyOf(QueueRule rule, const std::string& name, std::string& key) {
    // ".hold" files are excluded under both rules; ".wait" files and the marker are excluded only
    // when choosing a calling file.
    if (isHoldFile(name)) return false;
    if (rule == QueueRule::send) {
        // A name shorter than two characters gives a shorter key, and "0" sorts before "00".
        key = name.substr(0, 2);
        return true;
    }
    if (isWaitFile(name) || isHoldMarker(name)) return false;
    key = name.substr(0, 1);
    return true;
}

std::string bestIn(const std::string& dir, QueueRule rule) {
    o_queueFiles files;
    int error = 0;
    listQueueFolder(dir, files, error);
    const std::string name = bestOf(files, rule);
    // The listing error is ignored: a missing folder simply offers no file and gives an empty
    // result.
    return name.empty() ? name : joinPath(dir, name);
}

// Only 1..8 map to their own digit; 0, negative values and 9 or more all give '9'.
char receiptDigit(int urgency) { return urgency >= 1 && urgency <= 8 ? char('0' + urgency) : '9'; }

}  // namespace

bool isHoldFile(const std::string& name) { return hasExtension(name, ".hold"); }
bool isWaitFile(const std::string& name) { return hasExtension(name, ".wait"); }
bool isHoldMarker(const std::string& name) { return lowerCase1251(name) == "-hold"; }

bool isUnfinishedFile(const std::string& name) { return isDurableTempName(name); }

bool listQueueFolder(const std::string& dir, o_queueFiles& files, int& error) {
    files.clear();
    error = 0;
    // Counted before opening, so failed listings are included in queueFolderListings.
    ++listings;
    DIR* d = opendir(dir.c_str());
    if (!d) {
        error = errno;
        return false;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The durable writer's temporary files are left out, so a half-written file is never sent.
        if (name == "." || name == ".." || isUnfinishedFile(name)) continue;
        // Gone since the listing, or a folder ("now"): not a candidate.
        int64_t stamp = 0;
        if (plainFileStamp(joinPath(dir, name), stamp)) files.emplace(std::move(name), stamp);
    }
    closedir(d);
    return true;
}

uint64_t queueFolderListings() { return listings; }

std::string bestOf(const o_queueFiles& files, QueueRule rule) {
    const std::string* best = nullptr;
    std::string bestKey, key;
    int64_t bestStamp = 0;
    for (const auto& [name, stamp] : files) {
        if (!keyOf(rule, name, key)) continue;
        // The comparisons are strict, so when key and time are equal the first name in map order,
        // the smallest, is kept. Under the send rule, "0z" beats "1a" whatever their times; under
        // the call rule, "1a" and "1b" share key "1" and the older one wins.
        if (!best || key < bestKey || (key == bestKey && stamp < bestStamp)) {
            best = &name;
            bestKey = key;
            bestStamp = stamp;
        }
    }
    return best ? *best : std::string();
}

std::string bestQueueFile(const std::string& dir) { return bestIn(dir, QueueRule::send); }

std::string bestCallingFile(const std::string& dir) { return bestIn(dir, QueueRule::call); }

int64_t fileStamp(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    // Seconds times 10^9 plus nanoseconds fits int64 until well past the year 2200.
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool plainFileStamp(const std::string& path, int64_t& stamp) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    stamp = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

std::string receiptFileName(int receiptUrgency, const std::string& receivedName) {
    std::string name = receivedName;
    // For example, urgency 3 with "-dabc" gives "32kwabc"; without the "-d" prefix, "abc" gives
    // "32kwabc" as well.
    if (name.compare(0, 2, "-d") == 0) name.erase(0, 2);
    return std::string(1, receiptDigit(receiptUrgency)) + "2kw" + name;
}

std::string expiryReceiptFileName(int receiptUrgency, const std::string& expiredName) {
    // The urgency is raised by one before the digit is chosen: 2 gives "3kw...", and 8 becomes 9,
    // which falls outside 1..8 and gives '9'.
    return std::string(1, receiptDigit(receiptUrgency + 1)) + "kw" + expiredName;
}

bool moveIntoFolder(const std::string& file, const std::string& dir, const std::string& name,
                    std::string& moved, std::string& errorText, bool flush) {
    if (int e = forceDirs(dir); e != 0) {
        errorText = "не удалось создать каталог " + dir + ": " + systemErrorText(e);
        return false;
    }
    // freeFileName picks a free name when name is already taken in dir, so an existing file is
    // never overwritten.
    moved = joinPath(dir, freeFileName(dir, name));
    if (!(flush ? moveFile(file, moved) : moveFileUnsynced(file, moved))) {
        errorText = "не удалось перенести файл " + file + " в " + moved + ": " + systemErrorText(errno);
        return false;
    }
    return true;
}

int keepFolderWithin(const std::string& dir, int64_t maxBytes) {
    struct Entry {
        int64_t stamp, size;
        std::string path;
    };
    std::vector<Entry> files;
    int64_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code ec2;
        if (!e.is_regular_file(ec2)) continue;
        const std::string path = e.path().string();
        const int64_t size = static_cast<int64_t>(e.file_size(ec2));
        if (ec2) continue;
        files.push_back({fileStamp(path), size, path});
        total += size;
    }
    // A folder that cannot be read gives an empty loop and counts as within the limit, as does one
    // already under it; nothing is logged then.
    if (total <= maxBytes) return 0;
    std::sort(files.begin(), files.end(),
              [](const Entry& a, const Entry& b) { return a.stamp != b.stamp ? a.stamp < b.stamp : a.path < b.path; });
    int removed = 0;
    int64_t freed = 0;
    for (const Entry& f : files) {
        if (total - freed <= maxBytes) break;
        // A file that cannot be removed is skipped and counts neither as removed nor as freed.
        // With files of 40, 30 and 50 bytes (oldest first) and a limit of 100, only the 40-byte
        // file goes.
        if (::unlink(f.path.c_str()) != 0) continue;
        freed += f.size;
        ++removed;
    }
    logBoth(3, true, "папка " + dir + " больше " + std::to_string(maxBytes) + " байт: удалено старых файлов " +
                         std::to_string(removed) + " (" + std::to_string(freed) + " байт)");
    return removed;
}
