// The browser bridge under clients that are slow, oversized or refused.
#include "commands/auth.hpp"
#include "shell/bridge.hpp"
#include "support/proc_status.hpp"
#include "support/raw_connection.hpp"
#include "support/shell_fixture.hpp"
#include "support/stranger.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace veldana::shell {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

constexpr const char* kToken = "guard-test-token-0123456789abcdef";

class BridgeGuardTest : public ::testing::Test {
protected:
    // Starts the application with these limits on the bridge.
    void start(http::ServerLimits limits) {
        auto registry = std::make_shared<commands::Registry>();
        ASSERT_TRUE(registry->add("get_event", [](commands::Call& call) -> commands::Outcome {
            return Json{{"id", call.args().text("eventId")}};
        }));
        // The request record as its reader sees it.
        ASSERT_TRUE(registry->add("create_user", [](commands::Call& call) -> commands::Outcome {
            auto req = commands::read_create_user_request(call.args().object("req"));
            if (!req) return AppError::validation(req.error());
            return Json(req->username);
        }));
        BridgeOptions options{0, kToken, false};
        options.limits = limits;
        Builder b(build_app_context(embedded_asset_store()));
        b.bridge(options).exit_on_signals(false).invoke_handler(commands::Dispatcher(registry).handler());
        auto built = b.build();
        ASSERT_TRUE(built);
        app_ = std::move(built).value();
        std::promise<std::uint16_t> ready;
        auto port = ready.get_future();
        runner_ = std::thread([this, &ready] {
            auto code = app_->run([&](const AppHandle&, const RunEvent& e) {
                if (e.kind() == RunEvent::Kind::Ready) ready.set_value(app_->bridge()->port());
            });
            EXPECT_TRUE(code);
        });
        port_ = port.get();
    }

    void TearDown() override {
        if (app_) app_->handle().exit(0);
        if (runner_.joinable()) runner_.join();
        app_.reset();
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(20, 0);
        c.set_connection_timeout(20, 0);
        return c;
    }

    std::string ipc_head(const std::string& command, const std::string& extra = "") const {
        return "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
               "\r\nContent-Type: application/json\r\n" + extra;
    }

    std::unique_ptr<App> app_;
    std::thread runner_;
    std::uint16_t port_ = 0;
};

http::ServerLimits small_limits() {
    http::ServerLimits l;
    l.max_connections = 8;
    l.max_body = 1u << 20;
    return l;
}

// Three times the connection cap of slow clients, half of them stuck in their
// headers and half in a body they never finish (with the token): a call and an
// asset are still answered, because a waiting connection makes room.
TEST_F(BridgeGuardTest, SlowClientsCannotTakeEveryConnection) {
    http::ServerLimits l = small_limits();
    l.header_deadline = 10min; // only making room can free a connection here
    l.body_deadline = 10min;
    start(l);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 24; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(slow.back()->connected());
        if (i % 2) {
            ASSERT_TRUE(slow.back()->send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
        } else {
            ASSERT_TRUE(slow.back()->send(ipc_head("get_event", "Content-Length: 100\r\n\r\n{\"eventId\"")));
        }
    }
    auto c = client();
    for (int round = 0; round < 3; ++round) {
        auto page = c.Get("/index.html");
        ASSERT_TRUE(page) << httplib::to_string(page.error());
        EXPECT_EQ(page->status, 200);
        auto call = c.Post("/ipc/get_event", {{"Authorization", std::string("Bearer ") + kToken}},
                           R"({"eventId":"e1"})", "application/json");
        ASSERT_TRUE(call) << httplib::to_string(call.error());
        EXPECT_EQ(call->status, 200);
        EXPECT_EQ(call->body, R"({"id":"e1"})");
    }
}

// Another local user's slow clients, eight times the connection cap, half
// silent and half stuck in their headers: room is made among them alone, so
// the studio's kept-alive connection is never the one closed, and a new one
// of the studio's is answered while they wait.
TEST_F(BridgeGuardTest, AnotherUsersSlowClientsNeverCloseTheStudios) {
    const auto who = test::stranger();
    if (!who) GTEST_SKIP() << "no second local user here (it takes root to add one)";
    http::ServerLimits l = small_limits();
    l.header_deadline = 10min; // only making room can free a connection here
    l.keep_alive = 10min;
    start(l);
    auto call = [&](const char* id) {
        const std::string body = std::string(R"({"eventId":")") + id + "\"}";
        return ipc_head("get_event", "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n") + body;
    };
    RawConnection studio(port_);
    ASSERT_TRUE(studio.send(call("e1")));
    ASSERT_TRUE(studio.await_answer(20s));
    ASSERT_EQ(studio.status(), 200);

    const std::size_t flood = 8 * l.max_connections;
    test::StrangerConnections strangers(*who, port_, flood, flood - l.max_connections,
                                        "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    // Every stranger connection past the cap has made room by then.
    ASSERT_TRUE(strangers.await_closed(30s));

    ASSERT_TRUE(studio.send(call("e2")));
    for (int i = 0; i < 400 && studio.received().find(R"({"id":"e2"})") == std::string::npos && !studio.closed(); ++i) {
        studio.read_for(50ms);
    }
    EXPECT_NE(studio.received().find(R"({"id":"e2"})"), std::string::npos) << studio.received();
    RawConnection fresh(port_);
    ASSERT_TRUE(fresh.send(call("e3")));
    ASSERT_TRUE(fresh.await_answer(20s));
    EXPECT_EQ(fresh.status(), 200) << fresh.received();
}

// The same at scale, by hand (VELDANA_FLOOD_CONNECTIONS=20000): with the
// bridge's own limits another user opens that many slow connections at 500 a
// second while the studio's page makes a call every two seconds on a
// kept-alive connection; prints how many calls failed.
TEST_F(BridgeGuardTest, AnotherUsersFloodAtScale) {
    const char* count = std::getenv("VELDANA_FLOOD_CONNECTIONS");
    const auto who = test::stranger();
    if (!count || !who) GTEST_SKIP() << "set VELDANA_FLOOD_CONNECTIONS and run as root";
    start(http::ServerLimits{});
    const std::size_t flood = std::strtoul(count, nullptr, 10);
    const double per_second = 500;
    test::StrangerConnections strangers(*who, port_, flood, flood,
                                        "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", per_second);
    auto c = client();
    c.set_keep_alive(true);
    // None: the floor, twenty calls alone.
    const int calls = flood ? std::max(1, int(double(flood) / per_second / 2)) : 20;
    int failed = 0;
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < calls; ++i) {
        std::this_thread::sleep_for(2s);
        const auto before = std::chrono::steady_clock::now();
        auto res = c.Post("/ipc/get_event", {{"Authorization", std::string("Bearer ") + kToken}}, R"({"eventId":"e1"})",
                          "application/json");
        slowest = std::max(
            slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before));
        if (!res || res->status != 200) {
            ++failed;
            std::printf("call %d failed: %s\n", i + 1,
                        res ? std::to_string(res->status).c_str() : httplib::to_string(res.error()).c_str());
        }
    }
    std::printf("%zu slow connections of another user at %.0f/s: %d of %d calls failed, slowest %lld ms\n", flood,
                per_second, failed, calls, static_cast<long long>(slowest.count()));
    EXPECT_EQ(failed, 0);
}

// A client that trickles its headers or its body, a byte at a time, is
// answered 408 and cut off once the deadline for that part has passed.
TEST_F(BridgeGuardTest, DeadlinesEndTrickles) {
    http::ServerLimits l = small_limits();
    l.header_deadline = 1s;
    l.body_deadline = 1s;
    start(l);
    struct Row {
        const char* what;
        std::string head;
    };
    const Row rows[] = {
        {"headers", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
        {"body", ipc_head("get_event", "Content-Length: 1000\r\n\r\n")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RawConnection slow(port_);
        ASSERT_TRUE(slow.send(row.head));
        // At most 150 bytes in 15 s: far more time than the deadline, far fewer
        // bytes than the request needs.
        for (int i = 0; i < 150 && !slow.closed(); ++i) {
            if (!slow.send("x")) break;
            slow.read_for(100ms);
        }
        EXPECT_TRUE(slow.await_close(5s));
        EXPECT_EQ(slow.status(), 408) << slow.received();
    }
}

// Requests that will be refused get their answer before any of their body is
// read: the client sends a first piece and waits, and still hears back.
TEST_F(BridgeGuardTest, RefusalsComeBeforeTheBody) {
    start(small_limits());
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"eventId\":\"e1\"\r\n";
    struct Row {
        const char* what;
        std::string request;
        int status;
    };
    const Row rows[] = {
        {"chunked without a token", "POST /ipc/get_event HTTP/1.1\r\nHost: 127.0.0.1\r\n" + chunked, 401},
        {"600 MB declared without a token",
         "POST /ipc/get_event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 600000000\r\n\r\n{", 401},
        {"foreign origin with the token", ipc_head("get_event", "Origin: http://evil.example\r\n" + chunked), 403},
        {"a body for an asset path", "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n" + chunked, 404},
        {"a body for the event stream", "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99\r\n\r\n", 401},
        {"declared past the limit with the token", ipc_head("get_event", "Content-Length: 2000000\r\n\r\n{"), 413},
        // A page that reached the port under its own name (DNS rebinding), token or not.
        {"another Host with the token",
         "POST /ipc/get_event HTTP/1.1\r\nHost: rebind.example:" + std::to_string(port_) +
             "\r\nAuthorization: Bearer " + kToken + "\r\n" + chunked,
         421},
        {"another Host for the page", "GET /index.html HTTP/1.1\r\nHost: rebind.example\r\n\r\n", 421},
        {"another port", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421},
        {"no Host", "GET /index.html HTTP/1.1\r\n\r\n", 421},
        {"two Hosts", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebind.example\r\n\r\n", 421},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RawConnection c(port_);
        ASSERT_TRUE(c.send(row.request));
        ASSERT_TRUE(c.await_answer(20s));
        EXPECT_EQ(c.status(), row.status);
        EXPECT_TRUE(c.await_close(20s));
    }
}

// The body limit holds for chunked bodies: one past it is refused with 413
// after at most the limit was read; one within it is taken.
TEST_F(BridgeGuardTest, ChunkedBodiesStayWithinTheLimit) {
    start(small_limits());
    const std::string piece(64u << 10, ' ');
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    {
        RawConnection c(port_);
        ASSERT_TRUE(c.send(ipc_head("get_event", "Transfer-Encoding: chunked\r\n\r\n")));
        // 24 pieces of 64 KiB: 1.5 MiB against a 1 MiB limit. Sending may fail
        // once the bridge has answered and stopped reading.
        for (int i = 0; i < 24; ++i) {
            if (!c.send(size_line + piece + "\r\n")) break;
        }
        ASSERT_TRUE(c.await_answer(20s));
        EXPECT_EQ(c.status(), 413);
        EXPECT_TRUE(c.await_close(20s));
    }
    RawConnection ok(port_);
    const std::string body = R"({"eventId":"e2"})";
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", body.size());
    ASSERT_TRUE(ok.send(ipc_head("get_event", "Transfer-Encoding: chunked\r\n\r\n") + line + body + "\r\n0\r\n\r\n"));
    ASSERT_TRUE(ok.await_answer(20s));
    EXPECT_EQ(ok.status(), 200) << ok.received();
}

TEST_F(BridgeGuardTest, OnlyOneOriginAndOnlyTheOwn) {
    start(small_limits());
    const std::string own = "http://127.0.0.1:" + std::to_string(port_);
    struct Row {
        const char* what;
        std::string origins;
        int status;
    };
    const Row rows[] = {
        {"own", "Origin: " + own + "\r\n", 200},
        {"own, then foreign", "Origin: " + own + "\r\nOrigin: http://evil.example\r\n", 403},
        {"own twice", "Origin: " + own + "\r\nOrigin: " + own + "\r\n", 403},
        {"foreign, then own", "Origin: http://evil.example\r\nOrigin: " + own + "\r\n", 403},
        // The parser drops a header line without a value: an empty Origin is none.
        {"own, then empty", "Origin: " + own + "\r\nOrigin: \r\n", 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RawConnection c(port_);
        const std::string body = R"({"eventId":"e1"})";
        ASSERT_TRUE(c.send(
            ipc_head("get_event", row.origins + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)));
        ASSERT_TRUE(c.await_answer(20s));
        EXPECT_EQ(c.status(), row.status);
    }
}

// An over-long request line is answered 414 and the connection closed at
// once, not after the client's read time-out.
TEST_F(BridgeGuardTest, AnOverlongPathIsAnsweredAndClosed) {
    start(small_limits());
    RawConnection c(port_);
    ASSERT_TRUE(c.send("GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(c.await_answer(20s));
    EXPECT_EQ(c.status(), 414);
    // Well within the five seconds a kept-alive connection would wait.
    EXPECT_TRUE(c.await_close(3s));
}

// A rejected call whose body was read to its end keeps the connection: the
// next request on it is answered.
TEST_F(BridgeGuardTest, ARejectionAfterAWholeBodyKeepsTheConnection) {
    start(small_limits());
    RawConnection c(port_);
    const std::string bad = "{}", good = R"({"eventId":"e3"})";
    ASSERT_TRUE(c.send(ipc_head("get_event", "Content-Length: " + std::to_string(bad.size()) + "\r\n\r\n") + bad));
    ASSERT_TRUE(c.await_answer(20s));
    EXPECT_EQ(c.status(), 400);
    ASSERT_TRUE(c.send(ipc_head("get_event", "Content-Length: " + std::to_string(good.size()) + "\r\n\r\n") + good));
    for (int i = 0; i < 400 && c.received().find(R"({"id":"e3"})") == std::string::npos && !c.closed(); ++i) {
        c.read_for(50ms);
    }
    EXPECT_NE(c.received().find(R"({"id":"e3"})"), std::string::npos) << c.received();
}

long resident_mib() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE) / (1 << 20);
}

// 24 bodies of 40 MiB, eight at a time, leave no more than a fraction of their
// size resident once answered (the allocator's own policy kept about 700 MiB).
TEST_F(BridgeGuardTest, LargeBodiesGiveTheirMemoryBack) {
    if (test::kAddressSanitizer) {
        GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
    }
    http::return_large_blocks_at_once(); // as the executables do at start
    start(http::ServerLimits{});
    const long before = resident_mib();
    const std::string body(40u << 20, 'x');
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                RawConnection c(port_);
                ASSERT_TRUE(c.send("POST /ipc/get_event HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                   std::string(kToken) +
                                   "\r\nContent-Type: application/octet-stream\r\n"
                                   "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n"));
                ASSERT_TRUE(c.send(body));
                ASSERT_TRUE(c.await_answer(60s));
                EXPECT_EQ(c.status(), 400); // bytes where the command takes a JSON object
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_LT(resident_mib() - before, 150) << "MiB still resident";
}

// A repeated key reaches the request reader, which refuses it.
TEST_F(BridgeGuardTest, ARepeatedKeyReachesTheReader) {
    start(small_limits());
    auto c = client();
    const httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kToken}};
    auto once = c.Post("/ipc/create_user", auth, R"({"req":{"username":"ana","password":"p"}})", "application/json");
    ASSERT_TRUE(once);
    EXPECT_EQ(once->body, R"("ana")");
    auto twice = c.Post("/ipc/create_user", auth, R"({"req":{"username":"ana","password":"p","username":"root"}})",
                        "application/json");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->status, 400);
    EXPECT_NE(twice->body.find("duplicate field `username`"), std::string::npos) << twice->body;
}

// A body nested tens of thousands deep, then another member, on any command
// path, a known one or not: refused with a 400 that says why, and the bridge
// goes on serving.
TEST_F(BridgeGuardTest, DeepNestingIsRefusedAndTheBridgeLives) {
    start(small_limits());
    auto c = client();
    const httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kToken}};
    const std::size_t depth = 80'000;
    const std::string objects = "{\"a\":" + [&] {
        std::string t;
        for (std::size_t i = 0; i < depth; ++i) t += "{\"a\":";
        return t + "1" + std::string(depth, '}');
    }() + ",\"b\":2}";
    const std::string arrays = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"b\":2}";
    for (const char* command : {"get_event", "no_such_command"}) {
        for (const std::string* body : {&objects, &arrays}) {
            SCOPED_TRACE(std::string(command) + (body == &objects ? " objects" : " arrays"));
            auto res = c.Post((std::string("/ipc/") + command).c_str(), auth, *body, "application/json");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 400);
            EXPECT_EQ(res->body, R"("invalid JSON arguments for command )" + std::string(command) +
                                     R"(: the JSON nests deeper than 64 levels")");
        }
    }
    // Nesting a real request could have still reads.
    std::string shallow = "1";
    for (int i = 0; i < 60; ++i) shallow = "[" + shallow + "]";
    auto fine = c.Post("/ipc/get_event", auth, R"({"eventId":"e1","x":)" + shallow + "}", "application/json");
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->status, 200) << fine->body;
}

// The application stops while clients trickle: their connections are closed
// and the run ends.
TEST_F(BridgeGuardTest, StopsWhileClientsTrickle) {
    http::ServerLimits l = small_limits();
    l.header_deadline = 10min;
    l.body_deadline = 10min;
    start(l);
    RawConnection in_headers(port_), in_body(port_);
    ASSERT_TRUE(in_headers.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    ASSERT_TRUE(in_body.send(ipc_head("get_event", "Content-Length: 100\r\n\r\n{")));
    auto ended = std::async(std::launch::async, [this] {
        app_->handle().exit(0);
        runner_.join();
    });
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(in_headers.await_close(5s));
    EXPECT_TRUE(in_body.await_close(5s));
}

} // namespace
} // namespace veldana::shell
