/*
 * Drives the HTTP client against a real cpp-httplib server on the loopback address, so that
 * framing, time-outs and cancellation are seen as a peer sees them. The fixture registers its
 * routes, binds a free port and serves from its own thread, and many of the routes echo the
 * request back as JSON for the test to inspect. Tests call send() where the resulting AppError or
 * the response matters, and perform() where the kind of TransportError does. The last test needs
 * no HTTP server and builds its failures from raw sockets.
 */
#include "http/client.hpp"
#include "rt/sleep.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace veldana::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Every wait below would last 10 s or more unless its cancellation wakes it; a
// wake is told from that well inside this, however loaded the machine.
constexpr auto kWakeBudget = 2s;

// Two lowercase digits a byte, high half first, so 0xff becomes "ff". The loop variable is
// unsigned because a negative char would index before the digit string. Form contents pass through
// here since raw binary is not valid UTF-8, which the JSON dump refuses.
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
}

// A cpp-httplib server on 127.0.0.1 with routes for each behaviour under test.
// Handlers that stall wait on `stop_` so tear-down never waits for them.
class HttpClientTest : public ::testing::Test {
protected:
    // Routes are registered before the server thread starts, and the call returns once the server
    // reports that it is running, so a test can connect at once.
    void SetUp() override {
        // A connection left open by a client is given up after one idle second, so it does not
        // hold a server thread for long.
        server_.set_keep_alive_timeout(1);
        server_.set_tcp_nodelay(true);
        server_.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
            json seen = json::object();
            // The target is a JSON object, so a header sent twice shows up once, with the later
            // value.
            for (const auto& [k, v] : req.headers) seen[k] = v;
            res.set_header("X-Single", "one");
            // Setting the same name twice adds a second header line and does not replace the
            // first, which gives the client a repeated header to preserve.
            res.set_header("Set-Cookie", "a=1");
            res.set_header("Set-Cookie", "b=2");
            res.set_content(seen.dump(), "application/json");
        });
        server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            // The result is ignored: when stop_ wakes the sleep early, the handler simply answers
            // and returns.
            rt::sleep_for(10s, stop_);
            res.set_content("late", "text/plain");
        });
        server_.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
            // The provider sends one byte about every 20 ms and does not mark the body as done, so
            // the response goes on until the client leaves or stop_ is cancelled. Returning false
            // ends it.
            res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
                if (!rt::sleep_for(20ms, stop_)) return false;
                return sink.write("x", 1);
            });
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such thing", "text/plain");
        });
        server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/headers"); });
        server_.Post("/json", [](const httplib::Request& req, httplib::Response& res) {
            json in = json::parse(req.body);
            res.set_content(json{{"content_type", req.get_header_value("Content-Type")}, {"got", in}}.dump(),
                            "application/json");
        });
        server_.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
            json out = json::object();
            for (const auto& [name, f] : req.files)
                out[name] = {{"filename", f.filename}, {"content_type", f.content_type}, {"content", hex(f.content)}};
            res.set_content(out.dump(), "application/json");
        });
        // Echoes what arrived and how it was framed.
        auto upload = [](const httplib::Request& req, httplib::Response& res) {
            // The body goes into a JSON string as it is, so uploads to this route have to be valid
            // UTF-8 text. A header that was not sent reads as an empty string, which is how the
            // tests check for its absence.
            json out = {{"method", req.method},
                        {"body", req.body},
                        {"content_length", req.get_header_value("Content-Length")},
                        {"transfer_encoding", req.get_header_value("Transfer-Encoding")},
                        {"content_type", req.get_header_value("Content-Type")},
                        {"expect", req.get_header_value("Expect")}};
            res.set_content(out.dump(), "application/json");
        };
        server_.Put("/upload", upload);
        server_.Post("/upload", upload);
        server_.Delete("/upload", upload);
        server_.Get("/bad-json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{not json", "application/json");
        });

        // Binding is separate from listening so that the port is known here, before the thread
        // starts, and url() can use it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }

    // The order matters. Cancelling first releases the stalled handlers, stop() then makes
    // listen_after_bind() return, and only after that can the join finish.
    void TearDown() override {
        stop_.cancel();
        server_.stop();
        thread_.join();
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // Takes the error out of a result that should have failed. If the request succeeded instead,
    // it records a test failure and returns a default error, so the caller's next checks run
    // without reading an error that is not there.
    static TransportError failure(const Expected<Response, TransportError>& out) {
        if (!out) return out.error();
        ADD_FAILURE() << "expected a transport error, got status " << out->status;
        return {};
    }

    httplib::Server server_;
    rt::CancellationToken stop_;
    std::thread thread_;
    int port_ = 0;
};

TEST_F(HttpClientTest, SendsHeadersAndReturnsStatusHeadersAndBody) {
    Client client;
    auto res =
        client.send(Request::get(url("/headers")).header("X-Custom", "value 1").header("Authorization", "Bearer t"));
    ASSERT_TRUE(res.ok()) << res.error().display();
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->is_success());
    // The server sent "X-Single", so this lookup shows that header names match whatever their
    // case.
    EXPECT_EQ(res->header("x-single"), "one");
    // Both cookie lines must remain as separate entries, neither merged nor overwritten.
    EXPECT_EQ(std::count_if(res->headers.begin(), res->headers.end(), [](auto& h) { return h.first == "Set-Cookie"; }),
              2);
    auto seen = res->json();
    ASSERT_TRUE(seen.ok());
    // JSON keys are case-sensitive, so this also pins the spelling of the name as it was sent.
    EXPECT_EQ((*seen)["X-Custom"], "value 1");
    EXPECT_EQ((*seen)["Authorization"], "Bearer t");
    EXPECT_EQ((*seen)["User-Agent"], "veldana/0.1");
}

TEST_F(HttpClientTest, NonSuccessStatusIsAResponseNotAnError) {
    Client client;
    auto res = client.get(url("/missing"));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 404);
    EXPECT_FALSE(res->is_success());
    EXPECT_EQ(res->body, "no such thing");
}

TEST_F(HttpClientTest, FollowsRedirectsAndKeepsTheFinalHeaders) {
    Client client;
    auto res = client.get(url("/redirect"));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 200);
    // The response reports the address it finally came from, not the one requested.
    EXPECT_EQ(res->url, url("/headers"));
    EXPECT_EQ(res->header("X-Single"), "one");
    // Location belongs to the redirect answer, so finding it here would mean that headers of an
    // earlier hop had leaked into the final set.
    EXPECT_FALSE(res->header("Location"));
}

TEST_F(HttpClientTest, JsonBodyAndMalformedJsonAnswer) {
    Client client;
    auto res = client.send(Request::post(url("/json")).json(json{{"name", "Ünïcode"}, {"n", 3}}));
    ASSERT_TRUE(res.ok()) << res.error().display();
    auto body = res->json();
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)["content_type"], "application/json");
    EXPECT_EQ((*body)["got"]["name"], "Ünïcode");

    // The exchange itself succeeds, and the malformed text is reported only when json() parses it.
    auto bad = client.get(url("/bad-json"));
    ASSERT_TRUE(bad.ok());
    auto parsed = bad->json();
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.error().is(AppError::Variant::Serialization));
}

TEST_F(HttpClientTest, MultipartForm) {
    Client client;
    // The length is given because the leading zero byte would otherwise end the string at once.
    // The line break and dashes resemble a multipart boundary, so the part must survive with its 7
    // bytes intact.
    std::string binary("\x00\xff\r\n--x", 7);
    Form form;
    form.text("studio", "s-1").file("image", binary, "face.jpg", "image/jpeg").file("notes", "hi", "n.txt");
    auto res = client.send(Request::post(url("/form")).form(std::move(form)));
    ASSERT_TRUE(res.ok()) << res.error().display();
    auto out = res->json();
    ASSERT_TRUE(out.ok()) << res->status << " " << res->body;
    EXPECT_EQ((*out)["studio"]["content"], hex("s-1"));
    // A text field carries no file name, which is what sets it apart from a file part.
    EXPECT_EQ((*out)["studio"]["filename"], "");
    EXPECT_EQ((*out)["image"]["filename"], "face.jpg");
    EXPECT_EQ((*out)["image"]["content_type"], "image/jpeg");
    EXPECT_EQ((*out)["image"]["content"], hex(binary));
    EXPECT_EQ((*out)["notes"]["content"], hex("hi"));
}

// The framing an object-store client relies on: exact length, no form content
// type, no "Expect", and the same source resent whole on a retry.
TEST_F(HttpClientTest, StreamedUploadsFromFileAndMemoryRewindForRetries) {
    // The process id keeps test processes that run at the same time from sharing the file.
    auto path = std::filesystem::temp_directory_path() / ("veldana_http_" + std::to_string(::getpid()) + ".bin");
    std::ofstream(path, std::ios::binary) << "0123456789abcdef";
    // Offset 4 and length 6 of the 16 bytes select "456789".
    auto part = body_from_file(path, 4, 6);
    ASSERT_TRUE(part.ok());
    Client client;
    // Both rounds send the same source object. The first leaves it read to its end, so the second
    // gets the full body only if the source is rewound.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto res = client.send(Request::put(url("/upload")).stream(*part));
        ASSERT_TRUE(res.ok()) << res.error().display();
        auto out = *res->json();
        EXPECT_EQ(out["method"], "PUT");
        EXPECT_EQ(out["body"], "456789") << "attempt " << attempt;
        EXPECT_EQ(out["content_length"], "6");
        EXPECT_EQ(out["content_type"], "");
        EXPECT_EQ(out["expect"], "");
    }
    auto whole = body_from_file(path);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ((*whole)->size(), 16u);
    // Offset 10 plus length 7 is 17, one past the 16 bytes of the file, and is refused when the
    // source is made, before any request.
    EXPECT_FALSE(body_from_file(path, 10, 7).ok()) << "range past the end";
    EXPECT_TRUE(body_from_file(path.string() + ".missing").error().is(AppError::Variant::Io));
    std::filesystem::remove(path);

    // 3 MB from memory, past curl's threshold for "Expect: 100-continue".
    std::string big(3 << 20, 'z');
    auto res =
        client.send(Request::post(url("/upload")).stream(body_from_memory(big)).header("Content-Type", "image/jpeg"));
    ASSERT_TRUE(res.ok()) << res.error().display();
    auto out = *res->json();
    EXPECT_EQ(out["body"].get<std::string>().size(), big.size());
    EXPECT_EQ(out["content_type"], "image/jpeg");
    EXPECT_EQ(out["expect"], "");
}

// A source of unknown size goes chunked; a failing source is a Body error.
class TestSource : public BodySource {
public:
    // With fail set, read() returns an error on its first call; otherwise the source yields one
    // short piece.
    explicit TestSource(bool fail) : fail_(fail) {}
    // No size means that the client cannot announce a Content-Length.
    std::optional<std::uint64_t> size() const override { return std::nullopt; }
    // Hands out "abc" once and then zero, which ends the body. The three bytes are not split, so a
    // buffer smaller than that also gets zero.
    Result<std::size_t> read(char* buf, std::size_t len) override {
        if (fail_) return AppError::io(LowerError{"disk on fire", "Fire"});
        if (done_ || len < 3) return std::size_t{0};
        done_ = true;
        std::memcpy(buf, "abc", 3);
        return std::size_t{3};
    }
    // Clearing done_ lets the same three bytes be read again.
    Status rewind() override {
        done_ = false;
        return ok_status();
    }

private:
    // The initializer applies to done_ alone; fail_ gets its value from the constructor.
    bool fail_, done_ = false;
};

TEST_F(HttpClientTest, UnknownSizeIsChunkedAndSourceErrorsSurface) {
    Client client;
    auto res = client.send(Request::put(url("/upload")).stream(std::make_shared<TestSource>(false)));
    ASSERT_TRUE(res.ok()) << res.error().display();
    auto out = *res->json();
    EXPECT_EQ(out["body"], "abc");
    EXPECT_EQ(out["transfer_encoding"], "chunked");

    // The source fails in the middle of sending, so the error must be a Body error and still carry
    // the source's own text.
    auto err = failure(client.perform(Request::put(url("/upload")).stream(std::make_shared<TestSource>(true))));
    EXPECT_EQ(err.kind, ErrorKind::Body);
    EXPECT_NE(err.display().find("disk on fire"), std::string::npos) << err.display();
}

TEST_F(HttpClientTest, EmptyBodyMethodsSendZeroLength) {
    Client client;
    auto res = client.send(Request::post(url("/upload")));
    ASSERT_TRUE(res.ok());
    // A POST without a body states a length of zero explicitly, so the server does not have to
    // guess whether one follows.
    EXPECT_EQ((*res->json())["content_length"], "0");
    res = client.send(Request::del(url("/upload")));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ((*res->json())["method"], "DELETE");
}

TEST_F(HttpClientTest, TotalTimeoutWhileWaitingAndWhileReceiving) {
    // The limit covers the whole exchange. On /stall no answer arrives, while /drip delivers a
    // byte about every 20 ms, so a limit on idle time alone would not end it.
    Client client(ClientOptions().with_timeout(200ms));
    for (const char* path : {"/stall", "/drip"}) {
        auto start = Clock::now();
        auto err = failure(client.perform(Request::get(url(path))));
        auto took = Clock::now() - start;
        EXPECT_EQ(err.kind, ErrorKind::Timeout) << path << ": " << err.display();
        // The lower bound sits 10 ms under the limit to allow for timer rounding.
        EXPECT_GE(took, 190ms) << path;
        EXPECT_LT(took, 2s) << path;
        auto app = err.to_app_error();
        EXPECT_TRUE(app.is(AppError::Variant::Http));
        // rfind with position 0 tests for a prefix. What follows the prefix is left open, as it is
        // not part of the pinned text.
        EXPECT_EQ(app.display().rfind("HTTP client error: request timed out (GET " + url(path) + "): ", 0), 0)
            << app.display();
        EXPECT_EQ(app.debug().rfind("Http(HttpError { kind: Timeout, method: \"GET\", url: ", 0), 0) << app.debug();
    }
    // A request's own time-out replaces the client's.
    auto err = failure(Client().perform(Request::get(url("/stall")).with_timeout(100ms)));
    EXPECT_EQ(err.kind, ErrorKind::Timeout);
}

TEST_F(HttpClientTest, CancellationAbortsWithinBudget) {
    Client client;
    for (const char* path : {"/stall", "/drip"}) {
        rt::CancellationToken token;
        // Written by the cancelling thread and read by the test thread, hence atomic. It is set
        // before cancel(), so a send() that returns because of the cancellation finds it filled
        // in.
        std::atomic<Clock::time_point> cancelled_at{};
        // Declared after the token and the time stamp, so it is destroyed, and thereby joined,
        // before the two objects it refers to.
        std::jthread canceller([&] {
            std::this_thread::sleep_for(150ms);
            cancelled_at = Clock::now();
            token.cancel();
        });
        auto res = client.send(Request::get(url(path)), token);
        // Counted from the moment of cancelling, so the 150 ms before it and the thread's start-up
        // do not use up the budget.
        auto late = Clock::now() - cancelled_at.load();
        ASSERT_FALSE(res.ok()) << path;
        EXPECT_TRUE(res.error().is(AppError::Variant::Cancelled)) << res.error().debug();
        EXPECT_LT(late, kWakeBudget) << path;
    }
    // An already-cancelled token sends nothing; the client stays usable.
    rt::CancellationToken done;
    done.cancel();
    EXPECT_EQ(failure(client.perform(Request::get(url("/headers")), done)).kind, ErrorKind::Cancelled);
    EXPECT_TRUE(client.get(url("/headers")).ok());
}

TEST(HttpClientErrors, RefusedMalformedAndConnectTimeout) {
    Client client(ClientOptions().with_connect_timeout(200ms));

    // A port nobody listens on: bind, read the port, close.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so the kernel picks a free one, and getsockname() reads it
    // back.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    auto refused =
        client.perform(Request::get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/")).error();
    EXPECT_EQ(refused.kind, ErrorKind::Connect) << refused.display();

    // An address that cannot be used is a Builder error, kept apart from the Connect error of a
    // refused connection.
    auto malformed = client.perform(Request::get("htp:/nowhere")).error();
    EXPECT_EQ(malformed.kind, ErrorKind::Builder) << malformed.display();

    // Credentials and query strings stay out of error texts.
    auto secret = client
                      .perform(Request::get("http://user:pw@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                                            "/p?X-Amz-Signature=abc"))
                      .error();
    // The same closed port makes this request fail, with a password and a signature in its address
    // that the texts must leave out.
    EXPECT_EQ(secret.display().find("pw"), std::string::npos) << secret.display();
    EXPECT_EQ(secret.display().find("abc"), std::string::npos) << secret.display();
    EXPECT_EQ(secret.debug().find("abc"), std::string::npos) << secret.debug();

    // A listener whose accept queue is full leaves new connections unanswered.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // addr still holds the closed port, so it is zeroed to ask for a fresh one.
    addr.sin_port = 0;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // getsockname() overwrites the length, so it is set again before being reused.
    len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // These connections take up the small queue and are not accepted. They are non-blocking so
    // that connect() returns at once even when the queue is already full.
    for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(c);
    }
    auto start = Clock::now();
    auto timed_out =
        client.perform(Request::get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/")).error();
    // Running out of time while connecting counts as Timeout, not as Connect.
    EXPECT_EQ(timed_out.kind, ErrorKind::Timeout) << timed_out.display();
    EXPECT_LT(Clock::now() - start, 2s);
    // The fillers stay open until the request has been judged, because closing them earlier could
    // free a place in the queue.
    for (int c : fillers) ::close(c);
    ::close(listener);
}

} // namespace
} // namespace veldana::http
