// The engine soak with many seeds: files over a test line with seeded noise and random cuts,
// each seed checked for exactly-once, byte-identical delivery and for confirmations only of
// files the receiver holds. Prints the failures and totals.
//
//   engine_soak_bench [--seeds 2000] [--first 1001] [--noise 2e-5]     (engine_soak_bench --help)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_options.h"
#include "engine_soak.h"
#include "common/diag_log.h"

int main(int argc, char** argv) {
    BenchOptions args(
        "engine_soak_bench: files over a test line with seeded noise and random cuts, many seeds; each is\n"
        "checked for exactly-once, byte-identical delivery. Set SOAK_LOG=<file> for a detailed log.");
    args.add("seeds", "2000", "number of seeds");
    args.add("first", "1001", "first seed");
    args.add("noise", "2e-5", "chance of a damaged byte on the line");
    args.add("files", "4", "files each side sends per seed");
    args.add("size", "20000", "largest file size in bytes (sizes are drawn up to it; K/M suffix)");
    if (const int rc = args.parse(argc, argv); rc >= 0) return rc;
    const int seeds = static_cast<int>(args.number("seeds"));
    const uint32_t first = static_cast<uint32_t>(args.number("first"));
    SoakOptions opt;
    opt.noise = args.real("noise");
    opt.files = static_cast<int>(args.number("files"));
    opt.maxFileSize = static_cast<int32_t>(std::min<size_t>(args.bytes("size"), 0x7FFFFFFF));
    if (std::getenv("SOAK_LOG")) {
        logSettings().level = 12;
        logSettings().mainLog = std::getenv("SOAK_LOG");
    }
    int failed = 0, repeats = 0, connections = 0;
    uint64_t flipped = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < seeds; ++i) {
        const SoakResult r = runSoakSeed(first + static_cast<uint32_t>(i), opt);
        if (!r.ok) {
            ++failed;
            std::printf("FAIL %s\n", r.failure.c_str());
        }
        repeats += r.repeats;
        connections += r.connections;
        flipped += r.flipped;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%d seeds from %u, noise %.1e: %d failed; %d connections, %llu damaged bytes, "
                "%d recognised second offers after cuts; %.1f s\n",
                seeds, first, opt.noise, failed, connections, static_cast<unsigned long long>(flipped), repeats, s);
    return failed ? 1 : 0;
}
