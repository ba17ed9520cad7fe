#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A slow link in front of a peer on 127.0.0.1: what a client sends is passed on
// at most `bytes_per_second`, through a small receive window, so that the
// client's bytes leave it as slowly as the link takes them (a fast loopback
// with large buffers would swallow a whole photo at once). Answers come back
// unthrottled. A rate of 0 passes bytes as fast as they come, through the
// kernel's usual buffers. Suites that use it add throttle_proxy.cpp to their
// sources.
namespace peers {

class ThrottleProxy {
public:
    // Throws std::runtime_error when it cannot listen.
    ThrottleProxy(std::uint16_t target_port, std::size_t bytes_per_second);
    ~ThrottleProxy();
    ThrottleProxy(const ThrottleProxy&) = delete;
    ThrottleProxy& operator=(const ThrottleProxy&) = delete;

    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Bytes passed on towards the peer so far.
    std::uint64_t bytes_up() const { return bytes_up_.load(); }
    // Once `total` bytes have been passed on towards the peer, the connection that
    // carried the last of them is cut in both directions: a line lost mid-request,
    // at a byte the test chooses. Once only.
    void cut_at(std::uint64_t total);
    // Connections cut so far.
    int cuts() const { return cuts_.load(); }

private:
    void accept_loop();
    void pump(int from, int to, bool upward);

    std::uint16_t target_;
    std::size_t rate_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex count_mutex_;
    std::atomic<std::uint64_t> bytes_up_{0}; // written under count_mutex_
    std::uint64_t cut_at_ = 0;               // guarded by count_mutex_; 0: none
    std::atomic<int> cuts_{0};
    std::mutex mutex_;
    std::vector<int> sockets_;       // guarded by mutex_
    std::vector<std::thread> pumps_; // guarded by mutex_
    std::thread acceptor_;
};

} // namespace peers
