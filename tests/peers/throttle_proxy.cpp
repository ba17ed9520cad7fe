/*
 * Relays TCP connections from a loopback port the kernel picks to a target port on the same
 * machine, slowing the upward bytes and cutting a connection at a chosen count. The accept loop
 * pairs each client with a fresh upstream connection and starts two pump threads per pair, one for
 * each direction. The upward pumps of all connections share one byte count and one pending cut,
 * both under count_mutex_. Descriptors stay open until the destructor has joined every thread, so
 * no pump ever works on a reused number.
 */
#include "peers/throttle_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace peers {

namespace {

constexpr int kWindow = 4096; // the kernel doubles it; small enough that the client's queue drains at our pace
constexpr auto kSlice = std::chrono::milliseconds(20);

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Repeats partial sends until all n bytes are out. MSG_NOSIGNAL turns a closed peer into a false
// return, where SIGPIPE would end the whole test process.
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

ThrottleProxy::ThrottleProxy(std::uint16_t target_port, std::size_t bytes_per_second)
    : target_(target_port), rate_(bytes_per_second) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Accepted sockets inherit the window; it must be set before listen.
    const int window = kWindow;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in addr lets the kernel choose, and getsockname reads the choice back into addr. A
    // rate of 0 skips SO_RCVBUF.
    if (listener_ < 0 || (rate_ > 0 && ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window) != 0) ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        // Read before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("throttle proxy cannot listen: " + why);
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottleProxy::~ThrottleProxy() {
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    // Joined before the pumps are collected, so no connection can be added after the swap.
    acceptor_.join();
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(mutex_);
        // Shutdown wakes pumps blocked in recv or send; closing waits until they are joined.
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    for (int fd : sockets_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void ThrottleProxy::accept_loop() {
    while (!stopping_) {
        // The pipe wakes a poll that has no time-out. After EINTR revents are still 0, so the loop
        // simply polls again.
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (stopping_ || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int upstream = connect_to(target_);
        if (upstream < 0) {
            ::close(client);
            continue;
        }
        std::lock_guard lock(mutex_);
        sockets_.push_back(client);
        sockets_.push_back(upstream);
        pumps_.emplace_back([this, client, upstream] { pump(client, upstream, true); });
        pumps_.emplace_back([this, client, upstream] { pump(upstream, client, false); });
    }
}

void ThrottleProxy::cut_at(std::uint64_t total) {
    std::lock_guard lock(count_mutex_);
    // 0 means no cut is pending, so a request for 0 becomes 1 and cuts at the first byte.
    cut_at_ = std::max<std::uint64_t>(1, total);
}

void ThrottleProxy::pump(int from, int to, bool upward) {
    const bool throttled = upward && rate_ > 0;
    // Each slice passes its share of the rate: the link's pace, not a timing guess.
    const std::size_t per_slice = std::max<std::size_t>(1, rate_ * kSlice.count() / 1000);
    std::vector<char> buf(throttled ? per_slice : 65536);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Sleeping before recv leaves unread bytes in the small window, which is what holds the
        // client back.
        if (throttled) std::this_thread::sleep_until(next);
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A slice that waited for bytes starts the next one from now: no burst to catch up.
        if (throttled) next = std::max(next, std::chrono::steady_clock::now()) + kSlice;
        if (n <= 0) break;
        auto pass = static_cast<std::uint64_t>(n);
        bool cut = false;
        if (upward) {
            std::lock_guard lock(count_mutex_);
            const std::uint64_t before = bytes_up_.load();
            // With 900 bytes passed, a cut at 1000 and 200 just read, 100 go on and the rest are
            // dropped. If the count is already past the cut, none go on. Clearing cut_at_ under
            // the lock lets one connection alone take the cut.
            if (cut_at_ > 0 && before + pass >= cut_at_) {
                pass = cut_at_ > before ? cut_at_ - before : 0;
                cut_at_ = 0;
                cut = true;
            }
            bytes_up_.store(before + pass);
        }
        if (!write_all(to, buf.data(), static_cast<std::size_t>(pass))) break;
        if (cut) {
            ::shutdown(from, SHUT_RDWR);
            ::shutdown(to, SHUT_RDWR);
            ++cuts_;
            break;
        }
    }
    // Either side's end ends the other direction's sending.
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
}

} // namespace peers
