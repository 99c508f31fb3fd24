// Two local programs exchange a large byte stream both ways at once through a pipe channel pair
// of two block engines over a socket pair; prints the rate and whether both streams arrived
// unchanged.
//
//   pipe_bench [--size 50M]     (pipe_bench --help)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_options.h"
#include "engine_pair.h"
#include "link/pipe_channel.h"
#include "link/local_pipe.h"
#include "pipe_program.h"
#include "test_line.h"

int main(int argc, char** argv) {
    BenchOptions opt(
        "pipe_bench: two local programs exchange a byte stream both ways at once through a pipe channel\n"
        "pair of two block engines over a socket pair; prints the rate and whether both arrived unchanged.");
    opt.add("size", "50M", "bytes each way (MiB, or with a K/M/G suffix)", 1 << 20);
    if (const int rc = opt.parse(argc, argv); rc >= 0) return rc;
    const size_t n = opt.bytes("size");
    const double mib = static_cast<double>(n) / (1 << 20);
    EnginePair p(0, false);
    SocketPairLine line;
    if (!line.ok()) {
        std::fprintf(stderr, "socket pair: %s\n", line.error().c_str());
        return 1;
    }
    p.connect(line.a(), line.b());
    const std::string dir = p.root() + "/pp";
    std::string err;
    std::shared_ptr<o_OverPipe> srvA(o_OverPipe::create(dir, "pA", err).release()), srvB;
    if (!srvA) {
        std::fprintf(stderr, "pipe: %s\n", err.c_str());
        return 1;
    }
    PipeProgram a, b;
    a.sock = o_OverPipe::create(dir, "pA", err, 0, false, false);
    srvA->pollClient();
    std::shared_ptr<o_bChanPipe2> pairA, pairB;
    p.b().onGetPipe = [&](const std::string&, const std::string&, int32_t&, std::string& e, int32_t&,
                          const std::shared_ptr<o_bChanPipe2>& pr, uint8_t, int32_t, int32_t) {
        srvB.reset(o_OverPipe::create(dir, "pB", e).release());
        if (!srvB) return false;
        b.sock = o_OverPipe::create(dir, "pB", e, 0, false, false);
        srvB->pollClient();
        pr->setPipe(srvB);
        pr->setReady(monoNow());
        pairB = pr;
        return true;
    };
    a.toSend = randomBytes(n, 1);
    b.toSend = randomBytes(n, 2);
    if (!p.a().sendPipe(srvA, "pA", 32768, err, pairA, 5, 0, 0, "bench")) {
        std::fprintf(stderr, "sendPipe: %s\n", err.c_str());
        return 1;
    }
    pairA->setReady(monoNow());
    const auto t0 = std::chrono::steady_clock::now();
    p.runUntil(
        [&] {
            a.pump();
            if (b.sock) b.pump();
            return a.got.size() >= n && b.got.size() >= n;
        },
        100000000, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const bool ok = b.got == a.toSend && a.got == b.toSend;
    std::printf("pipe_bench: %.1f MiB each way in %.2f s, %.1f MiB/s per direction, %s\n", mib, s,
                s > 0 ? mib / s : 0.0, ok ? "unchanged" : "DIFFERENT");
    return ok ? 0 : 2;
}
