// Moves files between two block engines in one process over a socket pair, ticking as fast as
// the engines allow, and prints the rate and the CPU time each side cost.
//
//   engine_bench [--size 256M] [--block 64512] [--files 1]     (engine_bench --help)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_options.h"
// The bench links what ships plus the test line and engine adapter of the test fixtures.
#include "engine_pair.h"
#include "file_helpers.h"
#include "test_line.h"

namespace {

// A large file fast: one random MiB written over and over, each copy rotated by a step, so no
// two blocks of the transfer carry the same bytes at the same offsets.
// The k-th file starts at another rotation, so files differ too.
std::string makeBigFile(const std::string& dir, size_t bytes, int k) {
    const std::string seedPath = dir + "/seed.bin";
    if (!fileExists(seedPath)) makeDataFile(dir, "seed.bin", 1 << 20, 42);
    std::string seed;
    readWholeFile(seedPath, seed);
    const std::string out = dir + "/big" + std::to_string(k) + ".bin";
    FILE* f = std::fopen(out.c_str(), "wb");
    for (size_t done = 0, i = static_cast<size_t>(k) * 7919; done < bytes; ++i) {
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

// The ceiling: the same bytes through a plain socket pair in one thread, 64 KiB a write.
void rawSocketPair(double bytes) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return;
    std::vector<char> out(65536, 'x'), in(65536);
    double sent = 0, got = 0;
    const double cpu0 = threadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    while (got < bytes) {
        if (sent < bytes) {
            const ssize_t w = ::write(sv[0], out.data(), static_cast<size_t>(std::min<double>(out.size(), bytes - sent)));
            if (w > 0) sent += static_cast<double>(w);
        }
        for (ssize_t r; (r = ::read(sv[1], in.data(), in.size())) > 0;) got += static_cast<double>(r);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printFigures("plain socket pair (one thread, both ends)", bytes, 0, wall, 0, 0, threadCpuSeconds() - cpu0);
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions opt(
        "engine_bench: files between two block engines in one process over a socket pair, ticked as fast\n"
        "as they go (no service pacing); checks every received file and prints MB/s, files/s and the\n"
        "CPU seconds of each side.");
    opt.add("size", "256M", "size of each file (MiB, or with a K/M/G suffix)", 1 << 20);
    opt.add("block", "64512", "largest block size");
    opt.add("files", "1", "number of files, queued at once");
    if (const int rc = opt.parse(argc, argv); rc >= 0) return rc;
    const size_t bytes = opt.bytes("size");
    const int32_t maxBlock = static_cast<int32_t>(opt.number("block"));
    const long files = std::max(1L, opt.number("files"));

    EnginePair pair(maxBlock, false);
    pair.a().record = false;
    pair.b().record = false;
    SocketPairLine line;
    if (!line.ok()) {
        std::fprintf(stderr, "socket pair: %s\n", line.error().c_str());
        return 1;
    }
    pair.connect(line.a(), line.b());
    std::printf("generating %ld file(s) of %zu bytes ...\n", files, bytes);
    std::vector<std::string> sources;
    for (long k = 0; k < files; ++k) sources.push_back(makeBigFile(pair.root() + "/out", bytes, static_cast<int>(k)));

    std::string err;
    SideCpu sender, receiver;
    const double process0 = processCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (long k = 0; k < files; ++k) {
        const bool queued = sender([&] {
            return pair.a().sendStream("big" + std::to_string(k), "", nullptr, err, sources[k], 5);
        });
        if (!queued) {
            std::fprintf(stderr, "sendStream: %s\n", err.c_str());
            return 1;
        }
    }
    long steps = 0;
    const auto all = static_cast<size_t>(files);
    while (pair.a().doneSent.size() < all || pair.b().doneRecv.size() < all) {
        sender([&] { pair.a().tick(); });
        receiver([&] { pair.b().tick(); });
        ++steps;
        if (steps > 50'000'000) {
            std::fprintf(stderr, "no completion\n");
            return 1;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bool same = pair.b().doneRecv.size() == all;
    for (const std::string& got : pair.b().doneRecv) {
        // The received file carries the stream's name, "big<k>".
        const size_t k = std::strtoul(fileNameOf(got).c_str() + 3, nullptr, 10);
        same = same && k < all && sameChunked(sources[k], got);
    }
    char label[160];
    std::snprintf(label, sizeof label, "engine to engine, %ld x %zu bytes, block %d", files, bytes,
                  pair.a().curBlockSize());
    printFigures(label, static_cast<double>(bytes) * static_cast<double>(files), files, wall, sender.seconds,
                 receiver.seconds);
    std::printf("  %ld tick pairs, CPU of the whole process %.3f s, identical=%s\n", steps,
                processCpuSeconds() - process0, same ? "yes" : "NO");
    rawSocketPair(static_cast<double>(bytes) * static_cast<double>(files));
    return same ? 0 : 2;
}
