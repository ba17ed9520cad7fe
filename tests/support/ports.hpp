#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace veldana::test {

namespace detail {
// A TCP socket bound to `port` on 127.0.0.1 (the kernel's choice for 0), its port
// written back; -1 when it cannot be bound.
inline int bind_loopback(std::uint16_t& port, bool reuse_address = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if ((reuse_address && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}
} // namespace detail

// A port on 127.0.0.1 that was free a moment ago, for a server that binds it itself.
inline std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(detail::bind_loopback(port));
    return port;
}

// A port on 127.0.0.1 held for the test: bound, so connections are refused and
// nobody else takes it; listening, connections are accepted and never answered.
struct HeldPort {
    int fd = -1;
    std::uint16_t port = 0;

    explicit HeldPort(bool listening = false) {
        fd = detail::bind_loopback(port);
        if (listening) ::listen(fd, 16);
    }
    ~HeldPort() { ::close(fd); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
};

// A socket bound to `port` on 127.0.0.1 (the kernel's choice for 0, written back)
// that never listens, or -1. With SO_REUSEADDR on it and on a server's listener
// both hold the port: a server killed and started again on it finds it free, no
// other program is given it meanwhile, and connections then are refused as by a
// server that is down.
inline int reserve_loopback_port(std::uint16_t& port) { return detail::bind_loopback(port, true); }

} // namespace veldana::test
