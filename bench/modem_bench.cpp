// A file over an emulated modem call at 33600 bit/s: how much of the line rate (ten bits a byte)
// the devices and the block engine carry as file data. Two modem devices on the modem emulator,
// throttled to the connect speed, one worker loop as in the service.
//
//   modem_bench [--clean 256K] [--noisy 64K] [--files 1] [--ber 1e-5] [--seed 1]   (modem_bench --help)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_options.h"
#include "common/ini_file.h"
#include "common/data_tree.h"
#include "common/diag_log.h"
#include "devices/modem.h"
#include "engine_pair.h"
#include "hayes_emu.h"
#include "platform/poll_set.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Run {
    double seconds = 0;
    SideCpu caller, callee;
    uint64_t wireBytes = 0;  // what the sending modem carried during the transfer
    bool intact = false;
    int32_t blockSize = 0;
};

bool measure(size_t fileBytes, int files, double bitErrorRate, uint32_t seed, const std::string& logFile, int logLevel,
             Run& out, std::string& error) {
    TempDir dir;
    if (!logFile.empty()) {
        logSettings().mainLog = logFile;
        logSettings().maxSize = int64_t(1) << 40;
        logSettings().level = logLevel;
    }
    const std::string prog = dir.path() + "/prog";
    ::setenv(kProgramDirEnv, prog.c_str(), 1);
    setModemMessageLog("");

    HayesEmuOptions o;
    o.connectText = "CONNECT 33600";
    o.ringIntervalMs = 100;
    o.throttle = true;
    o.bitErrorRate = bitErrorRate;
    o.seed = seed;
    HayesEmu emu(o);
    IniFile ini(programIniPath());
    for (int i = 1; i <= 2; ++i) {
        const std::string link = dir.path() + "/modem" + std::to_string(i);
        if (!emu.addModem(i == 1 ? "101" : "202", link, error)) return false;
        ini.writeValue("ports", "COM" + std::to_string(i), link);
    }
    if (!ini.save(&error) || !emu.start(error)) return false;

    pl_pollSet set;
    o_devMdm caller(set, dir.path() + "/a/inTemp", dir.path() + "/a/inp", "", true, "a2", "a1", "COM1");
    o_devMdm callee(set, dir.path() + "/b/inTemp", dir.path() + "/b/inp", "", true, "b2", "b1", "COM2");
    auto lastFull = Clock::now();
    auto loop = [&](const std::function<bool()>& done, double maxSeconds) {
        const auto start = Clock::now();
        while (!done()) {
            if (secondsSince(start) > maxSeconds) return false;
            // As the service does: a full step at most every 300 ms, small steps between.
            set.wait(10);
            if (secondsSince(lastFull) >= 0.3) {
                lastFull = Clock::now();
                out.caller([&] { caller.tick(); });
                out.callee([&] { callee.tick(); });
            } else {
                out.caller([&] { caller.ticSmall(); });
                out.callee([&] { callee.ticSmall(); });
            }
        }
        return true;
    };
    if (!caller.openPort(1, 1, {}, error) || !callee.openPort(2, 1, {}, error)) return false;
    if (!caller.dial("202", error)) return false;
    if (!loop([&] { return callee.ring(); }, 10) || !callee.answer(error) ||
        !loop([&] { return caller.connState() == cst_connected && callee.connState() == cst_connected; }, 10)) {
        error = "no connection (caller: " + connStateWord(caller.connState()) + ", \"" + caller.lastModemMessage() +
                "\"; callee: " + connStateWord(callee.connState()) + ", \"" + callee.lastModemMessage() + "\")";
        return false;
    }
    for (auto* d : {&caller, &callee})
        d->sendStream("-", "", std::make_shared<const std::string>("card"), error, "-", 0);
    if (!loop([&] { return caller.cardReceived() && callee.cardReceived(); }, 30)) {
        error = "no cards";
        return false;
    }
    caller.acceptPeer(callee.name(), false);
    callee.acceptPeer(caller.name(), false);
    std::vector<std::string> sources;
    for (int k = 0; k < files; ++k)
        sources.push_back(makeDataFile(dir.path(), "bench" + std::to_string(k) + ".bin", fileBytes, 42 + k));
    int got = 0;
    bool intact = true;
    std::string name, extra, data, header;
    TDateTime t;
    int32_t len, prty;
    const uint64_t wireBefore = emu.dataFrom("101");
    out.caller.seconds = out.callee.seconds = 0;
    const auto start = Clock::now();
    for (int k = 0; k < files; ++k)
        if (!caller.sendStream("bench" + std::to_string(k) + ".bin", "", nullptr, error, sources[k], 3)) return false;
    const bool done = loop(
        [&] {
            while (callee.getStream(true, name, extra, t, len, prty, data, header)) {
                if (name.rfind("bench", 0) != 0) continue;
                const size_t k = std::strtoul(name.c_str() + 5, nullptr, 10);
                intact = intact && k < sources.size() && sameFileContent(sources[k], data);
                ++got;
            }
            return got >= files;
        },
        600.0 * files);
    out.seconds = secondsSince(start);
    out.wireBytes = emu.dataFrom("101") - wireBefore;
    out.intact = done && intact;
    out.blockSize = caller.curBlockSize();
    caller.hangUp("bench");
    callee.hangUp("bench");
    if (!done) error = "the file did not arrive";
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions opt(
        "modem_bench: files over an emulated 33600 bit/s modem call, once on a clean line and once with bit\n"
        "errors; prints how much of the line rate arrives as file data. A size of 0 skips that run.");
    // The noisy line is much slower: a smaller file by default.
    opt.add("clean", "256K", "size of each file on the clean line (KiB, or with a K/M suffix)", 1024);
    opt.add("noisy", "64K", "size of each file on the noisy line (KiB, or with a K/M suffix)", 1024);
    opt.add("files", "1", "number of files per run, queued at once");
    opt.add("ber", "1e-5", "bit-error rate of the noisy line");
    opt.add("seed", "1", "seed of the line's bit errors");
    opt.add("log", "", "diagnostic log of both engines (empty: none)");
    opt.add("level", "11", "level of that log");
    if (const int rc = opt.parse(argc, argv); rc >= 0) return rc;
    const size_t clean = opt.bytes("clean");
    const size_t noisy = opt.bytes("noisy");
    const int files = std::max(1, static_cast<int>(opt.number("files")));
    const double lineBytesPerSecond = 33600 / 10.0;
    std::printf("modem_bench: a file over an emulated 33600 bit/s call (line rate %.0f bytes/s)\n",
                lineBytesPerSecond);
    const std::pair<size_t, double> runs[] = {{clean, 0.0}, {noisy, opt.real("ber")}};
    for (const auto& [size, ber] : runs) {
        if (size == 0) continue;
        Run r;
        std::string err;
        const auto seed = static_cast<uint32_t>(opt.number("seed"));
        if (!measure(size, files, ber, seed, opt.text("log"), static_cast<int>(opt.number("level")), r, err)) {
            std::printf("  %d x %zu bytes, bit error rate %g: failed: %s\n", files, size, ber, err.c_str());
            return 1;
        }
        const double bytes = static_cast<double>(size) * files;
        const double rate = bytes / r.seconds;
        char label[120];
        std::snprintf(label, sizeof label, "  %d x %zu bytes, bit error rate %g", files, size, ber);
        printFigures(label, bytes, files, r.seconds, r.caller.seconds, r.callee.seconds);
        std::printf("    %.0f bytes/s of file data = %.1f%% of the line rate; file data %.1f%% of the bytes sent; "
                    "block size at the end %d; files %s\n",
                    rate, 100.0 * rate / lineBytesPerSecond,
                    r.wireBytes ? 100.0 * bytes / static_cast<double>(r.wireBytes) : 0.0, r.blockSize,
                    r.intact ? "intact" : "DAMAGED");
    }
    return 0;
}
