// Local (Unix domain) stream sockets that stand in for named pipes: the guarded socket folder,
// listening on a path, accepting, connecting and non-blocking reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// sun_path holds 108 bytes including the terminating NUL.
constexpr size_t kLocalSockPathMax = 107;

// The one place that turns a pipe name into its socket path in dir: refuses an empty name,
// "/", "..", control characters, and a full path longer than kLocalSockPathMax (the error text
// then says that the data tree lies too deep). Every pipe path of the programs comes from here.
bool lsSocketPath(const std::string& dir, const std::string& name, std::string& path,
                  std::string& errorText);

// The socket folder keeps other users of the machine out: it is created when missing (parents
// with the default mode), must be a real directory (not a symbolic link) owned by the effective
// user, and gets exactly `mode` (0770 when a group of the site's programs shares it, else 0700).
bool lsPrepareDir(const std::string& dir, unsigned mode, std::string& errorText);

// Identity of the socket file a listener created, so that closing it never removes a file
// that someone else has put there since.
struct LsFileId {
    uint64_t dev = 0;
    uint64_t ino = 0;
};

// Listens on path with the given backlog; fd is non-blocking and close-on-exec. A socket file
// left behind by a dead server is removed first; a path held by a live server, or any file that
// is not a socket, is refused. The socket file gets mode 0660.
bool lsListen(const std::string& path, int backlog, int& fd, LsFileId& id, std::string& errorText);
// Removes path only when it is still the socket file that id describes.
void lsUnlinkIfSame(const std::string& path, const LsFileId& id);

enum class LsAccept { accepted, none, failed };
// Takes one waiting connection (non-blocking, close-on-exec) without waiting.
LsAccept lsAccept(int listenFd, int& clientFd, std::string& errorText);

// Connects to the listener at path; the connected fd is non-blocking and close-on-exec.
// A listener whose backlog is full is reported as busy rather than waited for.
bool lsConnect(const std::string& path, int& fd, std::string& errorText);

// Result of one non-blocking transfer. err is the errno of a failure (0 otherwise); closed
// means the peer has gone (end of stream on reading, EPIPE/ECONNRESET on writing).
struct LsIo {
    size_t count = 0;
    bool wouldBlock = false;
    bool closed = false;
    int err = 0;
};
// Sends without blocking and without SIGPIPE.
LsIo lsSend(int fd, const void* data, size_t n);
// Receives without blocking.
LsIo lsRecv(int fd, void* buf, size_t n);
// Bytes waiting to be read; closed when nothing waits and the peer has ended its sending side.
LsIo lsAvailable(int fd);

// Closes and sets fd to -1; nothing for -1.
void lsClose(int& fd);
// Ends the sending side: the peer reads end-of-stream, while reading from it goes on.
void lsShutdownWrite(int fd);
