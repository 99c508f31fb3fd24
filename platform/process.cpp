// Process facilities over POSIX and systemd.
#include "process.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// Written only by the signal handler and read by stopSignalled. It is atomic so that any thread
// sees the handler's store.
std::atomic<bool> g_stop{false};

// The handler only stores the flag; all the actual stopping happens in loops that poll
// stopSignalled.
extern "C" void onStopSignal(int) { g_stop.store(true); }

std::string errnoText(int e) { return std::strerror(e); }

// A value of the unit as the service manager reads it: "%" starts a specifier, "$" a variable
// in a command line; quoted, a blank, a quote or a backslash is part of the value too.
std::string unitValue(const std::string& text, bool command, bool quote) {
    // Example: unitValue("50%", false, false) gives 50%%. For the command text say "hi" $X with
    // command and quote set, the result is the text wrapped in quotes, with \" for each inner
    // quote and $$X for $X.
    std::string out = quote ? "\"" : "";
    for (char c : text) {
        if (c == '%') out += '%';
        if (c == '$' && command) out += '$';
        if (quote && (c == '"' || c == '\\')) out += '\\';
        out += c;
    }
    return quote ? out + "\"" : out;
}

// An empty variable counts as unset and gets the fallback.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Runs systemctl with the arguments and waits; false with a text when it did not succeed.
bool systemctl(const std::vector<std::string>& args, std::string& errorText) {
    // The program can be replaced through the environment variable, and execvp searches PATH for
    // it. A child whose exec fails exits with 127, which is reported as a program that cannot be
    // started.
    const std::string program = envOr("SITENET_SYSTEMCTL", "systemctl");
    pid_t pid = fork();
    if (pid < 0) {
        errorText = "fork: " + errnoText(errno);
        return false;
    }
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    // waitpid is retried on EINTR. It can be interrupted because installStopSignals sets no
    // SA_RESTART, e.g. when SIGTERM arrives during the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        errorText = line + ": the program cannot be started (is systemd installed?)";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A child ended by a signal is reported with exit code -1.
        errorText = line + " failed (exit code " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
        return false;
    }
    return true;
}

}  // namespace

// sa_flags stays 0, so there is no SA_RESTART: a blocking call interrupted by SIGTERM or SIGINT
// returns EINTR, and the caller can check stopSignalled. SIGPIPE is ignored, so writing to a
// closed pipe or socket returns EPIPE instead of ending the process.
void installStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool stopSignalled() { return g_stop.load(); }

// Sets nice -10 for the whole process. Lowering the nice value needs privilege, so an unprivileged
// run gets the error text.
bool setHighProcessPriority(std::string& errorText) {
    if (setpriority(PRIO_PROCESS, 0, -10) != 0) {
        errorText = errnoText(errno);
        return false;
    }
    return true;
}

// With PRIO_PROCESS and a thread id, Linux changes only the calling thread. -20 and 19 are the two
// ends of the nice range.
bool setThreadPriority(bool highest, std::string& errorText) {
    // Threads of the default policy share one static priority; the nice value of the thread
    // (Linux keeps one per thread) stands for its priority.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), highest ? -20 : 19) != 0) {
        errorText = errnoText(errno);
        return false;
    }
    return true;
}

bool pinToFirstProcessor(std::string& errorText) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    // pthread_setaffinity_np returns its error number instead of setting errno, so e is the value
    // turned into text.
    if (int e = pthread_setaffinity_np(pthread_self(), sizeof set, &set); e != 0) {
        errorText = errnoText(e);
        return false;
    }
    return true;
}

// A successful exec never returns, so the lines after it run only on failure. /proc/self/exe
// starts the same binary again even if its path has changed. args[0] becomes argv[0].
bool restartProcess(const std::vector<std::string>& args, std::string& errorText) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    errorText = "exec /proc/self/exe: " + errnoText(errno);
    return false;
}

void setProgramUmask() { ::umask(kProgramUmask); }

// Type=notify with WatchdogSec means the service manager waits for a readiness notice and then for
// keep-alive notices within that many seconds, or it restarts the service. ExecStart is quoted
// with $ doubled; WorkingDirectory and User are unquoted with % doubled; each Environment entry is
// quoted whole.
std::string serviceUnitText(const ServiceUnit& u) {
    std::string t = "[Unit]\nDescription=" + unitValue(u.description, false, false) +
                    "\nAfter=network-online.target\nWants=network-online.target\n\n[Service]\nType=notify\n"
                    "NotifyAccess=main\nWatchdogSec=" + std::to_string(kServiceWatchdogSeconds) + "\n";
    t += "ExecStart=" + unitValue(u.execStart, true, true) + "\n";
    // WorkingDirectory= takes the rest of the line as the path and knows no quotes.
    if (!u.workingDir.empty()) t += "WorkingDirectory=" + unitValue(u.workingDir, false, false) + "\n";
    if (!u.user.empty()) t += "User=" + unitValue(u.user, false, false) + "\n";
    for (const auto& e : u.environment) t += "Environment=" + unitValue(e, false, true) + "\n";
    t += "UMask=0027\n";
    t += "NoNewPrivileges=yes\nProtectSystem=strict\n";
    // ReadWritePaths= takes quoted paths; "-" would make a missing one optional, which it is not.
    if (!u.writablePath.empty()) t += "ReadWritePaths=" + unitValue(u.writablePath, false, true) + "\n";
    // CapabilityBoundingSet= with an empty value drops every capability.
    // SupplementaryGroups=dialout gives the service the group that serial devices usually belong
    // to.
    t += "ProtectHome=yes\nPrivateTmp=yes\nProtectKernelTunables=yes\nProtectKernelModules=yes\n"
         "ProtectControlGroups=yes\nRestrictNamespaces=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\n"
         "ProtectKernelLogs=yes\nProtectHostname=yes\nPrivateMounts=yes\nRemoveIPC=yes\n"
         "LockPersonality=yes\nMemoryDenyWriteExecute=yes\nSystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\nSystemCallErrorNumber=EPERM\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\nSupplementaryGroups=dialout\nCapabilityBoundingSet=\n";
    // Restart=always restarts the service 5 s after any exit, including a clean one.
    t += "Restart=always\nRestartSec=5\nKillSignal=SIGTERM\nTimeoutStopSec=30\n\n[Install]\nWantedBy=multi-user.target\n";
    return t;
}

std::string serviceUnitPath(const std::string& name) {
    // The unit folder can be replaced through the environment. The name is used as given in the
    // file name.
    return envOr("SITENET_UNIT_DIR", "/etc/systemd/system") + "/" + name + ".service";
}

// The unit is written to a .tmp file and then renamed over the real path, so the service manager
// never reads half a file. daemon-reload must come before enable so the new file is known; &&
// stops at the first failure and keeps its text.
bool installServiceUnit(const ServiceUnit& unit, std::string& errorText) {
    const std::string path = serviceUnitPath(unit.name);
    const std::string temp = path + ".tmp";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f << serviceUnitText(unit);
        f.flush();
        if (!f) {
            errorText = "cannot write " + temp + ": " + errnoText(errno);
            std::remove(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        errorText = "cannot write " + path + ": " + errnoText(errno);
        std::remove(temp.c_str());
        return false;
    }
    return systemctl({"daemon-reload"}, errorText) && systemctl({"enable", unit.name + ".service"}, errorText);
}

// stat only checks that the unit file exists. The result of disable --now, which stops and
// disables the unit, is ignored. Then the file is removed and the manager reloaded.
bool uninstallServiceUnit(const std::string& name, std::string& errorText) {
    const std::string path = serviceUnitPath(name);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        errorText = "the unit " + path + " is not installed";
        return false;
    }
    std::string ignored;
    systemctl({"disable", "--now", name + ".service"}, ignored);  // a stopped unit is no error
    if (std::remove(path.c_str()) != 0) {
        errorText = "cannot remove " + path + ": " + errnoText(errno);
        return false;
    }
    return systemctl({"daemon-reload"}, errorText);
}
