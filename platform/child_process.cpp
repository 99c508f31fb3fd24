// Starting a command on a socket, and the plain reads and writes of standard streams.
#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Reports a failed exec before returning: the parent blocks on the report pipe until the child
// either writes its errno there or closes the pipe by a successful exec, so false means the
// command never ran.
bool plSpawnOnFd(const std::vector<std::string>& argv, int fd, int& pid, std::string& errorText) {
    pid = -1;
    if (argv.empty()) {
        errorText = "не задана команда";
        return false;
    }
    // The error of exec comes back through a close-on-exec pipe: nothing arrives when it worked.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        errorText = std::strerror(errno);
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        errorText = std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        // The non-blocking flag belongs to the shared open file, so it is cleared before the
        // descriptor becomes the command's standard input and output.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        // When fd is 0 or 1 it is already one of those streams, and closing it would close that
        // stream.
        if (fd > 1) ::close(fd);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        _exit(127);
    }
    ::close(report[1]);
    int err = 0;
    ssize_t n;
    // A full errno arrives only from a failed exec; end of file (0) means exec closed the write
    // end.
    do n = ::read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        ::waitpid(child, nullptr, 0);
        errorText = "не удалось запустить " + argv[0] + ": " + std::strerror(err);
        return false;
    }
    pid = child;
    return true;
}

bool plChildEnded(int pid, int& exitCode) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return false;
    if (r < 0) {
        exitCode = -1;
        return true;
    }
    // A child killed by signal 15 gives 143; -1 above means waitpid failed, for instance for a
    // child already reaped.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

long plReadFd(int fd, void* buf, size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return static_cast<long>(r);
    }
}

bool plWriteAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, so the loop cannot spin without progress.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
