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
// unthrottled. Suites that use it add throttle_proxy.cpp to their sources.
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

private:
    void accept_loop();
    void pump(int from, int to, bool throttled);

    std::uint16_t target_;
    std::size_t rate_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> bytes_up_{0};
    std::mutex mutex_;
    std::vector<int> sockets_;       // guarded by mutex_
    std::vector<std::thread> pumps_; // guarded by mutex_
    std::thread acceptor_;
};

} // namespace peers
