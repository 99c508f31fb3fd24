// The engine soak with many seeds: files over a test line with seeded noise and random cuts,
// each seed checked for exactly-once, byte-identical delivery and for confirmations only of
// files the receiver holds. Prints the failures and totals.
//
//   engine_soak_bench [seeds=2000] [firstSeed=1001] [noise=2e-5]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine_soak.h"
#include "common/diag_log.h"

int main(int argc, char** argv) {
    const int seeds = argc > 1 ? std::atoi(argv[1]) : 2000;
    const uint32_t first = argc > 2 ? static_cast<uint32_t>(std::atol(argv[2])) : 1001;
    SoakOptions opt;
    if (argc > 3) opt.noise = std::atof(argv[3]);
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
