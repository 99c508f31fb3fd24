// Moves one large file between two block engines over a real loopback TCP connection, through
// two socket modules driven as the service's worker loop drives them (wait on the sockets up to
// 10 ms, then the TCP step when its interval has passed), at the default pacing and at the
// fastest; prints the rates beside the plain loopback TCP rate of the same machine.
//
//   tcp_bench [MiB=64] [folder=/tmp]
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

std::string makeBigFile(const std::string& dir, size_t bytes) {
    forceDirs(dir);
    const std::string out = dir + "/big.bin";
    FILE* f = std::fopen(out.c_str(), "wb");
    std::mt19937 rng(42);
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
double plainLoopback(size_t bytes) {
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
    const double s = secondsSince(t0);
    plTcpClose(cfd);
    plTcpClose(sfd);
    plTcpClose(lfd);
    return bytes / 1e6 / s;
}

struct Result {
    double mbps = 0, seconds = 0;
    bool same = false;
    long steps = 0;
};

Result engines(const std::string& root, const std::string& file, size_t bytes, int interval,
               int blockCount) {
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
        return m;
    };
    std::vector<std::shared_ptr<o_devTCP>> serversA, serversB;
    auto a = makeModule("A", serversA);
    auto b = makeModule("B", serversB);
    auto loop = [&](auto done) {
        const auto end = Clock::now() + std::chrono::seconds(600);
        while (!done() && Clock::now() < end) {
            set.wait(10);
            res.steps += a->stepIfDue();
            b->stepIfDue();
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
    std::string received;
    srv.onRecvDone = [&](const std::string& p) {
        if (fileNameOf(p)[0] != '-') received = p;  // not a service stream (the card)
    };
    res.steps = 0;
    const auto t0 = Clock::now();
    client->sendStream("big", "", nullptr, err, file, 3);
    if (!loop([&] { return !received.empty(); })) return res;
    res.seconds = secondsSince(t0);
    res.mbps = bytes / 1e6 / res.seconds;
    res.same = sameFileContent(file, received);
    ::unlink(received.c_str());
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const std::string folder = argc > 2 ? argv[2] : "/tmp";
    const size_t bytes = mib << 20;
    std::string tmpl = folder + "/tcpbenchXXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    ::setenv(kProgramDirEnv, (root + "/Soft/Bin").c_str(), 1);
    logSettings().level = 0;
    logSettings().mainLog = root + "/bench.log";

    const std::string file = makeBigFile(root + "/out", bytes);
    std::printf("file: %zu MiB over loopback TCP\n", mib);
    std::printf("plain send/recv loop:                 %8.1f MB/s\n", plainLoopback(bytes));
    int run = 0;
    for (auto [interval, blockCount] : {std::pair{2, 6}, std::pair{1, 9}}) {
        // Fresh site folders per run, so each run starts as a first connection.
        const Result r =
            engines(root + "/run" + std::to_string(++run), file, bytes, interval, blockCount);
        std::printf("engines, tcpinterval %d, blockCount %d: %8.1f MB/s  (%.2f s, %ld steps, %s)\n",
                    interval, blockCount, r.mbps, r.seconds, r.steps,
                    r.same ? "identical" : "DIFFERENT");
    }
    deleteTree(root);
    return 0;
}
