// System and socket error texts. Socket codes are the numbers that sites have always logged;
// errno values of this platform are mapped onto them.
#include "error_texts.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "text.h"

namespace {

// One row of the socket table. A row whose err is 0 can be found by its code only, because
// socketCodeFromErrno skips such rows when it looks an errno up.
struct SocketText {
    int code;
    int err;  // the errno of the same meaning, 0 when none
    const char* text;
};

// Both lookups scan this table in order and stop at the first match, so a new row only changes
// results for a code or errno that no earlier row already holds.
const SocketText kSocketTexts[] = {
    {10004, EINTR, "Interrupted function call."},
    {10009, EBADF, "File handle is not valid."},
    {10013, EACCES, "Permission denied."},
    {10014, EFAULT, "Bad address."},
    {10022, EINVAL, "Invalid argument."},
    {10024, EMFILE, "Too many open files."},
    {10035, EWOULDBLOCK, "Resource temporarily unavailable."},
    {10036, EINPROGRESS, "Operation now in progress."},
    {10037, EALREADY, "Operation already in progress."},
    {10038, ENOTSOCK, "Socket operation on nonsocket."},
    {10039, EDESTADDRREQ, "Destination address required."},
    {10040, EMSGSIZE, "Message too long."},
    {10041, EPROTOTYPE, "Protocol wrong type for socket."},
    {10042, ENOPROTOOPT, "Bad protocol option."},
    {10043, EPROTONOSUPPORT, "Protocol not supported."},
    {10044, ESOCKTNOSUPPORT, "Socket type not supported."},
    {10045, EOPNOTSUPP, "Operation not supported."},
    {10046, EPFNOSUPPORT, "Protocol family not supported."},
    {10047, EAFNOSUPPORT, "Address family not supported by protocol family."},
    {10048, EADDRINUSE, "Address already in use."},
    {10049, EADDRNOTAVAIL, "Cannot assign requested address."},
    {10050, ENETDOWN, "Network is down."},
    {10051, ENETUNREACH, "Network is unreachable."},
    {10052, ENETRESET, "Network dropped connection on reset."},
    {10053, ECONNABORTED, "Software caused connection abort."},
    {10054, ECONNRESET, "Connection reset by peer."},
    {10055, ENOBUFS, "No buffer space available."},
    {10056, EISCONN, "Socket is already connected."},
    {10057, ENOTCONN, "Socket is not connected."},
    {10058, ESHUTDOWN, "Cannot send after socket shutdown."},
    {10059, ETOOMANYREFS, "Too many references."},
    {10060, ETIMEDOUT, "Connection timed out."},
    {10061, ECONNREFUSED, "Отказ соединения, возможно абонент не готов"},
    {10062, ELOOP, "Cannot translate name."},
    {10063, ENAMETOOLONG, "Name too long."},
    {10064, EHOSTDOWN, "Host is down."},
    {10065, EHOSTUNREACH, "No route to host."},
    {10066, ENOTEMPTY, "Directory not empty."},
    {10067, 0, "Too many processes."},
    {10068, EUSERS, "User quota exceeded."},
    {10069, EDQUOT, "Disk quota exceeded."},
    {10070, ESTALE, "Stale file handle reference."},
    {10071, EREMOTE, "Item is remote."},
    {10091, 0, "Network subsystem is unavailable."},
    {10092, 0, "Winsock.dll version out of range."},
    {10093, 0, "Successful WSAStartup not yet performed."},
    {10101, 0, "Graceful shutdown in progress."},
    {11001, 0, "Host not found."},
    {11002, 0, "Nonauthoritative host not found."},
    {11003, 0, "This is a nonrecoverable error."},
    {11004, 0, "Valid name, no data record of requested type."},
};

}  // namespace

// A code of 0 reads errno at the moment of the call, so the caller must make no other system call
// after the failure it reports. The text strerror_r returns may point outside buf, and it is cut
// to 255 characters.
std::string systemErrorText(int code) {
    if (code == 0) code = errno;
    char buf[256];
    const char* text = strerror_r(code, buf, sizeof buf);
    return cutChars(text ? text : "", 255);
}

// This is a linear scan by code. A code with no row still produces a text, one that carries the
// number, so the caller always has something to log.
std::string socketErrorText(int code) {
    for (const auto& t : kSocketTexts)
        if (t.code == code) return t.text;
    return "? ошибка с кодом " + std::to_string(code);
}

// EAGAIN is folded into EWOULDBLOCK so both give the same code. EPIPE has no row and is reported
// as 10054. For example, ETIMEDOUT gives 10060, and an errno with no row gives 0.
int socketCodeFromErrno(int err) {
    if (err == EAGAIN) err = EWOULDBLOCK;
    if (err == EPIPE) return 10054;
    for (const auto& t : kSocketTexts)
        if (t.err != 0 && t.err == err) return t.code;
    return 0;
}

// For err 0 no row matches, so systemErrorText(0) falls back to the current errno rather than to a
// text for 0.
std::string socketErrnoText(int err) {
    const int code = socketCodeFromErrno(err);
    return code ? socketErrorText(code) : systemErrorText(err);
}
