#include "http/guarded_server.hpp"

#include "http/peer_user.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>

namespace veldana::http {

namespace {

using Clock = std::chrono::steady_clock;

// Chunk-size lines and trailers on top of the body limit.
constexpr std::size_t kChunkFraming = 64u << 10;
// Request line and headers together.
constexpr std::size_t kMaxHeaderBytes = 256u << 10;
// After an answer that leaves the request unread, the rest is read and dropped
// for a while, so that closing does not reset the connection before the client
// has read the answer: a declared length up to kLingerDeclared (clients that
// send the whole body before they read), otherwise kLingerBytes; never longer
// than kLingerTime, nor past a pause of kLingerPause.
constexpr std::size_t kLingerDeclared = 128u << 20;
constexpr std::size_t kLingerBytes = 4u << 20;
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr auto kLingerPause = std::chrono::milliseconds(500);

thread_local GuardedServer::Connection* t_connection = nullptr;
// Set while the accepting thread asks httplib's task which socket it serves.
thread_local bool t_naming = false;
thread_local socket_t t_accepted = INVALID_SOCKET;

enum class Phase { idle, headers, body };

// Rounded up, so that a wait bounded by the deadline ends past it.
int millis_until(Clock::time_point deadline, std::chrono::milliseconds cap) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

void address_of(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

} // namespace

bool is_own_host(const std::string& host, int port) {
    std::string name = host;
    if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        if (host.substr(colon + 1) != std::to_string(port)) return false;
        name = host.substr(0, colon);
    }
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "127.0.0.1" || name == "localhost";
}

void return_large_blocks_at_once() {
    // A fixed threshold also stops glibc from raising it after each large free,
    // which is what leaves later large blocks in the heap.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

// One accepted connection. The phase and the waiting flag are read by eviction
// and stop on other threads (under the server's mutex); the rest belongs to the
// serving thread.
struct GuardedServer::Connection {
    socket_t sock = INVALID_SOCKET;
    Phase phase = Phase::idle; // guarded by the server's mutex_
    Clock::time_point since;   // guarded by the server's mutex_
    bool waiting = false;      // blocked for client bytes; guarded by the server's mutex_
    bool evicted = false;      // guarded by the server's mutex_
    bool own = false;          // the peer is of the program's own user

    Clock::time_point deadline;
    std::size_t budget = 0; // bytes of headers, then of body, the request may still send
    std::size_t body_bytes = 0;
    std::size_t declared = 0;  // Content-Length, 0 when none
    bool headers_read = false; // request line and headers parsed
    bool chunked = false;
    bool too_large = false;
    bool timed_out = false;
    bool close_after = false;
    char buffer[4096];
    std::size_t buffered_from = 0, buffered_to = 0;
};

// A socket stream whose reads stop at the request's deadline and body budget.
class GuardedServer::Stream final : public httplib::Stream {
public:
    Stream(GuardedServer& server, Connection& c, std::chrono::milliseconds read_timeout,
           std::chrono::milliseconds write_timeout)
        : server_(server), c_(c), mutex_(server.mutex_), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

    bool is_readable() const override {
        return c_.buffered_from < c_.buffered_to || wait(POLLIN, c_.deadline, read_timeout_);
    }

    bool is_writable() const override { return wait_out(); }

    ssize_t read(char* ptr, size_t size) override {
        if (c_.phase != Phase::idle) {
            if (c_.budget == 0) {
                c_.too_large = c_.phase == Phase::body;
                return -1;
            }
            size = std::min(size, c_.budget);
        }
        if (c_.buffered_from == c_.buffered_to) {
            if (!wait(POLLIN, c_.deadline, read_timeout_)) return -1;
            ssize_t n;
            do {
                n = ::recv(c_.sock, c_.buffer, sizeof c_.buffer, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            c_.buffered_from = 0;
            c_.buffered_to = std::size_t(n);
        }
        const std::size_t n = std::min(size, c_.buffered_to - c_.buffered_from);
        std::memcpy(ptr, c_.buffer + c_.buffered_from, n);
        c_.buffered_from += n;
        if (c_.phase != Phase::idle) c_.budget -= n;
        if (c_.phase == Phase::body) c_.body_bytes += n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            if (!wait_out()) return done ? ssize_t(done) : -1;
            const ssize_t n = ::send(c_.sock, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return done ? ssize_t(done) : -1;
            done += std::size_t(n);
        }
        return ssize_t(done);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(c_.sock, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(c_.sock, false, ip, port); }
    socket_t socket() const override { return c_.sock; }

    // Reads and drops what the client still sends, within the linger bounds.
    void linger() {
        const std::size_t most = c_.declared > 0 && c_.declared <= kLingerDeclared ? c_.declared : kLingerBytes;
        const auto until = Clock::now() + kLingerTime;
        for (std::size_t dropped = c_.buffered_to - c_.buffered_from; dropped < most;) {
            if (!wait(POLLIN, until, kLingerPause)) return;
            const ssize_t n = ::recv(c_.sock, c_.buffer, sizeof c_.buffer, 0);
            if (n <= 0) return;
            dropped += std::size_t(n);
        }
    }

    // Waits for the first byte of the next request.
    bool wait_for_request(std::chrono::milliseconds idle) const {
        return c_.buffered_from < c_.buffered_to || wait(POLLIN, Clock::now() + idle, idle);
    }

private:
    bool wait(short events, Clock::time_point deadline, std::chrono::milliseconds cap) const {
        if (Clock::now() >= deadline) {
            c_.timed_out = c_.phase != Phase::idle;
            return false;
        }
        {
            rt::MutexLock lock(mutex_);
            if (c_.evicted) return false;
            c_.waiting = true;
        }
        // Connections wait for a thread: one that only waits for its client
        // makes room, this one included.
        if (server_.own_waiting_.load() > 0) {
            server_.evict_one(true);
        } else if (server_.strangers_waiting_.load() > 0) {
            server_.evict_one(false);
        }
        pollfd p{c_.sock, events, 0};
        const bool until_deadline = deadline - Clock::now() <= cap;
        int rc;
        do {
            rc = ::poll(&p, 1, millis_until(deadline, cap));
        } while (rc < 0 && errno == EINTR);
        rt::MutexLock lock(mutex_);
        c_.waiting = false;
        if (rc == 0 && until_deadline) c_.timed_out = c_.phase != Phase::idle;
        return rc > 0 && !c_.evicted;
    }

    bool wait_out() const {
        pollfd p{c_.sock, POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, int(write_timeout_.count()));
        } while (rc < 0 && errno == EINTR);
        return rc > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
    }

    GuardedServer& server_;
    Connection& c_;
    rt::Mutex& mutex_;
    std::chrono::milliseconds read_timeout_, write_timeout_;
};

// A thread per connection up to the cap, taken first by connections of the
// program's own user; other users' connections hold at most three quarters of
// the threads and at most the cap waiting for one, the oldest waiting one
// closed past that. Each connection that waits for a thread closes an idle or
// slow one to make room: another user's only ever closes another user's.
class GuardedServer::Threads final : public httplib::TaskQueue {
public:
    explicit Threads(GuardedServer& server)
        : server_(server), cap_(std::max<std::size_t>(server.limits_.max_connections, 1)),
          strangers_cap_(std::max<std::size_t>(cap_ - cap_ / 4, 1)) {}

    // Runs on the accepting thread: httplib's task only names the socket.
    void enqueue(std::function<void()> fn) override {
        t_accepted = INVALID_SOCKET;
        t_naming = true;
        fn();
        t_naming = false;
        const socket_t sock = t_accepted;
        if (sock == INVALID_SOCKET) return;
        const bool own = peer_user::is_own(sock);
        socket_t dropped = INVALID_SOCKET;
        rt::MutexLock lock(mutex_);
        (own ? own_ : strangers_).push_back(sock);
        if (strangers_.size() > cap_) {
            dropped = strangers_.front();
            strangers_.pop_front();
        }
        start_locked();
        const bool waits = !own_.empty() || (!own && !strangers_.empty());
        lock.unlock();
        if (dropped != INVALID_SOCKET) ::close(dropped);
        if (waits) server_.evict_one(own);
    }

    void shutdown() override {
        rt::MutexLock lock(mutex_);
        done_.wait(lock, [&]() VELDANA_REQUIRES(mutex_) { return own_serving_ + strangers_serving_ == 0; });
        // Left only when no thread could be started.
        for (auto* queue : {&own_, &strangers_}) {
            for (socket_t sock : *queue) ::close(sock);
            queue->clear();
        }
    }

private:
    struct Next {
        socket_t sock = INVALID_SOCKET;
        bool own = false;
    };

    Next take_locked() VELDANA_REQUIRES(mutex_) {
        Next next;
        if (!own_.empty()) {
            next = {own_.front(), true};
            own_.pop_front();
            ++own_serving_;
        } else if (!strangers_.empty() && strangers_serving_ < strangers_cap_) {
            next = {strangers_.front(), false};
            strangers_.pop_front();
            ++strangers_serving_;
        }
        return next;
    }

    void start_locked() VELDANA_REQUIRES(mutex_) {
        while (own_serving_ + strangers_serving_ < cap_) {
            const Next next = take_locked();
            if (next.sock == INVALID_SOCKET) break;
            try {
                std::thread([this, next] { run(next); }).detach();
            } catch (const std::system_error&) {
                give_back_locked(next);
                break;
            }
        }
        publish_locked();
    }

    void give_back_locked(Next next) VELDANA_REQUIRES(mutex_) {
        --(next.own ? own_serving_ : strangers_serving_);
        (next.own ? own_ : strangers_).push_front(next.sock);
    }

    void run(Next next) {
        while (next.sock != INVALID_SOCKET) {
            server_.serve_socket(next.sock, next.own);
            rt::MutexLock lock(mutex_);
            --(next.own ? own_serving_ : strangers_serving_);
            next = take_locked();
            publish_locked();
            if (next.sock == INVALID_SOCKET) done_.notify_all();
        }
    }

    // How many connections of each kind wait for a thread.
    void publish_locked() VELDANA_REQUIRES(mutex_) {
        server_.own_waiting_.store(own_.size());
        server_.strangers_waiting_.store(strangers_.size());
    }

    GuardedServer& server_;
    const std::size_t cap_, strangers_cap_;
    rt::Mutex mutex_;
    std::condition_variable_any done_;
    std::deque<socket_t> own_ VELDANA_GUARDED_BY(mutex_);
    std::deque<socket_t> strangers_ VELDANA_GUARDED_BY(mutex_);
    std::size_t own_serving_ VELDANA_GUARDED_BY(mutex_) = 0;
    std::size_t strangers_serving_ VELDANA_GUARDED_BY(mutex_) = 0;
};

GuardedServer::GuardedServer(ServerLimits limits) : limits_(limits) {
    new_task_queue = [this] { return new Threads(*this); };
    set_payload_max_length(limits_.max_body);
    set_error_handler(HandlerWithResponse{});
}

GuardedServer::~GuardedServer() = default;

bool GuardedServer::bind_to_port(const std::string& host, int port) {
    if (!Server::bind_to_port(host, port)) return false;
    // A second listen() only changes the backlog of the bound socket.
    ::listen(svr_sock_, limits_.backlog);
    return true;
}

int GuardedServer::bind_to_any_port(const std::string& host) {
    const int port = Server::bind_to_any_port(host);
    if (port > 0) ::listen(svr_sock_, limits_.backlog);
    return port;
}

GuardedServer& GuardedServer::set_error_handler(HandlerWithResponse handler) {
    user_error_handler_ = std::move(handler);
    Server::set_error_handler(HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
        if (t_connection && t_connection->too_large) {
            res.status = 413;
            t_connection->close_after = true;
        } else if (t_connection && t_connection->timed_out && res.status == 400) {
            res.status = 408;
            t_connection->close_after = true;
        }
        return user_error_handler_ ? user_error_handler_(req, res) : HandlerResponse::Unhandled;
    }));
    return *this;
}

void GuardedServer::stop() {
    {
        rt::MutexLock lock(mutex_);
        stopping_ = true;
        // Reading ends at once; a handler that runs still writes its answer.
        for (auto& [sock, conn] : open_) {
            conn->evicted = true;
            ::shutdown(sock, SHUT_RD);
        }
    }
    Server::stop();
}

std::size_t GuardedServer::open_connections() const {
    rt::MutexLock lock(mutex_);
    return open_.size();
}

void GuardedServer::close_after_answer() {
    if (t_connection) t_connection->close_after = true;
}

bool GuardedServer::evict_one(bool for_own) {
    rt::MutexLock lock(mutex_);
    Connection* victim = nullptr;
    for (auto& [sock, conn] : open_) {
        if (!conn->waiting || conn->evicted || (conn->own && !for_own)) continue;
        // Other users' connections go first, then idle ones, then those still
        // sending headers, then those sending a body; the oldest of a kind first.
        const auto rank = [](const Connection* c) { return std::make_tuple(c->own, c->phase, c->since); };
        if (!victim || rank(conn) < rank(victim)) victim = conn;
    }
    if (!victim) return false;
    victim->evicted = true;
    ::shutdown(victim->sock, SHUT_RDWR);
    return true;
}

void GuardedServer::enter(Connection& conn) {
    rt::MutexLock lock(mutex_);
    conn.since = Clock::now();
    if (stopping_) conn.evicted = true;
    open_[conn.sock] = &conn;
}

void GuardedServer::leave(Connection& conn) {
    rt::MutexLock lock(mutex_);
    open_.erase(conn.sock);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    if (t_naming) {
        t_accepted = sock;
        return true;
    }
    serve_socket(sock, peer_user::is_own(sock));
    return true;
}

void GuardedServer::serve_socket(socket_t sock, bool own) {
    Connection conn;
    conn.sock = sock;
    conn.own = own;
    enter(conn);
    t_connection = &conn;
    serve_connection(conn);
    t_connection = nullptr;
    leave(conn);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

void GuardedServer::serve_connection(Connection& conn) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto read_timeout =
        std::chrono::duration_cast<milliseconds>(seconds(read_timeout_sec_) + microseconds(read_timeout_usec_));
    const auto write_timeout =
        std::chrono::duration_cast<milliseconds>(seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    Stream stream(*this, conn, read_timeout, write_timeout);

    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
        {
            rt::MutexLock lock(mutex_);
            if (conn.evicted) return;
            conn.phase = Phase::idle;
            conn.since = Clock::now();
        }
        if (!stream.wait_for_request(limits_.keep_alive)) return;
        {
            rt::MutexLock lock(mutex_);
            conn.phase = Phase::headers;
            conn.since = Clock::now();
        }
        conn.deadline = Clock::now() + limits_.header_deadline;
        conn.budget = kMaxHeaderBytes;
        conn.body_bytes = 0;
        conn.declared = 0;
        conn.headers_read = false;
        conn.chunked = false;
        conn.too_large = false;
        conn.timed_out = false;
        bool client_closes = false;
        const bool answered = process_request(stream, left == 1, client_closes, [&](httplib::Request& req) {
            // Headers are in: from here on the body's deadline and budget count.
            std::size_t budget = limits_.max_body + kChunkFraming;
            conn.headers_read = true;
            conn.chunked = req.has_header("Transfer-Encoding");
            if (req.has_header("Content-Length")) {
                const std::string text = req.get_header_value("Content-Length");
                char* end = nullptr;
                const unsigned long long declared = std::strtoull(text.c_str(), &end, 10);
                conn.declared = std::size_t(std::min<unsigned long long>(declared, SIZE_MAX));
                if (declared > limits_.max_body) budget = 0;
            }
            rt::MutexLock lock(mutex_);
            conn.phase = Phase::body;
            conn.since = Clock::now();
            conn.deadline = Clock::now() + limits_.body_deadline;
            conn.budget = budget;
        });
        // Large bodies leave the allocator's arenas grown; give the pages back.
        if (conn.body_bytes > limits_.trim_after) ::malloc_trim(0);
        // The next request starts where this one ended only when its body was
        // read to the declared end (a chunked one cannot be told apart).
        const bool in_step = conn.headers_read && !conn.too_large && !conn.timed_out && !conn.chunked &&
                             conn.body_bytes == conn.declared;
        if (conn.close_after || !in_step) {
            // The answer is out; the client learns the connection ends.
            ::shutdown(conn.sock, SHUT_WR);
            {
                rt::MutexLock lock(mutex_);
                conn.phase = Phase::idle;
            }
            stream.linger();
            return;
        }
        if (!answered || client_closes) return;
    }
}

} // namespace veldana::http
