// Moves one large file between two block engines in one process over a socket pair, ticking
// as fast as the engines allow, and prints the rate and the CPU time it cost.
//
//   engine_bench [MiB=256] [maxBlock=64512] [folder=/tmp]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The bench links what ships plus the test line and engine adapter of the test fixtures.
#include "engine_pair.h"
#include "file_helpers.h"
#include "test_line.h"

namespace {

// A large file fast: one random MiB written over and over, each copy rotated by a step, so no
// two blocks of the transfer carry the same bytes at the same offsets.
std::string makeBigFile(const std::string& dir, size_t bytes) {
    const std::string path = makeDataFile(dir, "seed.bin", 1 << 20, 42);
    std::string seed;
    readWholeFile(path, seed);
    const std::string out = dir + "/big.bin";
    FILE* f = std::fopen(out.c_str(), "wb");
    for (size_t done = 0, i = 0; done < bytes; ++i) {
        const size_t rot = (i * 4099) % seed.size();
        const std::string piece = seed.substr(rot) + seed.substr(0, rot);
        const size_t n = std::min(piece.size(), bytes - done);
        std::fwrite(piece.data(), 1, n, f);
        done += n;
    }
    std::fclose(f);
    return out;
}

bool sameChunked(const std::string& a, const std::string& b) {
    FILE* fa = std::fopen(a.c_str(), "rb");
    FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    std::vector<char> x(1 << 20), y(1 << 20);
    while (same) {
        const size_t na = std::fread(x.data(), 1, x.size(), fa), nb = std::fread(y.data(), 1, y.size(), fb);
        same = na == nb && std::memcmp(x.data(), y.data(), na) == 0;
        if (na == 0) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    const int32_t maxBlock = argc > 2 ? std::atoi(argv[2]) : 64512;
    const size_t bytes = static_cast<size_t>(mib) * 1024 * 1024;

    EnginePair pair(maxBlock, false);
    pair.a().record = false;
    pair.b().record = false;
    SocketPairLine line;
    if (!line.ok()) {
        std::fprintf(stderr, "socket pair: %s\n", line.error().c_str());
        return 1;
    }
    pair.connect(line.a(), line.b());
    std::printf("generating %ld MiB ...\n", mib);
    const std::string src = makeBigFile(pair.root() + "/out", bytes);

    std::string err;
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (!pair.a().sendStream("big", "", nullptr, err, src, 5)) {
        std::fprintf(stderr, "sendStream: %s\n", err.c_str());
        return 1;
    }
    long steps = 0;
    while (pair.a().doneSent.empty() || pair.b().doneRecv.empty()) {
        pair.a().tick();
        pair.b().tick();
        ++steps;
        if (steps > 50'000'000) {
            std::fprintf(stderr, "no completion\n");
            return 1;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    const bool same = sameChunked(src, pair.b().doneRecv[0]);
    std::printf("moved %ld MiB in %.3f s: %.1f MB/s (%.1f MiB/s), CPU %.3f s (%.1f%% of wall), %ld tick pairs, "
                "block %d, identical=%s\n",
                mib, wall, bytes / wall / 1e6, bytes / wall / 1048576.0, cpu, 100.0 * cpu / wall, steps,
                pair.a().curBlockSize(), same ? "yes" : "NO");
    return same ? 0 : 2;
}
