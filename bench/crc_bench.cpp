// Raw CRC-16 speed over a large buffer: the checksum must never be what limits a link engine.
//   crc_bench [--size 256M]     (crc_bench --help)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_options.h"
#include "blocks.h"
#include "crc16_fold.h"

namespace {

template <typename F>
double mbPerSecond(const std::vector<uint8_t>& buf, int rounds, F&& f, uint16_t& result) {
    double best = 0;
    for (int r = 0; r < rounds; ++r) {
        // CPU time of this thread, so that other programs on the machine do not count.
        const double t0 = threadCpuSeconds();
        result = f(buf.data(), buf.size());
        best = std::max(best, buf.size() / 1e6 / std::max(threadCpuSeconds() - t0, 1e-9));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions opt("crc_bench: CRC-16/MODBUS speed over one large buffer and over the largest blocks.");
    opt.add("size", "256M", "buffer size (MiB, or with a K/M/G suffix)", 1 << 20);
    if (const int rc = opt.parse(argc, argv); rc >= 0) return rc;
    const size_t mib = opt.bytes("size") >> 20;
    std::vector<uint8_t> buf(std::max<size_t>(opt.bytes("size"), kBlockMaxLen));
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        const uint64_t v = rng();
        for (int k = 0; k < 8; ++k) buf[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    uint16_t wide = 0, table = 0, bytewise = 0;
    const double fast = mbPerSecond(buf, 5, [](const uint8_t* p, size_t n) { return crc16(p, n); }, wide);
    const double mid = mbPerSecond(buf, 1, [](const uint8_t* p, size_t n) { return crc16Table(p, n); }, table);
    const double slow = mbPerSecond(buf, 1, [](const uint8_t* p, size_t n) { return crc16Bytewise(p, n); }, bytewise);
    std::printf("crc16 over %zu MiB: %.0f MB/s (crc16, %s), %.0f MB/s (table, 8 bytes per step), "
                "%.0f MB/s (bytewise), crc %04X %s\n",
                mib, fast, crc16FoldSupported() ? "carry-less multiplication" : "table", mid, slow, wide,
                wide == bytewise && table == bytewise ? "agree" : "DISAGREE");
    // What the engine sees: data still in the cache, 1 MiB over and over.
    {
        const std::vector<uint8_t> small(buf.begin(), buf.begin() + std::min<size_t>(buf.size(), 1 << 20));
        uint16_t c = 0;
        const double t0 = threadCpuSeconds();
        for (int i = 0; i < 256; ++i) c = crc16(small.data(), small.size(), c);
        std::printf("crc16 over 1 MiB in the cache, 256 times: %.0f MB/s (x%04X)\n",
                    256.0 * small.size() / 1e6 / std::max(threadCpuSeconds() - t0, 1e-9), c);
    }
    // One block at a time, as the engine does it: the largest block, header view included.
    std::vector<uint8_t> block(kBlockMaxLen);
    uint16_t per = 0;
    const double t0 = threadCpuSeconds();
    size_t done = 0;
    for (size_t at = 0; at + block.size() <= buf.size(); at += block.size()) {
        per ^= blockCrc(buf.data() + at, block.size());
        done += block.size();
    }
    const double s = std::max(threadCpuSeconds() - t0, 1e-9);
    std::printf("blockCrc of 64512-byte blocks: %.0f MB/s (x%04X); rates per CPU second of this thread\n",
                done / 1e6 / s, per);
    return wide == bytewise && table == bytewise ? 0 : 1;
}
