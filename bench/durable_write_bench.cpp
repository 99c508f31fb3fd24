// What a durable record write costs: the same transport object record replaced N times with
// and without the flushes, and written in place the old way, in one folder.
//
//   durable_write_bench [--count 200] [--folder /tmp]     (durable_write_bench --help)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>

#include "bench_options.h"
#include "common/durable_file.h"
#include "common/file_helpers.h"
#include "common/records.h"
#include "common/streams.h"

namespace {

using Clock = std::chrono::steady_clock;

// A record of the size of a transport object's (a name, a few texts and numbers).
std::string sampleRecord() {
    o_io obj;
    obj.setName("Узел связи Северный, рабочее место оператора");
    obj.strID = std::string(200, 'x');
    obj.ID = 1234;
    o_memStream m;
    obj.writeObjectFile(m, "Trob");
    return std::string(m.view());
}

// Truncate and write in place: what the record writers did before.
bool inPlace(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return ::close(fd) == 0 && ok;
}

template <typename F>
double perWriteMs(int count, F&& write) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        if (!write()) {
            std::fprintf(stderr, "write %d failed\n", i);
            std::exit(1);
        }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / count;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions opt(
        "durable_write_bench: what a durable record write costs: one record replaced many times in place,\n"
        "through a temporary and a rename, and with the flushes.");
    opt.add("count", "200", "writes of each kind");
    opt.add("folder", "/tmp", "folder to write in");
    if (const int rc = opt.parse(argc, argv); rc >= 0) return rc;
    const int count = std::max(1, static_cast<int>(opt.number("count")));
    const std::string base = opt.text("folder");
    const std::string dir = base + "/durable_bench_" + std::to_string(::getpid());
    forceDirs(dir);
    const std::string file = dir + "/TrobInfo.local";
    const std::string data = sampleRecord();
    std::string err;

    const double plain = perWriteMs(count, [&] { return inPlace(file, data); });
    const double renamed = perWriteMs(
        count, [&] { return writeFileDurably(file, data, err, DurableSync::none); });
    const double durable = perWriteMs(
        count, [&] { return writeFileDurably(file, data, err, DurableSync::full); });

    std::printf("record of %zu bytes, %d writes each, in %s\n", data.size(), count, base.c_str());
    std::printf("  in place (truncate + write)            %8.3f ms per write\n", plain);
    std::printf("  temporary + rename, no flush (status)  %8.3f ms per write\n", renamed);
    std::printf("  temporary + fdatasync + rename + fsync %8.3f ms per write\n", durable);
    deleteTree(dir);
    return 0;
}
