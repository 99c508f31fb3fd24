// A preload library for the hub bench: outgoing IPv4 connections to a loopback address leave
// from the loopback address named in SITENET_BENCH_SOURCE (e.g. 127.0.0.7), so that many sites
// on one machine call a hub from distinct addresses, as sites on distinct machines do (a
// service answers one connection per remote address).
//
//   c++ -shared -fPIC -O2 -o loopback_source.so bench/loopback_source.cpp -ldl
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

using ConnectFn = int (*)(int, const sockaddr*, socklen_t);

ConnectFn realConnect() {
    static ConnectFn fn = reinterpret_cast<ConnectFn>(dlsym(RTLD_NEXT, "connect"));
    return fn;
}

// Binds the socket to the source address when the destination is an IPv4 loopback address.
void bindSource(int fd, const sockaddr* to, socklen_t len) {
    const char* source = std::getenv("SITENET_BENCH_SOURCE");
    if (!source || !to || to->sa_family != AF_INET || len < sizeof(sockaddr_in)) return;
    const auto* dest = reinterpret_cast<const sockaddr_in*>(to);
    if ((ntohl(dest->sin_addr.s_addr) >> 24) != 127) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &from.sin_addr) != 1) return;
    // A socket bound already (a second connect on it) keeps its address: the error is ignored.
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* to, socklen_t len) {
    bindSource(fd, to, len);
    return realConnect()(fd, to, len);
}
