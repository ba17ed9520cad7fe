#include "shell/bridge.hpp"

#include "http/guarded_server.hpp"
#include "logging/log.hpp"
#include "rt/mutex.hpp"
#include "shell/assets.hpp"
#include "shell/folder_listing.hpp"
#include "shell/json_reader.hpp"
#include "text/bounded_json.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <thread>

namespace veldana::shell {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::bridge";
// A page that falls this far behind is disconnected; its EventSource reconnects.
constexpr std::size_t kMaxQueuedFrames = 10000;
// Also the longest that SsePage::wait blocks: an idle stream writes a comment line at this
// interval, and a failed write ends it.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// A logo just past its 10 MiB limit, sent as a JSON array of numbers, still
// reaches its command for that command's own refusal.
constexpr std::size_t kMaxBody = 48u << 20;

std::string dump(const Json& v) { return json_text(v); }

// Gives 64 hex characters from 32 random bytes, or an empty string when the generator fails, which
// Bridge::start turns into an error. The high four bits of a byte pick its first digit and the low
// four its second, so 0xa7 becomes "a7".
std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// A browser connected to /events.
class SsePage final : public Page {
public:
    const std::string& window() const override { return window_; }

    void deliver_event(const std::string& event, const Json& payload, const std::vector<std::uint32_t>&) override {
        // The blank line ends the frame and makes the browser dispatch it: event "saved" with
        // payload 1 becomes "event: saved", "data: 1" and an empty line.
        push("event: " + event + "\ndata: " + dump(payload) + "\n\n");
    }

    // A reloaded browser page opens a new stream, so the load needs no check here.
    void deliver_channel(std::uint32_t channel, const Json& message, std::optional<std::uint64_t>) override {
        Json data = Json::object();
        data["id"] = channel;
        // The message's fields join the id at the top level, so {"index": 0, "message": 5} on
        // channel 7 also carries "id": 7. They are copied after it, so a field named "id" would
        // replace the channel number.
        for (const auto& [k, v] : message.items()) data[k] = v;
        push("event: plugin:channel\ndata: " + dump(data) + "\n\n");
    }

    // Frames already queued stay in place; the next wait() hands them out together with its false
    // result.
    void close() {
        {
            rt::MutexLock lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
    }

    // Waits for frames; false once the page is closed and drained.
    bool wait(std::deque<std::string>& out) {
        rt::MutexLock lock(mutex_);
        wake_.wait_for(lock, kKeepAlive, [&]() VELDANA_REQUIRES(mutex_) { return closed_ || !frames_.empty(); });
        // The caller passes an empty deque, so the swap takes the whole backlog and leaves the
        // queue empty. The frames are then written without the lock, and a slow browser does not
        // block push(). After a timeout the deque stays empty.
        out.swap(frames_);
        return !closed_;
    }

private:
    // Queues a frame without waiting for the browser; once the page is closed, frames are dropped
    // silently.
    void push(std::string frame) {
        {
            rt::MutexLock lock(mutex_);
            if (closed_) return;
            if (frames_.size() >= kMaxQueuedFrames) {
                log::warn(kTarget, "event stream fell behind; disconnecting it");
                closed_ = true;
                // With the backlog gone, the next wait() returns no frames and false, so the
                // stream ends without first sending 10000 stale ones.
                frames_.clear();
            } else {
                frames_.push_back(std::move(frame));
            }
        }
        wake_.notify_all();
    }

    std::string window_ = "main";
    rt::Mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::string> frames_ VELDANA_GUARDED_BY(mutex_);
    bool closed_ VELDANA_GUARDED_BY(mutex_) = false;
};

} // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Digests first, so that neither the length nor the contents leak.
    unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    // Both digests have 32 bytes whatever the input lengths, and CRYPTO_memcmp reads them all even
    // when the first byte differs.
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

void print_address(const std::string& url) {
    const std::string line = "Veldana UI: " + url;
    const std::string rule(line.size(), '=');
    std::printf("\n%s\n%s\n%s\n\n", rule.c_str(), line.c_str(), rule.c_str());
    // Standard output is buffered when it goes to a pipe or file, so without the flush the address
    // could appear much later.
    std::fflush(stdout);
}

void BridgeAddress::announce() const { print_address(url); }

// An unset or empty variable leaves the default: a free port, or a random token.
Result<BridgeOptions> BridgeOptions::from_env() {
    BridgeOptions o;
    if (const char* p = std::getenv("VELDANA_BRIDGE_PORT"); p && *p) {
        std::string_view s(p);
        unsigned v = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole text must be a number: "8080x" stops before its end, "-1" does not parse as
        // unsigned, and "70000" parses but exceeds 65535. "0" passes and asks for a free port.
        if (ec != std::errc() || ptr != s.data() + s.size() || v > 65535) {
            return AppError::config("VELDANA_BRIDGE_PORT is not a port number: " + std::string(s));
        }
        o.port = static_cast<std::uint16_t>(v);
    }
    if (const char* t = std::getenv("VELDANA_BRIDGE_TOKEN"); t && *t) {
        o.token = t;
        if (o.token.size() < kMinTokenLength)
            return AppError::config("VELDANA_BRIDGE_TOKEN must have at least " + std::to_string(kMinTokenLength) +
                                    " characters");
    }
    return o;
}

// State shared by the route handlers, which run on server workers. The token and port are set
// before the listener thread starts and not changed afterwards, so handlers read them without a
// lock.
struct Bridge::Impl {
    AppHandle app;
    InvokeFn invoke;
    std::string token;
    std::uint16_t port = 0;
    http::GuardedServer server;
    std::thread thread;
    rt::Mutex pages_mutex;
    std::vector<std::shared_ptr<SsePage>> pages VELDANA_GUARDED_BY(pages_mutex);
    // Shares a mutex with pages so that no stream can register after stop() has copied the list:
    // it is either in the copy or refused.
    bool stopped VELDANA_GUARDED_BY(pages_mutex) = false;
    // Atomic because waiting command calls poll it without taking pages_mutex.
    std::atomic<bool> stopping{false};

    Impl(AppHandle a, InvokeFn i, const http::ServerLimits& limits)
        : app(std::move(a)), invoke(std::move(i)), server(limits) {}

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    // 403 for a foreign Origin, 401 without the token; true when the request may go on.
    bool admit(const httplib::Request& req, httplib::Response& res, bool token_in_query) const {
        // Only one Origin may be sent, and only the bridge's own (the parser
        // drops a header line without a value, so an empty one counts as none).
        const std::size_t origins = req.get_header_value_count("Origin");
        if (origins > 1 || (origins == 1 && req.get_header_value("Origin") != origin())) {
            res.status = 403;
            res.set_content(dump(Json("forbidden origin")), "application/json");
            return false;
        }
        bool ok = false;
        if (req.has_header("Authorization")) {
            const std::string h = req.get_header_value("Authorization");
            constexpr std::string_view kBearer = "Bearer ";
            // The prefix test comes first because substr would throw on a header shorter than the
            // seven characters of "Bearer ".
            ok = h.compare(0, kBearer.size(), kBearer) == 0 &&
                 constant_time_equal(std::string_view(h).substr(kBearer.size()), token);
        }
        if (!ok && token_in_query && req.has_param("token")) {
            ok = constant_time_equal(req.get_param_value("token"), token);
        }
        if (!ok) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Bearer");
            res.set_content(dump(Json("missing or wrong token")), "application/json");
        }
        return ok;
    }

    // Runs once the headers are in, before any body is read: a request that
    // will be refused never has its body read, and its connection is closed
    // after the answer.
    httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) const {
        // The size test asks for at least one character after "/ipc/", as the route pattern does,
        // so "/ipc/" alone does not count as a command.
        const bool ipc = req.method == "POST" &&
                         ((req.path.compare(0, 5, "/ipc/") == 0 && req.path.size() > 5) || req.path == "/picker/list");
        bool go_on = true;
        if (req.get_header_value_count("Host") != 1 || !http::is_own_host(req.get_header_value("Host"), port)) {
            // A page that reached this port under another name (DNS rebinding)
            // reads neither the page nor anything else.
            res.status = 421;
            res.set_content(dump(Json("misdirected request: wrong Host")), "application/json");
            go_on = false;
        } else if (ipc || req.path == "/events") {
            // Only /events may carry its token in the query, since a browser's EventSource cannot
            // set an Authorization header.
            go_on = admit(req, res, !ipc);
        } else if ((req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
                   req.has_header("Transfer-Encoding")) {
            // Nothing else takes a body.
            res.status = req.path.compare(0, 4, "/ipc") == 0 ? 405 : 404;
            go_on = false;
        }
        // Unhandled lets the server go on to the body and the routes; Handled sends the response
        // as filled in above.
        if (go_on) return httplib::Server::HandlerResponse::Unhandled;
        http::GuardedServer::close_after_answer();
        return httplib::Server::HandlerResponse::Handled;
    }

    void handle_ipc(const httplib::Request& req, httplib::Response& res) {
        Invocation inv;
        inv.command = req.matches[1].str();
        inv.caller = Caller{Origin{true, {}}, "main", "main", std::nullopt};
        const std::string type = req.get_header_value("Content-Type");
        // Compares just the 24 characters of the type, so parameters after it, such as ";
        // charset=binary", do not matter.
        if (type.compare(0, 24, "application/octet-stream") == 0) {
            inv.payload = std::vector<std::uint8_t>(req.body.begin(), req.body.end());
        } else if (req.body.empty()) {
            inv.payload = Json::object();
        } else {
            auto parsed = parse_keeping_repeats(req.body);
            if (!parsed) {
                res.status = 400;
                std::string text = "invalid JSON arguments for command " + inv.command;
                if (parsed.error() == text::json_too_deep_text()) text += ": " + parsed.error();
                res.set_content(dump(Json(text)), "application/json");
                return;
            }
            inv.payload = std::move(*parsed);
        }
        // Shared because a std::function target must be copyable and a promise is not. It also
        // keeps the promise alive for a late answer after this handler has returned with 503.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        inv.responder = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
        // The answer may come before this returns or later from another thread; the future covers
        // both. The wait below looks at the stop flag about ten times a second.
        invoke(std::move(inv));
        // A call still running when the bridge stops must not hold the exit up.
        while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (stopping.load()) {
                res.status = 503;
                res.set_content(dump(Json("the application is exiting")), "application/json");
                return;
            }
        }
        Reply reply = future.get();
        res.status = reply.ok ? 200 : 400;
        res.set_content(dump(reply.value), "application/json");
    }

    // Names, counts and sizes of one folder, for the page's own file picker.
    void handle_picker_list(const httplib::Request& req, httplib::Response& res) {
        auto answer = [&](int status, const Json& body) {
            res.status = status;
            res.set_content(dump(body), "application/json");
        };
        // An empty body counts as an empty object, and a missing or null "path" is passed on as an
        // empty string.
        auto args = parse_keeping_repeats(req.body.empty() ? std::string("{}") : req.body);
        if (!args || !args->is_object())
            return answer(400, AppError::validation("invalid picker arguments").to_value());
        std::string path;
        if (auto p = args->find("path"); p != args->end() && !p->is_null()) {
            if (!p->is_string()) return answer(400, AppError::validation("path is not a text").to_value());
            path = p->get<std::string>();
        }
        std::vector<std::string> extensions;
        // Lenient, unlike "path": a value that is not an array is ignored, and so are entries that
        // are not strings.
        if (auto e = args->find("extensions"); e != args->end() && e->is_array()) {
            for (const auto& x : *e)
                if (x.is_string()) extensions.push_back(x.get<std::string>());
        }
        auto listing = folder_listing::list(path, extensions);
        if (!listing) {
            const AppError& e = listing.error();
            return answer(
                400, Json{{"kind", std::string(e.kind())}, {"message", e.text().empty() ? e.display() : e.text()}});
        }
        answer(200, folder_listing::to_json(*listing));
    }

    // Registers the page, attaches it to the application's events and returns; the server then
    // calls the provider repeatedly until the stream ends, and the last callback undoes both
    // registrations.
    void handle_events(const httplib::Request&, httplib::Response& res) {
        auto page = std::make_shared<SsePage>();
        {
            rt::MutexLock lock(pages_mutex);
            if (stopped) {
                res.status = 503;
                return;
            }
            pages.push_back(page);
        }
        // Runs outside pages_mutex. If stop() closes the page in between, the provider's first
        // wait() returns false and the stream ends normally.
        const auto id = app.events().attach(page);
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Accel-Buffering", "no");
        // Held by pointer because the provider's call operator is const and its copies must share
        // the flag.
        auto first = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [page, first](std::size_t, httplib::DataSink& sink) {
                if (*first) {
                    *first = false;
                    static constexpr std::string_view kHello = ": connected\n\n";
                    return sink.write(kHello.data(), kHello.size());
                }
                std::deque<std::string> frames;
                const bool open = page->wait(frames);
                for (const auto& f : frames) {
                    if (!sink.write(f.data(), f.size())) return false;
                }
                // Checked after the loop so that frames taken along with the close still go out
                // before the terminating chunk.
                if (!open) {
                    sink.done();
                    return true;
                }
                if (frames.empty()) {
                    static constexpr std::string_view kPing = ": keep-alive\n\n";
                    if (!sink.write(kPing.data(), kPing.size())) return false;
                }
                return true;
            },
            [this, page, id](bool) {
                // Detaching comes first, so no new events are directed at a page that is being
                // closed and removed.
                app.events().detach(id);
                page->close();
                rt::MutexLock lock(pages_mutex);
                std::erase(pages, page);
            });
    }

    void handle_asset(const httplib::Request& req, httplib::Response& res) {
        const auto& ctx = app.context();
        auto served = serve_asset(ctx.assets, ctx.csp, req.path);
        if (!served) {
            res.status = 404;
            res.set_content(served.error().display(), "text/plain");
            return;
        }
        // No other site may frame the pages (and so trick clicks on them).
        res.set_header("Content-Security-Policy", served->csp ? *served->csp + " frame-ancestors 'none';"
                                                              : std::string("frame-ancestors 'none';"));
        // Says the same to browsers that do not know frame-ancestors.
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Cache-Control", "no-cache");
        res.set_content(std::string(served->body.begin(), served->body.end()), served->content_type);
    }
};

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

Result<std::unique_ptr<Bridge>> Bridge::start(AppHandle app, InvokeFn invoke, BridgeOptions options) {
    http::ServerLimits limits = options.limits;
    // A caller can lower the limit but not raise it: 1 MiB stays, 64 MiB becomes 48 MiB. A 10 MiB
    // file takes up to four characters per byte ("255,"), about 40 MiB, and so fits.
    limits.max_body = std::min(limits.max_body, kMaxBody);
    auto impl = std::make_unique<Impl>(std::move(app), std::move(invoke), limits);
    impl->token = options.token.empty() ? random_token() : options.token;
    if (impl->token.empty()) return AppError::shell(LowerError{"bridge: no random source for the token", "NoRandom"});
    // A short token can be guessed by any local process or web page.
    if (impl->token.size() < kMinTokenLength)
        return AppError::shell(LowerError{
            "bridge: the token is shorter than " + std::to_string(kMinTokenLength) + " characters", "ShortToken"});
    // Moving the unique_ptr into the Bridge later does not move the Impl, so the handlers can keep
    // this raw pointer.
    Impl* p = impl.get();
    auto& svr = impl->server;
    svr.set_pre_routing_handler(
        [p](const httplib::Request& req, httplib::Response& res) { return p->screen(req, res); });
    svr.Post(R"(/ipc/(.+))", [p](const httplib::Request& req, httplib::Response& res) { p->handle_ipc(req, res); });
    svr.Post("/picker/list",
             [p](const httplib::Request& req, httplib::Response& res) { p->handle_picker_list(req, res); });
    svr.Get("/events", [p](const httplib::Request& req, httplib::Response& res) { p->handle_events(req, res); });
    // Must be registered before the catch-all below, since the first matching pattern wins. The
    // whole path has to match, so "/ipcx" still goes to the assets.
    svr.Get(R"(/ipc(/.*)?)", [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", "POST");
    });
    svr.Get(R"(/.*)", [p](const httplib::Request& req, httplib::Response& res) { p->handle_asset(req, res); });

    int port = 0;
    if (options.port == 0) {
        port = svr.bind_to_any_port("127.0.0.1");
    } else {
        // Both ways of binding report failure as -1, which the check below turns into an error.
        port = svr.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
    }
    if (port <= 0) {
        return AppError::shell(LowerError{"bridge: cannot listen on 127.0.0.1:" + std::to_string(options.port),
                                          "BridgeBind(" + std::to_string(options.port) + ")"});
    }
    // Set before the listener thread exists, because screen and admit compare requests with it.
    impl->port = static_cast<std::uint16_t>(port);
    impl->thread = std::thread([p] { p->server.listen_after_bind(); });
    // A stop before the listener runs would be lost; wait until it does.
    for (int i = 0; i < 2000 && !p->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::unique_ptr<Bridge> bridge(new Bridge(std::move(impl)));
    log::info(kTarget, "browser bridge listening", {{"port", port}});
    if (options.print_url) print_address(bridge->url());
    return bridge;
}

std::uint16_t Bridge::port() const { return impl_->port; }
const std::string& Bridge::token() const { return impl_->token; }
std::string Bridge::origin() const { return impl_->origin(); }
// The token sits in the fragment, which a browser keeps to itself and does not send with the page
// request.
std::string Bridge::url() const { return origin() + "/#token=" + impl_->token; }

void Bridge::stop() {
    if (!impl_) return;
    std::vector<std::shared_ptr<SsePage>> pages;
    {
        rt::MutexLock lock(impl_->pages_mutex);
        // Makes a repeated call harmless, such as the destructor's after an explicit stop.
        if (impl_->stopped) return;
        impl_->stopped = true;
        // Copied so that the lock is free during the join: each ending stream takes pages_mutex in
        // its last callback, and holding it here would deadlock.
        pages = impl_->pages;
    }
    // Open streams and pending calls hold server workers; end them first so the
    // server can stop.
    impl_->stopping.store(true);
    for (auto& page : pages) page->close();
    impl_->server.stop();
    // A std::thread destroyed while still joinable terminates the process, which is why the
    // destructor goes through stop() too.
    if (impl_->thread.joinable()) impl_->thread.join();
}

} // namespace veldana::shell
