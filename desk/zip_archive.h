// Packing several attachments into one zip archive on a worker thread (libzip), with progress
// the window polls, and taking one entry out of an archive. No Qt here.
//
// Entries are stored under the file's name alone (no folders), deflated at level 6, their names
// in UTF-8 with the archive's UTF-8 flag. An entry is only ever written inside the target
// folder: a name that is absolute, climbs out with "..", holds a backslash or a control
// character is refused, whatever archive it came in.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ZipPacker {
public:
    ZipPacker() = default;
    ~ZipPacker();
    ZipPacker(const ZipPacker&) = delete;
    ZipPacker& operator=(const ZipPacker&) = delete;

    // Checks the list and starts the worker. Refusals: "Список пуст", "Слишком длинный файл: "
    // + path, "Файл не найден: " + path, "Файлы не найдены", "Каталог не найден: " + folder,
    // "ZIP-файл имеет слишком большой размер: " + path, and a build already running.
    bool StartZip(const std::string& archive, const std::vector<std::string>& files,
                  std::string& errorText);
    // Whether the worker is still packing.
    bool running() const { return running_.load(); }
    // Bytes packed so far and the whole, both counting an archive that was already there
    // (the base).
    void ZipProgress(int64_t& done, int64_t& total, int64_t& base) const;
    // Asks the worker to stop; it deletes what it wrote.
    void abandon() { abandon_ = true; }
    // Waits for the worker; true when the archive was written, else the reason.
    bool finish(std::string& errorText);

private:
    void work(std::string archive, std::vector<std::string> files);

    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> abandon_{false};
    std::atomic<double> fraction_{0};
    int64_t base_ = 0, sum_ = 0;
    mutable std::mutex mutex_;
    bool ok_ = false;
    std::string error_;
};

// The process-wide packer: at most one archive is built at a time.
ZipPacker& zipPacker();

// "40% (4.0Kб / 10.0Kб)": the percent of the whole, then what was added of what is added.
std::string zipProgressText(int64_t done, int64_t total, int64_t base);

// The path an entry name lands on inside dir; false when the name would leave it.
bool entryTarget(const std::string& dir, const std::string& entry, std::string& target);

// What unpacking one archive may write: an archive from another site must not fill the disk.
struct UnzipBudget {
    int64_t bytesLeft = int64_t(1024) << 20;  // all entries taken from the archive together
    int64_t maxRatio = 100;  // unpacked : packed bytes of one entry, above kRatioFreeBytes
    static constexpr int64_t kRatioFreeBytes = int64_t(1) << 20;  // small entries: any ratio
};

// Extracts the entry named exactly so (case counts) into dir, replacing a file of that name;
// target is the path written. Folders below dir are entered without following symbolic links,
// and the file is created anew, never opened through a link. An entry that would pass the
// budget's bytes or ratio is refused (and nothing of it stays); the bytes written are taken
// from the budget. Without a budget the defaults above hold for this entry alone.
bool UnzipEntry(const std::string& archive, const std::string& entry, const std::string& dir,
                std::string& target, std::string& errorText, UnzipBudget* budget = nullptr);
// The entry names of an archive, in order.
bool zipEntryNames(const std::string& archive, std::vector<std::string>& names,
                   std::string& errorText);
