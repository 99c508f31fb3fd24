// Moves files between two block engines over a real loopback TCP connection, through
// two socket modules driven as the service's worker loop drives them (wait on the sockets until
// the next TCP step is due, then the step), at the default pacing and at the fastest; prints the rates beside the plain loopback TCP rate of the same machine.
//
//   tcp_bench [--size 64M] [--files 1] [--folder /tmp]     (tcp_bench --help)
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_options.h"
#include "common/file_helpers.h"
#include "common/diag_log.h"
#include "common/data_tree.h"
#include "devices/tcp_module.h"
#include "engine_pair.h"
#include "platform/poll_set.h"
#include "platform/tcp.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string makeBigFile(const std::string& dir, size_t bytes, int k) {
    forceDirs(dir);
    const std::string out = dir + "/big" + std::to_string(k) + ".bin";
    FILE* f = std::fopen(out.c_str(), "wb");
    std::mt19937 rng(42 + k);
    std::vector<uint32_t> chunk(1 << 18);
    for (size_t done = 0; done < bytes;) {
        for (auto& w : chunk) w = rng();
        const size_t n = std::min(chunk.size() * 4, bytes - done);
        std::fwrite(chunk.data(), 1, n, f);
        done += n;
    }
    std::fclose(f);
    return out;
}

// Plain send/recv over loopback in one thread: the ceiling for everything above it.
struct Plain {
    double seconds = 0, cpu = 0;
};
Plain plainLoopback(size_t bytes) {
    int err = 0;
    int lfd = plTcpListenOn("127.0.0.1", 0, err);
    std::vector<plTcpAddress> addr;
    int code = 0;
    plTcpLookup("127.0.0.1", plTcpLocalPort(lfd), addr, code);
    int cfd = plTcpConnectStart(addr[0], err);
    int sfd = -1;
    while (sfd < 0) {
        pollfd p{lfd, POLLIN, 0};
        ::poll(&p, 1, 100);
        sfd = plTcpAccept(lfd, err);
    }
    std::vector<char> out(65536, 'x'), in(65536);
    size_t sent = 0, got = 0;
    const auto t0 = Clock::now();
    const double cpu0 = threadCpuSeconds();
    while (got < bytes) {
        pollfd p[2] = {{cfd, static_cast<short>(sent < bytes ? POLLOUT : 0), 0}, {sfd, POLLIN, 0}};
        ::poll(p, 2, 10);
        if (sent < bytes) {
            const long r = plTcpSend(cfd, out.data(), std::min(out.size(), bytes - sent), err);
            if (r > 0) sent += static_cast<size_t>(r);
        }
        for (;;) {
            const long r = plTcpReceive(sfd, in.data(), in.size(), err);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
    }
    Plain r{secondsSince(t0), threadCpuSeconds() - cpu0};
    plTcpClose(cfd);
    plTcpClose(sfd);
    plTcpClose(lfd);
    return r;
}

struct Result {
    double seconds = 0;
    SideCpu sender, receiver, shared;  // the client's steps, the server's, the socket waits
    bool same = false;
    long steps = 0;
};

Result engines(const std::string& root, const std::vector<std::string>& files, int interval, int blockCount,
               bool streaming) {
    pl_pollSet set;
    Result res;
    auto makeModule = [&](const std::string& tag, std::vector<std::shared_ptr<o_devTCP>>& servers) {
        auto m = std::make_unique<TDM_dTCP>(set);
        std::string err;
        m->startTCP(
            nullptr, tag + "_cl", tag + "-id", nullptr,
            [&servers](const std::shared_ptr<o_devTCP>& d) { servers.push_back(d); }, 0,
            tag + "_srv", root + "/" + tag + "/inTemp", root + "/" + tag + "/inp", 0, err);
        m->setInterval(interval);
        m->setBlockCount(blockCount);
        m->setStreaming(streaming);
        return m;
    };
    std::vector<std::shared_ptr<o_devTCP>> serversA, serversB;
    auto a = makeModule("A", serversA);
    auto b = makeModule("B", serversB);
    auto loop = [&](auto done) {
        const auto end = Clock::now() + std::chrono::seconds(600);
        while (!done() && Clock::now() < end) {
            // As the service's loop: wait on the sockets until the next TCP step is due.
            const int wait = static_cast<int>(std::min(a->msUntilStep(), b->msUntilStep()));
            res.shared([&] { set.wait(wait); });
            res.steps += res.sender([&] { return a->stepIfDue(); });
            res.receiver([&] { return b->stepIfDue(); });
        }
        return done();
    };
    auto client = a->clientDevice(0);
    std::string err;
    client->connect("127.0.0.1:" + std::to_string(b->serverPort()), err);
    if (!loop([&] { return client->connState() == cst_connected && !serversB.empty(); }))
        return res;
    o_devTCP& srv = *serversB[0];
    for (o_blockDev2* e :
         {static_cast<o_blockDev2*>(client.get()), static_cast<o_blockDev2*>(&srv)}) {
        e->setStreamChannelsAllowed(true);
        e->sendStream("-", "", std::make_shared<const std::string>("card"), err, "-", 0);
    }
    if (!loop([&] { return client->cardReceived() && srv.cardReceived(); })) return res;
    std::vector<std::string> received;
    srv.onRecvDone = [&](const std::string& p) {
        if (fileNameOf(p)[0] != '-') received.push_back(p);  // not a service stream (the card)
    };
    res = Result{};
    const auto t0 = Clock::now();
    for (size_t k = 0; k < files.size(); ++k)
        res.sender([&] { return client->sendStream("big" + std::to_string(k), "", nullptr, err, files[k], 3); });
    if (!loop([&] { return received.size() >= files.size(); })) return res;
    res.seconds = secondsSince(t0);
    res.same = true;
    for (const std::string& got : received) {
        // The received file carries the stream's name, "big<k>".
        const size_t k = std::strtoul(fileNameOf(got).c_str() + 3, nullptr, 10);
        res.same = res.same && k < files.size() && sameFileContent(files[k], got);
        ::unlink(got.c_str());
    }
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions opt(
        "tcp_bench: files between two block engines over loopback TCP through two socket modules, driven\n"
        "as the service's worker loop drives them, at the default and the fastest pacing, beside a plain\n"
        "send/recv loop over loopback in the same run.");
    opt.add("size", "64M", "size of each file (MiB, or with a K/M/G suffix)", 1 << 20);
    opt.add("folder", "/tmp", "folder for the site folders");
    opt.add("files", "1", "number of files, queued at once");
    if (const int rc = opt.parse(argc, argv); rc >= 0) return rc;
    const size_t bytes = opt.bytes("size");
    const std::string folder = opt.text("folder");
    const long count = std::max(1L, opt.number("files"));
    const double total = static_cast<double>(bytes) * static_cast<double>(count);
    std::string tmpl = folder + "/tcpbenchXXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    ::setenv(kProgramDirEnv, (root + "/Soft/Bin").c_str(), 1);
    logSettings().level = getenv("BENCH_LOG") ? atoi(getenv("BENCH_LOG")) : 0;
    logSettings().mainLog = root + "/bench.log";

    std::vector<std::string> files;
    for (long k = 0; k < count; ++k) files.push_back(makeBigFile(root + "/out", bytes, static_cast<int>(k)));
    std::printf("%ld file(s) of %zu bytes over loopback TCP\n", count, bytes);
    const Plain plain = plainLoopback(static_cast<size_t>(total));
    printFigures("plain send/recv loop (one thread, both ends)", total, count, plain.seconds, 0, 0, plain.cpu);
    int run = 0;
    struct Mode {
        int interval, blockCount;
        bool streaming;
    };
    for (const Mode m : {Mode{2, 6, false}, Mode{1, 9, false}, Mode{2, 6, true}}) {
        // Fresh site folders per run, so each run starts as a first connection.
        const Result r = engines(root + "/run" + std::to_string(++run), files, m.interval, m.blockCount, m.streaming);
        const std::string label = m.streaming ? std::string("engines, streaming")
                                              : "engines, tcpinterval " + std::to_string(m.interval) +
                                                    ", blockCount " + std::to_string(m.blockCount);
        printFigures(label, r.same ? total : 0, r.same ? count : 0, r.seconds, r.sender.seconds,
                     r.receiver.seconds, r.shared.seconds);
        std::printf("  %ld steps, %s (shared: waiting on the sockets of both sides)\n", r.steps,
                    r.same ? "identical" : "DIFFERENT OR INCOMPLETE");
        if (!m.streaming && r.steps > 0 && r.seconds > 0) {
            // While data flows the tick's own block is held back (input keeps arriving), so a step
            // may carry the extra passes' blockCount - 1 full blocks.
            const double perStep = total / 64512.0 / static_cast<double>(r.steps);
            const double allowed = m.blockCount - 1;
            const double nominal = allowed * 64512.0 / (m.interval * 12e-3) / 1e6;
            std::printf("  %.2f blocks per step of %.0f allowed (%.2f); step every %.1f ms; %.2f of the nominal %.1f MB/s\n",
                        perStep, allowed, perStep / allowed, 1e3 * r.seconds / static_cast<double>(r.steps),
                        total / r.seconds / 1e6 / nominal, nominal);
        }
    }
    if (!getenv("BENCH_KEEP")) deleteTree(root);
    return 0;
}
