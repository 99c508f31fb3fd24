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
// Extracts the entry (names matched without regard to case) into dir, replacing a file of that
// name; target is the path written.
bool UnzipEntry(const std::string& archive, const std::string& entry, const std::string& dir,
                std::string& target, std::string& errorText);
// The entry names of an archive, in order.
bool zipEntryNames(const std::string& archive, std::vector<std::string>& names,
                   std::string& errorText);
