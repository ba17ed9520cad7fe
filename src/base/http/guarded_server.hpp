#pragma once

#include "rt/mutex.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>

// An HTTP server on cpp-httplib that a client on the same machine cannot hold
// up: every request has a deadline for its headers and one for its body, body
// limits hold for every transfer coding, each connection has its own thread up
// to a cap, and at the cap a new connection closes the oldest one that is still
// only reading or idle. Connections of other local users than the program's
// own (told apart by the kernel's socket table) hold at most three quarters of
// the threads and only ever close one another, so they can neither close nor
// hold up the program's own clients. stop() closes open connections instead of
// waiting for them. Depends on cpp-httplib alone, so the face sidecar builds it too.
namespace veldana::http {

// Makes the allocator hand blocks of a MiB or more straight back to the system
// when they are freed, on whichever thread: request bodies and their copies are
// such blocks. Process-wide; each executable calls it once at start.
void return_large_blocks_at_once();

// Whether a request's Host header names this loopback server: 127.0.0.1 or
// localhost (any letter case), with no port or `port`. A page that reaches the
// port under another name (DNS rebinding) sends that name, so it is refused.
bool is_own_host(const std::string& host, int port);

struct ServerLimits {
    std::size_t max_connections = 256;                 // threads serving connections at once
    std::chrono::milliseconds header_deadline{10'000}; // request line and headers
    std::chrono::milliseconds body_deadline{120'000};  // the whole body, counted from its headers
    std::chrono::milliseconds keep_alive{5'000};       // idle wait between two requests
    std::size_t max_body = 64u << 20;                  // body bytes, chunked or not
    int backlog = 1024;                                // pending connections the kernel keeps
    std::size_t trim_after = 1u << 20;                 // bodies past this give memory back afterwards
};

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ServerLimits limits);
    ~GuardedServer() override;

    // As httplib's, with the listen backlog raised.
    bool bind_to_port(const std::string& host, int port);
    int bind_to_any_port(const std::string& host);

    // As httplib's; the handler sees status 413 for a body that ran past the
    // limit, whatever httplib made of the cut-off read.
    GuardedServer& set_error_handler(HandlerWithResponse handler);

    // Stops reading from every open connection and stops the listener, so that
    // listen_after_bind() returns as soon as running handlers have answered.
    void stop();

    // Connections served right now (for tests and diagnostics).
    std::size_t open_connections() const;

    // Called from a handler (the pre-routing one included): the connection is
    // closed once the answer is out, so a body the handler refused to read is
    // never read.
    static void close_after_answer();

    struct Connection;

private:
    class Threads;
    class Stream;

    bool process_and_close_socket(socket_t sock) override;
    void serve_socket(socket_t sock, bool own);
    void serve_connection(Connection& conn);
    // Closes the longest-waiting connection that is between requests or still
    // reading one, another user's first; the program's own user's only to make
    // room for another of its own (`for_own`). False when none may go.
    bool evict_one(bool for_own);
    void enter(Connection& conn);
    void leave(Connection& conn);

    const ServerLimits limits_;
    std::atomic<std::size_t> own_waiting_{0};       // connections waiting for a thread
    std::atomic<std::size_t> strangers_waiting_{0}; // the same, of other users
    HandlerWithResponse user_error_handler_;
    mutable rt::Mutex mutex_;
    std::map<socket_t, Connection*> open_ VELDANA_GUARDED_BY(mutex_);
    bool stopping_ VELDANA_GUARDED_BY(mutex_) = false;
};

} // namespace veldana::http
