#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace veldana::test {

// A TCP connection to 127.0.0.1 that sends exactly the bytes a test gives it,
// for clients an HTTP library would not be: slow, cut short, oversized.
class RawConnection {
public:
    using Clock = std::chrono::steady_clock;

    explicit RawConnection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }

    // False once the peer no longer takes bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(std::size_t(n));
        }
        return true;
    }

    // Reads whatever arrives within `wait`; false once the peer closed.
    bool read_for(std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return true;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) return true;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            received_.append(buf, std::size_t(n));
        }
    }

    // Waits up to `limit` for the first whole answer: its head and then its body, by its
    // Content-Length, to the chunked end, or to the close when it names neither. The body
    // may come segments after the head.
    bool await_answer(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (!answer_complete() && !closed_ && Clock::now() < until) read_for(std::chrono::milliseconds(50));
        return answer_complete() || (closed_ && received_.find("\r\n\r\n") != std::string::npos);
    }

    // Waits up to `limit` for the peer to close.
    bool await_close(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (!closed_ && Clock::now() < until) read_for(std::chrono::milliseconds(50));
        return closed_;
    }

    // The status of the first answer received, 0 for none.
    int status() const {
        if (received_.compare(0, 7, "HTTP/1.") != 0 || received_.size() < 12) return 0;
        return std::atoi(received_.substr(9, 3).c_str());
    }

    const std::string& received() const { return received_; }
    bool closed() const { return closed_; }

private:
    // The value of a header of the first answer's head, lower-cased; empty when absent.
    static std::string header(std::string_view head, std::string_view name) {
        std::string lower(head);
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        const std::string key = "\r\n" + std::string(name) + ":";
        const auto at = lower.find(key);
        if (at == std::string::npos) return {};
        auto from = at + key.size();
        const auto end = lower.find("\r\n", from);
        while (from < end && lower[from] == ' ') ++from;
        return lower.substr(from, end - from);
    }

    bool answer_complete() const {
        const auto head_end = received_.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        const std::string_view head(received_.data(), head_end);
        const std::size_t body_at = head_end + 4;
        if (header(head, "transfer-encoding").find("chunked") != std::string::npos) {
            return received_.find("\r\n0\r\n\r\n", body_at - 2) != std::string::npos;
        }
        const std::string length = header(head, "content-length");
        if (length.empty()) return closed_;
        return received_.size() >= body_at + std::strtoull(length.c_str(), nullptr, 10);
    }

    int fd_ = -1;
    std::string received_;
    bool closed_ = false;
};

} // namespace veldana::test
