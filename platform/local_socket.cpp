// Local (Unix domain) stream sockets over the POSIX calls.
#include "local_socket.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

// Joins the label and the system's text, e.g. errText("socket", EMFILE) gives "socket: " followed
// by the text for EMFILE.
std::string errText(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

// An embedded NUL is refused because it would cut the path short inside sun_path. Zeroing the
// address first leaves the terminator: a 107-byte path fills sun_path[0..106] and sun_path[107]
// stays 0.
bool fillAddress(const std::string& path, sockaddr_un& addr, std::string& errorText) {
    if (path.empty() || path.size() > kLocalSockPathMax || path.find('\0') != std::string::npos) {
        errorText = "недопустимый путь сокета (" + std::to_string(path.size()) + " байт, предел " +
                    std::to_string(kLocalSockPathMax) + "): " + path;
        return false;
    }
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Every socket is non-blocking and close-on-exec from the moment it is created, so no fcntl is
// needed later.
int newSocket(std::string& errorText) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) errorText = errText("socket", errno);
    return fd;
}

// A socket file that nobody accepts on is left from a server that died; a live one is not ours
// to take over.
bool removeStale(const std::string& path, const sockaddr_un& addr, std::string& errorText) {
    // lstat is used, so a symbolic link at the path counts as a non-socket and is refused instead
    // of followed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        errorText = errText(path, errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        errorText = "на месте сокета лежит другой файл: " + path;
        return false;
    }
    // A probe connect tells a live listener from a left-over file. Success, or EAGAIN (a listener
    // whose backlog is full), means someone serves the path. Only ECONNREFUSED, where nobody
    // listens on the file, allows removing it. Any other error is reported and the file stays.
    std::string ignored;
    int probe = newSocket(ignored);
    if (probe < 0) {
        errorText = ignored;
        return false;
    }
    int rc;
    do {
        rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    const int err = rc == 0 ? 0 : errno;
    ::close(probe);
    if (rc == 0 || err == EAGAIN) {
        errorText = "канал уже обслуживается другим процессом: " + path;
        return false;
    }
    if (err != ECONNREFUSED) {
        errorText = errText(path, err);
        return false;
    }
    // ENOENT is accepted because another process may remove the file between the probe and this
    // call.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        errorText = errText("unlink " + path, errno);
        return false;
    }
    return true;
}

}  // namespace

// The name is refused when it is empty, ".", contains "..", a '/' or a control byte. The error
// shows at most the first 128 bytes of the name.
bool lsSocketPath(const std::string& dir, const std::string& name, std::string& path,
                  std::string& errorText) {
    path.clear();
    if (dir.empty()) {
        errorText = "не задана папка каналов";
        return false;
    }
    bool bad = name.empty() || name == "." || name.find("..") != std::string::npos;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7F) bad = true;
    if (bad) {
        size_t cut = std::min<size_t>(name.size(), 128);
        // If the byte at the cut is a UTF-8 continuation byte (10xxxxxx), the cut moves left until
        // it reaches a lead byte. Example: a two-byte character at bytes 127..128 moves the cut
        // from 128 to 127.
        while (cut < name.size() && cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;  // never split a character
        errorText = "недопустимое имя канала: \"" + name.substr(0, cut) + "\"";
        // Control characters must not reach the log as they are.
        for (char& c : errorText)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        return false;
    }
    // dir is known to be non-empty here, so back() is valid. "/run/a" plus "p" and "/run/a/" plus
    // "p" both give "/run/a/p".
    std::string full = dir;
    if (full.back() != '/') full += '/';
    full += name;
    if (full.size() > kLocalSockPathMax) {
        errorText = "путь сокета канала длиннее " + std::to_string(kLocalSockPathMax) + " байт (" +
                    std::to_string(full.size()) + "): \"" + full +
                    "\"; дерево данных лежит слишком глубоко, перенесите его ближе к корню";
        return false;
    }
    path = std::move(full);
    return true;
}

bool lsPrepareDir(const std::string& dir, unsigned mode, std::string& errorText) {
    if (dir.empty()) {
        errorText = "не задана папка каналов";
        return false;
    }
    std::filesystem::path p(dir);
    // Errors in creating the parents are ignored: a failure shows up at mkdir below. The
    // parent_path() != p test keeps the root from being its own parent.
    if (p.has_parent_path() && p.parent_path() != p) {
        std::error_code ec;
        std::filesystem::create_directories(p.parent_path(), ec);
    }
    // EEXIST is accepted because the checks below decide whether an existing entry will do.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        errorText = errText("mkdir " + dir, errno);
        return false;
    }
    struct stat st {};
    // lstat, not stat: a symbolic link named dir fails S_ISDIR.
    if (::lstat(dir.c_str(), &st) != 0) {
        errorText = errText(dir, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        errorText = "папка каналов не является папкой (или это ссылка): " + dir;
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        errorText = "папка каналов принадлежит другому пользователю: " + dir;
        return false;
    }
    // All of the bits 07777 are compared, including setuid, setgid and sticky. A new folder's mode
    // went through the umask, so it may need this chmod too; for example, an existing 0755 folder
    // with mode 0700 is changed.
    if ((st.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0) {
        errorText = errText("chmod " + dir, errno);
        return false;
    }
    return true;
}

// The steps run in order: check the path, clear a stale file, bind (this creates the file), chmod,
// record the identity, listen. Each failure after bind closes the socket and unlinks the file it
// created.
bool lsListen(const std::string& path, int backlog, int& fd, LsFileId& id,
              std::string& errorText) {
    fd = -1;
    sockaddr_un addr{};
    if (!fillAddress(path, addr, errorText)) return false;
    if (!removeStale(path, addr, errorText)) return false;
    int s = newSocket(errorText);
    if (s < 0) return false;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        errorText = errText("bind " + path, errno);
        ::close(s);
        return false;
    }
    struct stat st {};
    // The folder already keeps strangers out; 0660 lets the site's group share a socket.
    if (::chmod(path.c_str(), 0660) != 0 || ::lstat(path.c_str(), &st) != 0) {
        errorText = errText(path, errno);
        ::close(s);
        ::unlink(path.c_str());
        return false;
    }
    if (::listen(s, backlog) != 0) {
        errorText = errText("listen " + path, errno);
        ::close(s);
        ::unlink(path.c_str());
        return false;
    }
    // The device and inode pair lets lsUnlinkIfSame later recognise this exact file.
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    fd = s;
    return true;
}

// Once this listener has gone, another server may remove the path as stale and bind its own socket
// there. Comparing device and inode leaves that newer file alone. A missing path is silently
// skipped.
void lsUnlinkIfSame(const std::string& path, const LsFileId& id) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return;
    if (S_ISSOCK(st.st_mode) && static_cast<uint64_t>(st.st_dev) == id.dev &&
        static_cast<uint64_t>(st.st_ino) == id.ino)
        ::unlink(path.c_str());
}

// EINTR is retried. ECONNABORTED means a waiting connection was reset before it could be taken.
LsAccept lsAccept(int listenFd, int& clientFd, std::string& errorText) {
    clientFd = -1;
    if (listenFd < 0) {
        errorText = std::strerror(EBADF);
        return LsAccept::failed;
    }
    for (;;) {
        const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) {
            clientFd = c;
            return LsAccept::accepted;
        }
        if (errno == EINTR) continue;
        // A client that gave up before being taken is no failure of the listener.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return LsAccept::none;
        errorText = errText("accept", errno);
        return LsAccept::failed;
    }
}

// A Unix stream connect does not wait on a non-blocking socket: a listener with a full backlog
// gives EAGAIN, which is reported as busy. Any failure closes the new socket and leaves fd at -1.
bool lsConnect(const std::string& path, int& fd, std::string& errorText) {
    fd = -1;
    sockaddr_un addr{};
    if (!fillAddress(path, addr, errorText)) return false;
    int s = newSocket(errorText);
    if (s < 0) return false;
    int rc;
    do {
        rc = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        errorText = err == EAGAIN ? "канал занят: " + path : errText(path, err);
        ::close(s);
        return false;
    }
    fd = s;
    return true;
}

// count may be less than n after a partial send; the caller keeps the rest. A zero-length request
// returns count 0 without a system call.
LsIo lsSend(int fd, const void* data, size_t n) {
    LsIo r;
    if (n == 0) return r;
    for (;;) {
        const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k >= 0) {
            r.count = static_cast<size_t>(k);
            return r;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            r.wouldBlock = true;
        } else {
            r.err = errno;
            // closed is set only for errors that mean the peer has gone. Any other error leaves
            // closed false with err set.
            r.closed = errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN;
        }
        return r;
    }
}

// The early return for n == 0 matters: without it, recv would return 0 and the peer would be taken
// as closed.
LsIo lsRecv(int fd, void* buf, size_t n) {
    LsIo r;
    if (n == 0) return r;
    for (;;) {
        const ssize_t k = ::recv(fd, buf, n, MSG_DONTWAIT);
        if (k > 0) {
            r.count = static_cast<size_t>(k);
            return r;
        }
        if (k == 0) {
            r.closed = true;
            return r;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            r.wouldBlock = true;
        } else {
            r.err = errno;
            r.closed = errno == ECONNRESET || errno == ENOTCONN;
        }
        return r;
    }
}

// FIONREAD gives 0 both for an idle peer and for a peer that has gone. A one-byte MSG_PEEK tells
// the two apart without using up any data: 0 means end of stream, EAGAIN means idle (count 0,
// closed false).
LsIo lsAvailable(int fd) {
    LsIo r;
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) {
        r.err = errno;
        return r;
    }
    if (n > 0) {
        r.count = static_cast<size_t>(n);
        return r;
    }
    // Nothing waits: tell an idle peer from one that has gone.
    char c;
    for (;;) {
        const ssize_t k = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (k > 0) {
            r.count = 1;  // arrived just now
            return r;
        }
        if (k == 0) {
            r.closed = true;
            return r;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return r;
        r.err = errno;
        r.closed = errno == ECONNRESET || errno == ENOTCONN;
        return r;
    }
}

// Setting fd to -1 makes a second call do nothing.
void lsClose(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Only the sending direction is shut down; the descriptor stays open and must still be closed with
// lsClose.
void lsShutdownWrite(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}
