#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace veldana::test {

namespace detail {
// A TCP socket bound to a port of the kernel's choice on 127.0.0.1; its port through `port`.
inline int bind_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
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

} // namespace veldana::test
