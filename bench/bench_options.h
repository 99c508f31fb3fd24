// Command line and report helpers of the bench programs: --help, named options with defaults
// (the older positional form still works, in the order the options are declared), sizes with
// K/M/G suffixes, per-side CPU clocks and the one line of figures every bench prints.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

class BenchOptions {
public:
    // usage: the first lines of --help (what the program does); options follow it.
    explicit BenchOptions(std::string usage) : usage_(std::move(usage)) {}

    // Declares --name with its default text and one line of help. unit is what a plain number
    // of a size option counts (1 for counts and texts).
    void add(const std::string& name, const std::string& defaultText, const std::string& help, size_t unit = 1) {
        options_.push_back({name, defaultText, help, unit, {}});
    }

    // Reads the command line. Returns -1 to go on, otherwise the exit code (0 after --help,
    // 2 after a wrong argument, with the usage on stderr).
    int parse(int argc, char** argv) {
        size_t positional = 0;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "-h" || a == "--help") {
                printUsage(stdout, argv[0]);
                return 0;
            }
            if (a.rfind("--", 0) == 0) {
                std::string name = a.substr(2), value;
                const size_t eq = name.find('=');
                if (eq != std::string::npos) {
                    value = name.substr(eq + 1);
                    name.resize(eq);
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    return fail(argv[0], "--" + name + " needs a value");
                }
                Option* o = find(name);
                if (!o) return fail(argv[0], "unknown option --" + name);
                o->value = value;
            } else {
                if (positional >= options_.size()) return fail(argv[0], "too many arguments: " + a);
                options_[positional++].value = a;
            }
        }
        for (const auto& o : options_)
            if (!valid(o)) return fail(argv[0], "--" + o.name + ": not a valid value: " + o.value);
        return -1;
    }

    std::string text(const std::string& name) const { return get(name).value; }
    long number(const std::string& name) const { return std::strtol(get(name).value.c_str(), nullptr, 10); }
    double real(const std::string& name) const { return std::strtod(get(name).value.c_str(), nullptr); }
    // A size: a plain number counts the option's unit, K, M and G suffixes count KiB, MiB, GiB.
    size_t bytes(const std::string& name) const {
        const Option& o = get(name);
        size_t v = 0;
        parseBytes(o.value, o.unit, v);
        return v;
    }

private:
    struct Option {
        std::string name, defaultText, help;
        size_t unit = 1;
        std::string value;
    };

    static bool parseBytes(const std::string& s, size_t unit, size_t& out) {
        if (s.empty()) return false;
        errno = 0;
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        if (errno != 0 || end == s.c_str() || v < 0) return false;
        const std::string suffix = end;
        double mult = static_cast<double>(unit);
        if (suffix == "K" || suffix == "k") mult = 1024.0;
        else if (suffix == "M" || suffix == "m") mult = 1024.0 * 1024;
        else if (suffix == "G" || suffix == "g") mult = 1024.0 * 1024 * 1024;
        else if (!suffix.empty()) return false;
        if (v * mult > 64.0 * 1024 * 1024 * 1024) return false;  // more than a bench should ever move
        out = static_cast<size_t>(v * mult);
        return true;
    }
    static bool valid(const Option& o) {
        const std::string v = o.value.empty() ? o.defaultText : o.value;
        if (o.unit == 1) return true;
        size_t n = 0;
        return parseBytes(v, o.unit, n);
    }

    const Option& get(const std::string& name) const {
        for (auto& o : options_) {
            if (o.name != name) continue;
            if (o.value.empty()) const_cast<Option&>(o).value = o.defaultText;
            return o;
        }
        std::fprintf(stderr, "bench: option --%s was never declared\n", name.c_str());
        std::exit(3);
    }
    Option* find(const std::string& name) {
        for (auto& o : options_)
            if (o.name == name) return &o;
        return nullptr;
    }
    int fail(const char* prog, const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        printUsage(stderr, prog);
        return 2;
    }
    void printUsage(FILE* out, const char* prog) const {
        std::fprintf(out, "%s\n\nusage: %s", usage_.c_str(), prog);
        for (const auto& o : options_) std::fprintf(out, " [--%s V]", o.name.c_str());
        std::fprintf(out, "\n  (or the values alone, in this order)\n");
        for (const auto& o : options_)
            std::fprintf(out, "  --%-12s %s (default %s)\n", o.name.c_str(), o.help.c_str(), o.defaultText.c_str());
        std::fprintf(out, "  --help         this text\n");
    }

    std::string usage_;
    std::vector<Option> options_;
};

// CPU seconds of the calling thread: with both sides driven from one thread, the time of each
// side's calls is summed apart.
inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds of the whole process (user and system).
inline double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6 +
           static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

// Sums the CPU time of the calls made through it.
struct SideCpu {
    double seconds = 0;
    template <typename F>
    auto operator()(F&& f) {
        const double t0 = threadCpuSeconds();
        struct Add {
            SideCpu& s;
            double t0;
            ~Add() { s.seconds += threadCpuSeconds() - t0; }
        } add{*this, t0};
        return f();
    }
};

// The line of figures: MB/s, files/s and the CPU seconds of each side (and per GB of both).
inline void printFigures(const std::string& label, double bytes, long files, double wallSeconds, double cpuSender,
                         double cpuReceiver, double cpuShared = 0) {
    const double w = wallSeconds > 0 ? wallSeconds : 1e-9;
    const double both = cpuSender + cpuReceiver + cpuShared;
    std::printf("%s: %.1f MB/s, %.1f files/s, %.3f s wall; CPU s: sender %.3f, receiver %.3f", label.c_str(),
                bytes / w / 1e6, files / w, wallSeconds, cpuSender, cpuReceiver);
    if (cpuShared > 0) std::printf(", shared %.3f", cpuShared);
    std::printf(" (%.2f s/GB both)\n", bytes > 0 ? both / (bytes / 1e9) : 0.0);
}
