/*
 * Runs the browser bridge end to end over real HTTP: the fixture starts an application with stub
 * commands on its own thread, learns the port from the Ready event, and tears it down through an
 * exit request. The tests send requests with httplib and compare status, headers and body for the
 * command calls, the file picker, the assets and the event stream. One stub blocks until the
 * fixture lets go, which gives the exit test a call that is certain to be running. The last two
 * tests do without the fixture and check the options read from the environment and the printed
 * address.
 */
#include "shell/bridge.hpp"
#include "support/scratch.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace veldana::shell {
namespace {

// Has 34 characters, so it passes the minimum of 32 that the bridge asks of a given token.
constexpr const char* kToken = "test-token-0123456789abcdef0123456";

// A running application on the browser bridge, on a free port.
class BridgeTest : public ::testing::Test {
protected:
    // Returns once the application has reported Ready, so a test body can connect at once. Port 0
    // leaves the choice to the system, which is why the number has to be read back from the
    // running bridge.
    void SetUp() override {
        auto registry = std::make_shared<commands::Registry>();
        ASSERT_TRUE(registry->add("get_mongo_stats", [this](commands::Call&) -> commands::Outcome {
            // Never answers on its own: holds the call until the test lets go.
            std::unique_lock lock(hold_mutex_);
            // Set under the mutex and announced before the wait, so a test waiting on the same
            // condition variable knows that the call is inside the command. The wait then gives
            // the mutex up, which lets release() take it, and the predicate covers a release that
            // came earlier.
            held_ = true;
            hold_cv_.notify_all();
            hold_cv_.wait(lock, [&] { return released_; });
            return Json(nullptr);
        }));
        // Offers both outcomes: the id "bad" gives an application error, any other id is echoed. A
        // missing key needs no code here, as the argument lookup itself rejects the call.
        ASSERT_TRUE(registry->add("get_event", [](commands::Call& call) -> commands::Outcome {
            if (call.args().text("eventId") == "bad") return AppError::validation("invalid event id: bad");
            return Json{{"id", call.args().text("eventId")}};
        }));
        Builder b(build_app_context(embedded_asset_store()));
        b.bridge(BridgeOptions{0, kToken, false})
            .exit_on_signals(false)
            .invoke_handler(commands::Dispatcher(registry).handler());
        auto built = b.build();
        ASSERT_TRUE(built);
        app_ = std::move(built).value();
        // Carries the port from the runner thread to this one. The get() below blocks until the
        // Ready event has set it.
        std::promise<std::uint16_t> ready;
        auto port = ready.get_future();
        runner_ = std::thread([this, &ready] {
            // Blocks until the application exits, hence the thread of its own. TearDown, or the
            // exit test itself, ends it.
            auto code = app_->run([&](const AppHandle&, const RunEvent& e) {
                if (e.kind() == RunEvent::Kind::Ready) ready.set_value(app_->bridge()->port());
            });
            EXPECT_TRUE(code);
        });
        port_ = port.get();
        origin_ = "http://127.0.0.1:" + std::to_string(port_);
    }

    // The order matters: the exit request makes run() return, the join makes sure that nothing on
    // the runner thread uses app_ any more, and a command still parked in the wait is woken before
    // app_ is destroyed. Both checks are needed, because SetUp may have stopped early and the exit
    // test has already joined the thread.
    void TearDown() override {
        if (app_) app_->handle().exit(0);
        if (runner_.joinable()) runner_.join();
        release();
        app_.reset();
    }

    // The flag stays set, so a holding command that starts after this call returns without
    // waiting.
    void release() {
        std::lock_guard lock(hold_mutex_);
        released_ = true;
        hold_cv_.notify_all();
    }

    // The read timeout turns an answer that stays away for ten seconds into a failed result
    // instead of a hanging test.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(10, 0);
        return c;
    }

    // The result is empty when the request itself failed, so callers check it before they read the
    // status. The content type is a parameter because it decides whether the body is taken as JSON
    // arguments or as raw bytes.
    httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {},
                         const char* type = "application/json") const {
        auto c = client();
        return c.Post(path.c_str(), headers, body, type);
    }

    static httplib::Headers bearer(const std::string& token = kToken) { return {{"Authorization", "Bearer " + token}}; }

    std::mutex hold_mutex_;
    std::condition_variable hold_cv_;
    // Also guarded by hold_mutex_.
    bool released_ = false;
    bool held_ = false; // a call is inside the holding command; guarded by hold_mutex_
    std::unique_ptr<App> app_;
    // Has to be joined before the fixture goes away: it uses app_, and destroying a std::thread
    // that is still joinable terminates the process.
    std::thread runner_;
    std::uint16_t port_ = 0;
    std::string origin_;
};

// Compares bodies byte for byte, so the wording of each rejection and the key order of the objects
// are part of what is fixed here.
TEST_F(BridgeTest, AnswersCallsWithTheirValueOrRejection) {
    // The path is sent as written, so the bar in a plugin command is percent-encoded:
    // plugin:app%7Cversion calls plugin:app|version.
    struct Row {
        std::string path;
        std::string body;
        const char* type;
        int status;
        std::string answer;
    };
    // Answers are JSON texts, which is why plain strings carry their quotes. An error from the
    // command itself comes back as an object with kind and message, while a rejection by the
    // dispatcher is a bare string; both have status 400. Command names are case-sensitive, and an
    // empty body will do for a command that reads no arguments.
    const std::vector<Row> rows = {
        {"/ipc/greet", R"({"name":"Ana"})", "application/json", 200,
         R"("Hello, Ana! You've been greeted by the Veldana back end.")"},
        {"/ipc/get_event", R"({"eventId":"e1"})", "application/json", 200, R"({"id":"e1"})"},
        {"/ipc/get_event", R"({"eventId":"bad"})", "application/json", 400,
         R"({"kind":"validation","message":"Validation error: invalid event id: bad"})"},
        {"/ipc/get_event", "{}", "application/json", 400,
         R"("invalid args `eventId` for command `get_event`: command get_event missing required key eventId")"},
        {"/ipc/get_event", "\x01\x02", "application/octet-stream", 400,
         R"("invalid args `eventId` for command `get_event`: command get_event expected a value for key eventId but the IPC call used a bytes payload")"},
        {"/ipc/Get_event", "{}", "application/json", 400, R"("Command Get_event not found")"},
        {"/ipc/plugin:app%7Cversion", "", "application/json", 200, R"("3.3.1")"},
        {"/ipc/plugin:opener%7Copen_path", R"({"path":"/"})", "application/json", 400,
         R"("Command plugin:opener|open_path not allowed by ACL")"},
        {"/ipc/get_event", "{not json", "application/json", 400, R"("invalid JSON arguments for command get_event")"},
    };
    for (const auto& r : rows) {
        auto res = post(r.path, r.body, bearer(), r.type);
        ASSERT_TRUE(res) << r.path;
        EXPECT_EQ(res->status, r.status) << r.path << " " << r.body;
        EXPECT_EQ(res->body, r.answer) << r.path << " " << r.body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
}

// The origin is judged ahead of the token: a foreign origin gets 403 even when the token is
// missing, and a valid token does not make up for it. The other tests show that a request without
// an Origin header passes on its token alone.
TEST_F(BridgeTest, RefusesMissingTokensAndForeignOrigins) {
    struct Row {
        const char* what;
        httplib::Headers headers;
        int status;
    };
    // The two bad tokens fail in different ways: one ends in 0124 where the real one goes on with
    // 0123, the other is a true prefix of the real one. A comparison that stopped at the shorter
    // length would accept the second.
    const std::vector<Row> rows = {
        {"no token", {}, 401},
        {"wrong token", bearer("test-token-0124"), 401},
        {"token as a prefix", bearer("test-token-012"), 401},
        {"basic scheme", {{"Authorization", std::string("Basic ") + kToken}}, 401},
        {"foreign origin",
         {{"Authorization", std::string("Bearer ") + kToken}, {"Origin", "http://evil.example"}},
         403},
        {"localhost is another origin",
         {{"Authorization", std::string("Bearer ") + kToken}, {"Origin", "http://localhost:" + std::to_string(port_)}},
         403},
        {"foreign origin without a token", {{"Origin", "http://evil.example"}}, 403},
        {"own origin", {{"Authorization", std::string("Bearer ") + kToken}, {"Origin", origin_}}, 200},
    };
    for (const auto& r : rows) {
        auto res = post("/ipc/greet", R"({"name":"x"})", r.headers);
        ASSERT_TRUE(res) << r.what;
        EXPECT_EQ(res->status, r.status) << r.what;
    }
    auto c = client();
    // The event stream takes the token as a query parameter too, but needs it.
    auto no_token = c.Get("/events");
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->status, 401);
    auto wrong = c.Get("/events?token=nope");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    // The query token does not open /ipc.
    auto query_ipc = post(std::string("/ipc/greet?token=") + kToken, R"({"name":"x"})");
    ASSERT_TRUE(query_ipc);
    EXPECT_EQ(query_ipc->status, 401);
}

// The page's own file picker sees names, counts and sizes of folders and image
// files, nothing hidden and nothing else, and only with the token.
TEST_F(BridgeTest, PickerListsFoldersAndImagesOnly) {
    namespace fs = std::filesystem;
    // Serves as the home folder during the test, so that the default path and the tilde lead into
    // known contents.
    const fs::path home = test::test_scratch_dir("veldana-picker");
    const fs::path shoot = home / "shoot";
    // The files hold nothing but the letter x, so what the picker takes for an image follows from
    // the name and not from the contents.
    auto write = [](const fs::path& p, std::size_t bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    };
    // The names tell the sort orders apart. By bytes IMG_10 would come before IMG_2 and both
    // before cover.png; natural order without regard to case gives cover, 2, 10. The sizes differ
    // so that an entry can be recognised by its size.
    write(shoot / "IMG_10.jpg", 10);
    write(shoot / "IMG_2.JPG", 2);
    write(shoot / "cover.png", 5);
    write(shoot / "notes.txt", 7);
    write(shoot / ".hidden.jpg", 1);
    write(shoot / ".cache" / "x.jpg", 1);
    // Gives the counts checked below: a.heic and b.jpeg make two images, c.txt is no image, and of
    // the two subfolders raw counts while .seen is hidden.
    write(shoot / "Day 2" / "a.heic", 1);
    write(shoot / "Day 2" / "b.jpeg", 1);
    write(shoot / "Day 2" / "c.txt", 1);
    write(shoot / "Day 2" / ".seen" / "d.jpg", 1);
    fs::create_directories(shoot / "Day 2" / "raw");
    // A link to a folder is listed as a folder, under its own name.
    fs::create_directory_symlink(shoot / "Day 2", shoot / "day-link");
    const char* old_home = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer that getenv returned. After that old_home
    // only tells whether the variable was set at all.
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);

    // Returns the status with the parsed body. The status is 0 if no response came, and the body
    // is null for an empty answer or a server error. Parsing does not throw, so a malformed body
    // shows up as a failed expectation.
    auto list = [&](const Json& args, httplib::Headers headers = bearer()) {
        auto res = post("/picker/list", json_text(args), headers);
        EXPECT_TRUE(res);
        return std::make_pair(res ? res->status : 0, res && res->status < 500 && !res->body.empty()
                                                         ? Json::parse(res->body, nullptr, false)
                                                         : Json());
    };
    // Folds each entry into "kind:name", so one comparison covers kind, name and order.
    auto names = [](const Json& listing) {
        std::vector<std::string> out;
        for (const auto& e : listing["entries"])
            out.push_back(e["kind"].get<std::string>() + ":" + e["name"].get<std::string>());
        return out;
    };

    auto [status, shown] = list({{"path", shoot.string() + "/"}});
    ASSERT_EQ(status, 200) << shown.dump();
    EXPECT_EQ(shown["path"], shoot.string()) << "no trailing slash";
    EXPECT_EQ(shown["parent"], home.string());
    EXPECT_EQ(shown["home"], home.string());
    EXPECT_EQ(names(shown), (std::vector<std::string>{"folder:Day 2", "folder:day-link", "file:cover.png",
                                                      "file:IMG_2.JPG", "file:IMG_10.jpg"}))
        << "folders first, natural order, no hidden entries, no file but an image";
    // The indexes rest on the order checked above: 0 is "Day 2" and 4 is IMG_10.jpg with its 10
    // bytes. Counts belong to folders, so a file entry has no images key.
    const Json& day2 = shown["entries"][0];
    EXPECT_EQ(day2["images"], 2) << day2.dump();
    EXPECT_EQ(day2["folders"], 1) << "the hidden folder is not counted";
    EXPECT_EQ(shown["entries"][4]["size"], 10);
    EXPECT_FALSE(shown["entries"][4].contains("images"));

    struct Row {
        const char* what;
        Json args;
        int status;
        std::vector<std::string> names; // for 200
        std::string kind;               // for 400
    };
    // The extension filter ignores case and applies to files alone, so folders remain in the list.
    // It can only take away: asking for txt and jpg yields the two JPEGs, without notes.txt and
    // without cover.png.
    const std::vector<Row> rows = {
        {"narrowed to one extension",
         {{"path", shoot.string()}, {"extensions", {"PNG"}}},
         200,
         {"folder:Day 2", "folder:day-link", "file:cover.png"},
         ""},
        {"never widened past the images",
         {{"path", shoot.string()}, {"extensions", {"txt", "jpg"}}},
         200,
         {"folder:Day 2", "folder:day-link", "file:IMG_2.JPG", "file:IMG_10.jpg"},
         ""},
        {"the home folder by default", Json::object(), 200, {"folder:shoot"}, ""},
        {"a tilde starts at home", {{"path", "~/shoot/Day 2"}}, 200, {"folder:raw", "file:a.heic", "file:b.jpeg"}, ""},
        {"a missing folder", {{"path", (home / "nope").string()}}, 400, {}, "not_found"},
        {"a file", {{"path", (shoot / "notes.txt").string()}}, 400, {}, "validation"},
        {"a relative path", {{"path", "shoot"}}, 400, {}, "validation"},
        {"a path that is not a text", {{"path", 3}}, 400, {}, "validation"},
    };
    for (const auto& r : rows) {
        auto [st, body] = list(r.args);
        EXPECT_EQ(st, r.status) << r.what << ": " << body.dump();
        if (st == 200) {
            EXPECT_EQ(names(body), r.names) << r.what;
        }
        if (st == 400) {
            EXPECT_EQ(body["kind"], r.kind) << r.what << ": " << body.dump();
            EXPECT_FALSE(body["message"].get<std::string>().empty()) << r.what;
        }
    }
    // The picker follows the same rule as the commands: 401 without a token, 403 for a foreign
    // origin even with one.
    EXPECT_EQ(list({{"path", shoot.string()}}, {}).first, 401) << "the token is needed";
    EXPECT_EQ(list({{"path", shoot.string()}},
                   {{"Authorization", std::string("Bearer ") + kToken}, {"Origin", "http://evil.example"}})
                  .first,
              403);
    // A variable that was not set before is removed again, since an empty HOME is not the same as
    // none.
    if (old_home) {
        ::setenv("HOME", saved_home.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    fs::remove_all(home);
}

// The requests carry no token, because a browser has to load the page before its script can use
// one.
TEST_F(BridgeTest, ServesTheAssetsToAnyoneWithThePolicy) {
    auto c = client();
    auto index = c.Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->get_header_value("Content-Type"), "text/html");
    // Builds the expected header from the same embedded assets the bridge serves, so new page
    // contents do not break the test. The frame-ancestors part is added to the header because
    // browsers ignore it in a meta element.
    EXPECT_EQ(index->get_header_value("Content-Security-Policy"), [] {
        std::string page;
        AssetStore store = embedded_asset_store();
        return page_policy(policy_text(), store.hashes_of("/index.html"), page) + " frame-ancestors 'none';";
    }());
    // No other site frames the pages, whatever the asset.
    EXPECT_EQ(index->get_header_value("X-Frame-Options"), "DENY");
    // A path that is no asset gets the index page, so a route known only to the page's script can
    // be opened directly.
    auto deep = c.Get("/some/route");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->body, index->body);
    // The fallback to the index page does not reach the command paths: a GET there is refused as a
    // wrong method.
    auto get_ipc = c.Get("/ipc/greet");
    ASSERT_TRUE(get_ipc);
    EXPECT_EQ(get_ipc->status, 405);
}

TEST_F(BridgeTest, StreamsEventsToTwoPagesInOrder) {
    constexpr int kEvents = 50;
    // Reads one event stream until it has all the frames, as one page would. A chunk may end in
    // the middle of a frame, so the rest stays in the buffer for the next one. Returning false
    // makes httplib drop the connection, which ends the Get and the thread.
    auto listen = [this](std::vector<std::string>* frames) {
        auto c = client();
        std::string buffer;
        c.Get((std::string("/events?token=") + kToken).c_str(), [&](const char* data, std::size_t n) {
            buffer.append(data, n);
            for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
                std::string frame = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                // A frame that starts with a colon is a comment in the event stream format and
                // carries no event, so it must not count towards the fifty.
                if (frame[0] != ':') frames->push_back(frame);
            }
            return frames->size() < static_cast<std::size_t>(kEvents);
        });
    };
    std::vector<std::string> a, b;
    std::thread ta(listen, &a), tb(listen, &b);
    // Waits up to five seconds (500 times 10 ms) until both streams are attached, so that neither
    // misses the first event.
    for (int i = 0; i < 500 && app_->handle().events().page_count() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(app_->handle().events().page_count(), 2u);
    // Even numbers go out as queue-heartbeat and odd ones as upload-progress, so the last frame,
    // number 49, is an upload-progress. Two alternating names show that the order holds across
    // event names too.
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_TRUE(app_->handle().emit(i % 2 ? "upload-progress" : "queue-heartbeat", Json{{"n", i}}));
    }
    ta.join();
    tb.join();
    ASSERT_EQ(a.size(), static_cast<std::size_t>(kEvents));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0], "event: queue-heartbeat\ndata: {\"n\":0}");
    EXPECT_EQ(a[1], "event: upload-progress\ndata: {\"n\":1}");
    EXPECT_EQ(a[kEvents - 1], "event: upload-progress\ndata: {\"n\":49}");
    // Pages that went away are detached.
    for (int i = 0; i < 500 && app_->handle().events().page_count() > 0; ++i) {
        // Each round also emits an event, which gives the server something to write to the closed
        // connections.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)app_->handle().emit("queue-heartbeat", nullptr);
    }
    EXPECT_EQ(app_->handle().events().page_count(), 0u);
}

// The held call is answered with 503 when the application exits, and the runner ends without
// waiting for the command, which TearDown releases later.
TEST_F(BridgeTest, ACallStillRunningDoesNotHoldTheExitUp) {
    std::promise<int> status;
    // Needs its own thread, as the post blocks until the bridge answers. A failed request is
    // reported as -1, so the wait for the status ends either way.
    std::thread caller([&] {
        auto res = post("/ipc/get_mongo_stats", "{}", bearer());
        status.set_value(res ? res->status : -1);
    });
    {
        // The exit comes while the call is inside its command, by construction.
        std::unique_lock lock(hold_mutex_);
        EXPECT_TRUE(hold_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; }));
    }
    app_->handle().exit(0);
    runner_.join(); // returns although the call has not ended
    EXPECT_EQ(status.get_future().get(), 503);
    caller.join();
}

// Covers the edges: a port that is no number, one above 65535, and tokens of 31 and 32 characters,
// of which only the longer is accepted. Port 0 is valid and means a free port.
TEST(BridgeOptions, ReadsPortAndTokenFromTheEnvironment) {
    ::setenv("VELDANA_BRIDGE_PORT", "not-a-port", 1);
    EXPECT_FALSE(BridgeOptions::from_env());
    ::setenv("VELDANA_BRIDGE_PORT", "70000", 1);
    EXPECT_FALSE(BridgeOptions::from_env());
    ::setenv("VELDANA_BRIDGE_PORT", "0", 1);
    const std::string token(32, 'k');
    for (const std::string& short_token : {std::string("abc"), std::string(31, 'k')}) {
        ::setenv("VELDANA_BRIDGE_TOKEN", short_token.c_str(), 1);
        auto refused = BridgeOptions::from_env();
        ASSERT_FALSE(refused) << short_token;
        EXPECT_EQ(refused.error().display(),
                  "Configuration error: VELDANA_BRIDGE_TOKEN must have at least 32 characters");
    }
    ::setenv("VELDANA_BRIDGE_TOKEN", token.c_str(), 1);
    auto o = BridgeOptions::from_env();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->port, 0);
    EXPECT_EQ(o->token, token);
    ::unsetenv("VELDANA_BRIDGE_PORT");
    ::unsetenv("VELDANA_BRIDGE_TOKEN");
}

TEST(Bridge, PrintsItsAddressWithARandomToken) {
    auto app = testing::make_app();
    ::testing::internal::CaptureStdout();
    // Output is captured around the start alone. Port and token are not known beforehand, so the
    // expected line is built from what the running bridge reports; its rules of equal signs are as
    // long as the line itself.
    auto bridge = Bridge::start(
        app->handle(), [](Invocation) {}, BridgeOptions{0, "", true});
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(bridge);
    EXPECT_EQ((*bridge)->token().size(), 64u);
    const std::string line =
        "Veldana UI: http://127.0.0.1:" + std::to_string((*bridge)->port()) + "/#token=" + (*bridge)->token();
    const std::string rule(line.size(), '=');
    EXPECT_EQ(out, "\n" + rule + "\n" + line + "\n" + rule + "\n\n") << "a block of its own among the log lines";
    auto app_short = testing::make_app();
    EXPECT_FALSE(Bridge::start(
        app_short->handle(), [](Invocation) {}, BridgeOptions{0, "short-token", false}))
        << "a token given in code is held to the same length";
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

} // namespace
} // namespace veldana::shell
