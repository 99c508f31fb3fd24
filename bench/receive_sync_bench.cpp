// What it costs that a received file is on the disk before its end is confirmed: a stream of
// small files moves between two engines once with their folders on the disk and once on a
// memory file system (where flushing costs nothing); the difference per file is the price of
// the flushes. A direct measure of the two flushes (data file, then input folder) follows.
//
//   receive_sync_bench [files=200] [size=2048] [diskFolder=/var/tmp] [memFolder=/dev/shm]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    const size_t size = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 2048;
    const std::string disk = argc > 3 ? argv[3] : "/var/tmp";
    const std::string mem = argc > 4 ? argv[4] : "/dev/shm";
    const double onDisk = streamPerFile(disk, n, size);
    const double inMemory = streamPerFile(mem, n, size);
    const double flushes = flushesPerFile(disk, n, size);
    std::printf("%d files of %zu bytes, engines on a line with a manual clock\n", n, size);
    std::printf("  per file, folders on the disk (%s):   %.2f ms\n", disk.c_str(), onDisk);
    std::printf("  per file, folders in memory (%s):     %.2f ms\n", mem.c_str(), inMemory);
    std::printf("  difference (the flushes):              %.2f ms\n", onDisk - inMemory);
    std::printf("  data file + folder flush alone:        %.2f ms\n", flushes);
    return onDisk < 0 || inMemory < 0 ? 1 : 0;
}
