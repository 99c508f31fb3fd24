// Moves files between two block engines over a real loopback TCP connection, through two socket
// modules, each driven on a thread of its own as a service's worker loop drives it (wait on the
// sockets until the next TCP step is due, then the step): at the default pacing, at the fastest
// and in the streaming mode, beside a plain send/recv loop and a plain file copy over loopback.
//
//   tcp_bench [--size 64M] [--files 1] [--folder /tmp] [--plain-only yes]     (tcp_bench --help)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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

// A plain loopback connection: the listening socket, the connecting end and the accepted end.
struct PlainPair {
    PlainPair() {
        lfd = plTcpListenOn("127.0.0.1", 0, err);
        std::vector<plTcpAddress> addr;
        int code = 0;
        plTcpLookup("127.0.0.1", plTcpLocalPort(lfd), addr, code);
        cfd = plTcpConnectStart(addr[0], err);
        while (sfd < 0) {
            pollfd p{lfd, POLLIN, 0};
            ::poll(&p, 1, 100);
            sfd = plTcpAccept(lfd, err);
        }
    }
    ~PlainPair() {
        plTcpClose(cfd);
        plTcpClose(sfd);
        plTcpClose(lfd);
    }
    int err = 0, lfd = -1, cfd = -1, sfd = -1;
};

// Plain send/recv over loopback in one thread: the ceiling for everything above it.
struct Plain {
    double seconds = 0, cpu = 0;
};
Plain plainLoopback(size_t bytes) {
    PlainPair pair;
    const int cfd = pair.cfd, sfd = pair.sfd;
    int err = 0;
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
    return r;
}

// Plain file to file over loopback TCP: one thread reads the files and sends them, another
// receives and writes them, as a plain copy program would: the ceiling for moving files.
Plain plainFileCopy(const std::vector<std::string>& files, const std::string& dir) {
    PlainPair pair;
    const int cfd = pair.cfd, sfd = pair.sfd;
    int err = 0;
    size_t total = 0;
    for (const std::string& f : files) total += static_cast<size_t>(fileSize(f));
    forceDirs(dir);
    double cpuSend = 0, cpuRecv = 0;
    const auto t0 = Clock::now();
    std::thread sender([&] {
        const double c0 = threadCpuSeconds();
        std::vector<char> buf(1 << 20);
        for (const std::string& f : files) {
            const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
                for (ssize_t done = 0; done < n;) {
                    pollfd p{cfd, POLLOUT, 0};
                    ::poll(&p, 1, 100);
                    const long r = plTcpSend(cfd, buf.data() + done, static_cast<size_t>(n - done), err);
                    if (r > 0) done += r;
                }
            }
            ::close(fd);
        }
        cpuSend = threadCpuSeconds() - c0;
    });
    {
        const double c0 = threadCpuSeconds();
        std::vector<char> buf(1 << 20);
        size_t got = 0;
        size_t k = 0, inFile = 0;
        int out = -1;
        while (got < total) {
            if (out < 0) {
                out = ::open((dir + "/copy" + std::to_string(k)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                inFile = static_cast<size_t>(fileSize(files[k]));
            }
            pollfd p{sfd, POLLIN, 0};
            ::poll(&p, 1, 100);
            const long r = plTcpReceive(sfd, buf.data(), std::min(buf.size(), inFile), err);
            if (r <= 0) continue;
            if (::write(out, buf.data(), static_cast<size_t>(r)) != r) break;
            got += static_cast<size_t>(r);
            inFile -= static_cast<size_t>(r);
            if (inFile == 0) {
                ::close(out);
                out = -1;
                ++k;
            }
        }
        if (out >= 0) ::close(out);
        cpuRecv = threadCpuSeconds() - c0;
    }
    sender.join();
    Plain r{secondsSince(t0), cpuSend + cpuRecv};
    return r;
}

struct Result {
    double seconds = 0;
    SideCpu sender, receiver, shared;  // the CPU of the sending and the receiving site's thread
    bool same = false;
    long steps = 0;
};

Result engines(const std::string& root, const std::vector<std::string>& files, int interval, int blockCount,
               bool streaming) {
    // Each site has its own worker loop, as two services on two machines (or two processes) do:
    // A runs on this thread, B on a thread of its own while the files move.
    pl_pollSet setA, setB;
    Result res;
    auto makeModule = [&](pl_pollSet& set, const std::string& tag, std::vector<std::shared_ptr<o_devTCP>>& servers) {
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
    auto a = makeModule(setA, "A", serversA);
    auto b = makeModule(setB, "B", serversB);
    auto stepLoop = [](pl_pollSet& set, TDM_dTCP& m, long& steps) {
        // As the service's loop: wait on the sockets until the next TCP step is due.
        set.wait(static_cast<int>(std::min<uint32_t>(m.msUntilStep(), 10)));
        steps += m.stepIfDue() ? 1 : 0;
    };
    long ignored = 0;
    // Set-up on one thread: both loops in turn.
    auto both = [&](auto done) {
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (!done() && Clock::now() < end) {
            setA.wait(1);
            a->stepIfDue();
            setB.wait(1);
            b->stepIfDue();
        }
        return done();
    };
    auto client = a->clientDevice(0);
    std::string err;
    client->connect("127.0.0.1:" + std::to_string(b->serverPort()), err);
    if (!both([&] { return client->connState() == cst_connected && !serversB.empty(); })) return res;
    o_devTCP& srv = *serversB[0];
    for (o_blockDev2* e :
         {static_cast<o_blockDev2*>(client.get()), static_cast<o_blockDev2*>(&srv)}) {
        e->setStreamChannelsAllowed(true);
        e->sendStream("-", "", std::make_shared<const std::string>("card"), err, "-", 0);
    }
    if (!both([&] { return client->cardReceived() && srv.cardReceived(); })) return res;
    client->acceptPeer(srv.name(), false);
    srv.acceptPeer(client->name(), false);
    // Let the cards' channels finish, so that the run starts on a quiet link.
    both([&] { return client->isIdle() && srv.isIdle(); });
    std::mutex lock;
    std::vector<std::string> received;
    std::atomic<bool> over{false};
    srv.onRecvDone = [&](const std::string& p) {
        if (fileNameOf(p)[0] == '-') return;  // a service stream (a card)
        std::lock_guard<std::mutex> g(lock);
        received.push_back(p);
        if (received.size() >= files.size()) over = true;
    };
    res = Result{};
    const auto t0 = Clock::now();
    std::thread siteB([&] {
        const double c0 = threadCpuSeconds();
        while (!over && Clock::now() < t0 + std::chrono::seconds(600)) stepLoop(setB, *b, ignored);
        res.receiver.seconds = threadCpuSeconds() - c0;
    });
    const double c0 = threadCpuSeconds();
    for (size_t k = 0; k < files.size(); ++k)
        client->sendStream("big" + std::to_string(k), "", nullptr, err, files[k], 3);
    while (!over && Clock::now() < t0 + std::chrono::seconds(600)) stepLoop(setA, *a, res.steps);
    res.sender.seconds = threadCpuSeconds() - c0;
    siteB.join();
    if (!over) return res;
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
        "tcp_bench: files between two block engines over loopback TCP through two socket modules, each\n"
        "driven on its own thread as a service's worker loop drives it, at the default and the fastest\n"
        "pacing and in the streaming mode, beside a plain send/recv loop and a plain file copy over\n"
        "loopback in the same run.");
    opt.add("size", "64M", "size of each file (MiB, or with a K/M/G suffix)", 1 << 20);
    opt.add("folder", "/tmp", "folder for the site folders");
    opt.add("files", "1", "number of files, queued at once");
    opt.add("plain-only", "no", "yes: the plain send/recv loop and file copy only (the reference of another bench)");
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
    const Plain copy = plainFileCopy(files, root + "/copies");
    printFigures("plain file copy over loopback TCP (a reading and a writing thread)", total, count, copy.seconds, 0, 0,
                 copy.cpu);
    deleteTree(root + "/copies");
    if (opt.text("plain-only") == "yes") {
        if (!getenv("BENCH_KEEP")) deleteTree(root);
        return 0;
    }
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
        std::printf("  %ld steps, %s (CPU: the whole thread of each site)\n", r.steps,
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
