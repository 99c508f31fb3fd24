// What it costs that a received file is on the disk before its end is confirmed: a stream of
// small files moves between two engines once with their folders on the disk and once on a
// memory file system (where flushing costs nothing); the difference per file is the price of
// the flushes. A direct measure of the two flushes (data file, then input folder) follows.
//
//   receive_sync_bench [--files 200] [--size 2048] [--disk /var/tmp] [--memory /dev/shm]
//   (receive_sync_bench --help)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>

#include "bench_options.h"
#include "engine_pair.h"
#include "file_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Milliseconds per file for a stream of n files of the given size, engines in folder.
double streamPerFile(const std::string& folder, int n, size_t size) {
    ::setenv("TMPDIR", folder.c_str(), 1);
    EnginePair p(4096);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    std::string err;
    for (int i = 0; i < n; ++i) {
        const std::string src = makeDataFile(p.root() + "/out", "m" + std::to_string(i) + ".msh", size, i + 1);
        if (!p.a().sendStream("m" + std::to_string(i), "", nullptr, err, src, 5)) {
            std::fprintf(stderr, "sendStream: %s\n", err.c_str());
            return -1;
        }
    }
    p.a().record = p.b().record = false;
    const auto t0 = Clock::now();
    if (!p.runUntil([&] { return static_cast<int>(p.a().doneSent.size()) == n; }, 2000000)) {
        std::fprintf(stderr, "not all files were confirmed in %s\n", folder.c_str());
        return -1;
    }
    return msSince(t0) / n;
}

// Milliseconds per file for the two flushes alone: the data file, then its folder after a move.
double flushesPerFile(const std::string& folder, int n, size_t size) {
    const std::string dir = folder + "/sync_bench_" + std::to_string(::getpid());
    forceDirs(dir + "/in");
    const std::string data(size, 'x');
    double total = 0;
    for (int i = 0; i < n; ++i) {
        const std::string tmp = dir + "/f" + std::to_string(i) + ".kbf";
        const int fd = ::open(tmp.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return -1;
        const auto t0 = Clock::now();
        ::fdatasync(fd);
        total += msSince(t0);
        ::close(fd);
        const std::string final = dir + "/in/f" + std::to_string(i);
        ::rename(tmp.c_str(), final.c_str());
        const auto t1 = Clock::now();
        const int dfd = ::open((dir + "/in").c_str(), O_RDONLY | O_DIRECTORY);
        ::fsync(dfd);
        ::close(dfd);
        total += msSince(t1);
    }
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    return total / n;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions opt(
        "receive_sync_bench: what it costs that a received file is on the disk before its end is\n"
        "confirmed: small files between two engines with their folders on the disk and in memory.");
    opt.add("files", "200", "number of files");
    opt.add("size", "2048", "size of each file (bytes, or with a K/M suffix)");
    opt.add("disk", "/var/tmp", "folder on the disk");
    opt.add("memory", "/dev/shm", "folder on a memory file system");
    if (const int rc = opt.parse(argc, argv); rc >= 0) return rc;
    const int n = std::max(1, static_cast<int>(opt.number("files")));
    const size_t size = opt.bytes("size");
    const std::string disk = opt.text("disk");
    const std::string mem = opt.text("memory");
    const double onDisk = streamPerFile(disk, n, size);
    const double inMemory = streamPerFile(mem, n, size);
    const double flushes = flushesPerFile(disk, n, size);
    std::printf("%d files of %zu bytes, engines on a line with a manual clock\n", n, size);
    std::printf("  per file, folders on the disk (%s):   %.2f ms (%.1f files/s)\n", disk.c_str(), onDisk,
                onDisk > 0 ? 1000.0 / onDisk : 0.0);
    std::printf("  per file, folders in memory (%s):     %.2f ms (%.1f files/s)\n", mem.c_str(), inMemory,
                inMemory > 0 ? 1000.0 / inMemory : 0.0);
    std::printf("  difference (the flushes):              %.2f ms\n", onDisk - inMemory);
    std::printf("  data file + folder flush alone:        %.2f ms\n", flushes);
    return onDisk < 0 || inMemory < 0 ? 1 : 0;
}
