/*
 * Serves face detection, vector search and vector removal over HTTP on the loopback address. The
 * constructor registers the routes, bind must come before serve, and set_ready may arrive from
 * another thread while requests are already being answered; until then the endpoints that need the
 * models or the store answer 503. A request passes the pre-routing checks on its headers, then the
 * guarded wrapper, then its handler, and ends in after_request, which logs it. The pre-routing
 * handler and after_request share two thread-local values. Handlers keep the progress counts in
 * step with what the store accepted.
 */
#include "server.hpp"

#include "base64.hpp"
#include "http/guarded_server.hpp"
#include "image_header.hpp"
#include "text/bounded_json.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>

namespace veldana::sidecar {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// 64 MiB. The answer to an oversized body spells this figure out as text, so the two have to
// change together.
constexpr std::size_t kMaxBodyBytes = 64u << 20;
// Well past any camera; a picture this size decodes into about 300 MB.
constexpr std::uint64_t kMaxImagePixels = 100'000'000;
// What a log line or an answer quotes of a request path.
constexpr std::size_t kQuotedPathLength = 160;
// valid_id applies this to each id, in bytes.
constexpr std::size_t kMaxIdLength = 128;
// The error text in search names this number as well.
constexpr std::size_t kMaxSearchLimit = 1000;

// Both are written by the pre-routing handler and read by after_request, which run on the same
// thread for one request. A thread serves many requests in turn, so the values must be set anew
// for each.
thread_local Clock::time_point t_request_start;
thread_local bool t_refused = false; // the current request was refused before its body

// Processing, deleting and what tells of the stored faces are the program's
// alone: another local process or a page does not have the launch's secret.
bool needs_secret(const httplib::Request& req) {
    // Whatever is not listed here is open, so a new endpoint that needs the secret has to be
    // added. Paths with an id are matched by prefix, and are caught even where the id is later
    // found invalid.
    if (req.method == "POST") {
        return req.path == "/api/process-image" || req.path == "/api/qdrant/delete-photos" ||
               req.path == "/api/qdrant/search" || req.path == "/api/qdrant/lost-photos/ack";
    }
    if (req.method == "DELETE") {
        return req.path == "/api/qdrant/clear-all" || req.path.starts_with("/api/qdrant/delete-event/");
    }
    if (req.method == "GET") {
        return req.path == "/api/qdrant/status" || req.path == "/api/qdrant/lost-photos" ||
               (req.path.starts_with("/events/") && req.path.ends_with("/progress"));
    }
    return false;
}

// A request body as a JSON object; the error is the 400's text.
Expected<json, std::string> json_object_body(const std::string& text) {
    auto body = text::parse_json_bounded(text);
    if (!body) {
        // Only the too-deep error keeps its own text; every other parse failure gets the same
        // fixed sentence, so no parser detail reaches the caller.
        if (body.error() == text::json_too_deep_text()) return unexpected(body.error());
        return unexpected(std::string("the body must be a JSON object"));
    }
    if (!body->is_object()) return unexpected(std::string("the body must be a JSON object"));
    return std::move(body).value();
}

// Taking one away flips the lowest set bit and all below it: 8 & 7 is 0, while 6 & 5 is 4. Zero
// would pass that test and is excluded first.
bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"success", false}, {"error", message}});
}

// Ids are the program's 24-digit hex texts; anything printable and short is taken,
// so long as it cannot smuggle separators or control bytes into paths and logs.
bool valid_id(const std::string& id) {
    if (id.empty() || id.size() > kMaxIdLength) return false;
    // The loop variable is unsigned because isalnum is undefined for negative values, which bytes
    // from 0x80 up would be where char is signed.
    for (unsigned char c : id) {
        if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    }
    return true;
}

// Tells a missing or non-text field from a present one, but lets an empty text through;
// json_image_request refuses empty ids with valid_id, and process_image refuses an empty image.
Result<std::string> string_field(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        return AppError::validation(std::string("missing text field \"") + key + "\"");
    }
    return it->get<std::string>();
}

// What a process-image call sends; the ids are empty when nothing is to be stored.
struct ImageRequest {
    std::string image_bytes;
    std::string studio_id;
    std::string event_id;
    std::string photo_id;
};

// The direct detection path: one part "file"; nothing is stored unless the
// form names the photo as well.
Result<ImageRequest> form_image_request(const httplib::Request& req) {
    if (!req.has_file("file")) return AppError::validation("missing form part \"file\"");
    // An absent part and one sent empty both come out as an empty text, so the form cannot tell
    // them apart.
    auto part = [&](const char* name) { return req.has_file(name) ? req.get_file_value(name).content : ""; };
    ImageRequest r{req.get_file_value("file").content, part("studio_id"), part("event_id"), part("photo_id")};
    // All three or none: process_image later looks at photo_id alone to decide whether to store,
    // and that is enough only because of this rule. A form with just event_id "e1" is refused
    // here.
    const bool any = !r.studio_id.empty() || !r.event_id.empty() || !r.photo_id.empty();
    if (any && !(valid_id(r.studio_id) && valid_id(r.event_id) && valid_id(r.photo_id))) {
        return AppError::validation("studio_id, event_id and photo_id must all be given as ids, or none");
    }
    return r;
}

// The program's path: a JSON object with the image in base64 and the photo's ids.
Result<ImageRequest> json_image_request(const std::string& text) {
    auto parsed = json_object_body(text);
    if (!parsed) return AppError::validation(parsed.error());
    const json& body = *parsed;
    ImageRequest r;
    VELDANA_TRY_ASSIGN(const std::string encoded, string_field(body, "image_data"));
    VELDANA_TRY_ASSIGN(r.studio_id, string_field(body, "studio_id"));
    VELDANA_TRY_ASSIGN(r.event_id, string_field(body, "event_id"));
    VELDANA_TRY_ASSIGN(r.photo_id, string_field(body, "photo_id"));
    // Unlike the form, this path demands every id, so an image sent as JSON is always one to be
    // stored. The pairs hold pointers, which spares a copy of each text.
    for (const auto& [name, value] : {std::pair{"studio_id", &r.studio_id}, std::pair{"event_id", &r.event_id},
                                      std::pair{"photo_id", &r.photo_id}}) {
        if (!valid_id(*value)) return AppError::validation(std::string(name) + " is not a valid id");
    }
    // Decoded last, so a request with a bad id costs no work on the image.
    auto decoded = base64_decode(encoded);
    if (!decoded) return AppError::validation("image_data is not standard base64");
    r.image_bytes = std::move(decoded).value();
    return r;
}

AppError undecodable() { return AppError::validation("the data is not a decodable image"); }

// Request paths reach the log as printable ASCII only: the program reads the
// sidecar's output as UTF-8 text line by line.
std::string printable(const std::string& text) {
    // Upper-case digits, indexed by each half of a byte: 0xC3 becomes "%C3" and a newline "%0A",
    // which keeps a log entry on one line.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The percent sign is escaped too, so that a literal "%0A" in a path shows as "%250A" and
        // cannot be taken for an escaped newline.
        if (c >= 0x20 && c < 0x7f && c != '%') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// A request path as log lines and answers quote it: printable and cut short.
std::string quoted_path(const std::string& path) {
    // Cut before escaping, so no escape is split in the middle. Each byte grows to three
    // characters at most, which bounds the result at 160 * 3 + 3 = 483 characters.
    std::string out = printable(path.substr(0, kQuotedPathLength));
    if (path.size() > kQuotedPathLength) out += "...";
    return out;
}

http::ServerLimits server_limits() {
    http::ServerLimits limits;
    limits.max_connections = 64;
    limits.max_body = kMaxBodyBytes;
    return limits;
}

json face_json(const FaceResult& f, const std::string& face_id) {
    json landmarks = json::array();
    for (const PointF& p : f.landmarks) landmarks.push_back(json{{"x", p.x}, {"y", p.y}});
    // The box is a plain list in the order left, top, right, bottom, in the same decoded-image
    // pixels as the landmarks and the area.
    return json{
        {"face_id", face_id},         {"embedding", f.embedding}, {"bbox", json::array({f.x1, f.y1, f.x2, f.y2})},
        {"confidence", f.confidence}, {"face_area", f.area()},    {"landmarks", landmarks}};
}

} // namespace

Server::Server(Settings settings)
    : settings_(std::move(settings)), http_(std::make_unique<http::GuardedServer>(server_limits())) {
    // The handlers registered here capture this, so the object must stay at its address for as
    // long as the server runs.
    routes();
}

Server::~Server() = default;

void Server::print_line(const std::string& line) {
    // Request threads, the loader and main all print; holding the lock over the text and its
    // newline keeps their lines whole. The flush lets the reader of the pipe see each line at
    // once.
    std::lock_guard lock(out_mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Tries the configured port first. If that is 0, or is taken while a pipe exists to report
// another, the system chooses one; a taken port without a pipe is an error, as nobody would learn
// the new number. The port has to be settled before serve, because request threads read
// settings_.port without a lock.
Result<std::uint16_t> Server::bind() {
    if (settings_.port != 0 && http_->bind_to_port("127.0.0.1", settings_.port)) return settings_.port;
    // Whoever took the port meanwhile must not keep the program's own sidecar
    // away: the program learns the port through its pipe, not from the range.
    if (settings_.port == 0 || settings_.port_fd >= 0) {
        if (const int any = http_->bind_to_any_port("127.0.0.1"); any > 0) {
            settings_.port = std::uint16_t(any); // the Host pages must name
            return settings_.port;
        }
    }
    return AppError::io(LowerError{"cannot listen on 127.0.0.1:" + std::to_string(settings_.port), {}});
}

// The flag goes up last, with release order: a handler that sees it true through an acquire load
// also sees both pointers. To be called once, since a second call would destroy the engine and
// store under requests still using them.
void Server::set_ready(std::unique_ptr<FaceEngine> engine, std::unique_ptr<VectorStore> store) {
    engine_ = std::move(engine);
    store_ = std::move(store);
    ready_.store(true, std::memory_order_release);
}

bool Server::serve() { return http_->listen_after_bind(); }

void Server::stop() { http_->stop(); }

// Sends the 503 itself when it returns false, so the caller must only return. Handlers have to
// call it before they touch engine_ or store_, which are null until set_ready.
bool Server::require_ready(httplib::Response& res) {
    if (ready_.load(std::memory_order_acquire)) return true;
    send_error(res, 503, "models are still loading");
    return false;
}

void Server::after_request(const httplib::Request& req, const httplib::Response& res) {
    // Refused requests leave here, so they neither get a line of their own nor count towards the
    // exit_after switch.
    if (t_refused) {
        // One line at the 1st, 2nd, 4th, 8th ... refusal: the log grows with
        // the logarithm of a flood, and still shows that one happens.
        const std::uint64_t n = refused_.fetch_add(1) + 1;
        if (is_power_of_two(n)) {
            print_line("refused requests: " + std::to_string(n) + " so far (latest: " + std::to_string(res.status) +
                       " " + printable(req.method.substr(0, 16)) + " " + quoted_path(req.path) + ")");
        }
        return;
    }
    // Measured from the arrival of the headers, so reading the body and any injected delay are
    // part of it.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t_request_start).count();
    char timing[32];
    std::snprintf(timing, sizeof timing, "%.1fms", ms);
    print_line(printable(req.remote_addr) + " \"" + printable(req.method.substr(0, 16)) + " " + quoted_path(req.path) +
               "\" " + std::to_string(res.status) + " " + std::to_string(res.body.size()) + "B " + timing);
    // fetch_add gives the value before the addition, hence the + 1. With exit_after at 3, the
    // third request that was not refused ends the process.
    const long answered = requests_answered_.fetch_add(1) + 1;
    if (settings_.faults.exit_after > 0 && answered >= settings_.faults.exit_after) {
        print_line("exiting after " + std::to_string(answered) + " requests (fault switch)");
        // _exit runs no destructors and flushes no streams, so buffered output would be lost
        // without this.
        std::fflush(nullptr);
        ::_exit(settings_.faults.exit_code);
    }
}

// Called from the constructor, and so before bind: the socket options take effect only if they are
// in place when the socket is made.
void Server::routes() {
    auto& http = *http_;
    // Address reuse only: a port another process listens on must fail the bind,
    // not be shared with it.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.set_logger([this](const httplib::Request& req, const httplib::Response& res) { after_request(req, res); });

    // One Origin at most (the parser drops a header line without a value).
    auto origin_ok = [this](const httplib::Request& req) {
        const std::size_t origins = req.get_header_value_count("Origin");
        // No Origin at all is accepted, since clients other than browsers send none. Two or more
        // are refused without asking which of them is allowed.
        return origins == 0 || (origins == 1 && settings_.origin_allowed(req.get_header_value("Origin")));
    };
    // Names the one allowed origin in the answer, with Vary so that a cache does not hand it to
    // another origin. On false the response is untouched and the caller has to send the refusal.
    auto cors = [origin_ok](const httplib::Request& req, httplib::Response& res) {
        if (!origin_ok(req)) return false;
        const std::string origin = req.get_header_value("Origin");
        if (origin.empty()) return true;
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
        return true;
    };

    http.set_error_handler(
        httplib::Server::HandlerWithResponse([cors](const httplib::Request& req, httplib::Response& res) {
            cors(req, res);
            // A body means that a handler has already explained the failure; its answer is left as
            // it is. What follows is for errors raised by the HTTP library itself, which come
            // without text.
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            // The status is changed as well: the client sees 400, like for other unusable bodies,
            // and the text gives the reason.
            if (res.status == 413) {
                send_error(res, 400, "request body too large: the limit is 64 MiB");
            } else if (res.status == 404) {
                // Method and path are escaped because dump throws on text that is not UTF-8, and
                // this handler runs outside the try block of guarded.
                send_error(res, 404,
                           "no such endpoint: " + printable(req.method.substr(0, 16)) + " " + quoted_path(req.path));
            } else {
                send_error(res, res.status, "request failed with status " + std::to_string(res.status));
            }
            return httplib::Server::HandlerResponse::Handled;
        }));

    // Once the headers are in, before the body is read: a request for another
    // Host (a page behind DNS rebinding), from a foreign origin, or without the
    // secret where one is needed gets its answer, and its body is never read.
    http.set_pre_routing_handler([this, origin_ok](const httplib::Request& req, httplib::Response& res) {
        // Set before the first possible return, so that a refusal does not leave its mark on the
        // next request of this thread.
        t_request_start = Clock::now();
        t_refused = false;
        // Handled ends the routing at once. The connection is closed after the answer because the
        // unread body is still on it and would be taken for the start of the next request.
        auto refuse = [&](int status, const char* message) {
            send_error(res, status, message);
            t_refused = true;
            http::GuardedServer::close_after_answer();
            return httplib::Server::HandlerResponse::Handled;
        };
        // Comes first, so it covers preflights too. The port compared is the one bind settled on,
        // which may differ from the configured one.
        if (req.get_header_value_count("Host") != 1 ||
            !http::is_own_host(req.get_header_value("Host"), settings_.port)) {
            return refuse(421, "misdirected request: wrong Host");
        }
        // Browsers send a preflight without the Authorization header. Its origin is checked in the
        // Options handler instead, which gives its own 403.
        if (req.method == "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
        if (!origin_ok(req)) return refuse(403, "origin not allowed");
        if (needs_secret(req) && !settings_.secret_matches(req.get_header_value("Authorization"))) {
            return refuse(401, "the sidecar secret is missing or wrong");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Every endpoint runs behind the origin check and the fault switches, once
    // the body has been read.
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // Wraps a handler for registration. The handler is captured by value, since the wrapper
    // outlives this function.
    auto guarded = [this, cors](Handler handler) {
        return [this, cors, handler](const httplib::Request& req, httplib::Response& res) {
            if (!cors(req, res)) {
                send_error(res, 403, "origin not allowed");
                return;
            }
            const Faults& f = settings_.faults;
            if (f.any_request_fault() && f.applies_to(req.path)) {
                // The switches build on each other: first wait for the file to go, then sleep,
                // then answer. A fault status wins over a malformed body, and with neither set the
                // real handler still runs, only later.
                Faults::wait_while_present(f.hold_while);
                if (f.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
                if (f.status != 0) {
                    send_error(res, f.status, "injected fault");
                    return;
                }
                if (f.malformed) {
                    res.status = 200;
                    // A 200 whose JSON breaks off after a colon, so that a client which trusts the
                    // status fails in its parser.
                    res.set_content("{\"success\": true, \"faces_detected\": ", "application/json");
                    return;
                }
            }
            // Standard exceptions, such as a failed allocation or a JSON type error, become a 500
            // for this one request.
            try {
                handler(req, res);
            } catch (const std::exception& e) {
                send_error(res, 500, std::string("internal error: ") + e.what());
            }
        };
    };

    // Not wrapped in guarded, so the fault switches do not touch preflights.
    http.Options(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string origin = req.get_header_value("Origin");
        if (req.get_header_value_count("Origin") > 1 ||
            (req.has_header("Origin") && !settings_.origin_allowed(origin))) {
            send_error(res, 403, "origin not allowed");
            return;
        }
        if (!origin.empty()) {
            res.set_header("Access-Control-Allow-Origin", origin);
            res.set_header("Vary", "Origin");
        }
        // DELETE and the Authorization header are not among those a browser allows across origins
        // by default, so both must be named here or it will not send the real request. The answer
        // may be cached for 600 seconds, ten minutes.
        res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
        res.set_header("Access-Control-Max-Age", "600");
        res.status = 204;
    });

    http.Get(
        "/health", guarded([this](const httplib::Request&, httplib::Response& res) {
            // Checks the flag itself rather than through require_ready, because the 503 here has
            // the fields of a health answer. The acquire load must come before store_ is used
            // below.
            if (!ready_.load(std::memory_order_acquire)) {
                send_json(res, 503, json{{"status", "loading"}, {"models_loaded", false}});
                return;
            }
            // Serving what it holds is not healthy when nothing new can be kept.
            // Open to anyone: it tells nothing of what is stored.
            if (const auto failure = store_->write_failure()) {
                send_json(res, 503, json{{"status", "cannot_write"}, {"models_loaded", true}, {"error", *failure}});
                return;
            }
            send_json(res, 200, json{{"status", "healthy"}, {"models_loaded", true}});
        }));

    http.Post("/api/process-image",
              guarded([this](const httplib::Request& req, httplib::Response& res) { process_image(req, res); }));

    http.Delete(R"(/api/qdrant/delete-event/(.*))",
                guarded([this](const httplib::Request& req, httplib::Response& res) { delete_event(req, res); }));

    http.Post("/api/qdrant/delete-photos",
              guarded([this](const httplib::Request& req, httplib::Response& res) { delete_photos(req, res); }));

    http.Post("/api/qdrant/search",
              guarded([this](const httplib::Request& req, httplib::Response& res) { search(req, res); }));

    http.Get("/api/qdrant/status", guarded([this](const httplib::Request&, httplib::Response& res) {
                 if (!require_ready(res)) return;
                 // One snapshot serves all the figures below. The "green" is a fixed text, not a
                 // verdict on the store; a write failure is reported by /health.
                 const StoreStats s = store_->stats();
                 send_json(res, 200,
                           json{{"status", "green"},
                                {"collection", "faces"},
                                {"points_count", s.points},
                                {"indexed_vectors_count", s.indexed},
                                {"segments_count", s.segments},
                                {"vector_dimensions", kEmbeddingSize},
                                {"distance", "Cosine"}});
             }));

    http.Get("/api/qdrant/lost-photos", guarded([this](const httplib::Request&, httplib::Response& res) {
                 if (!require_ready(res)) return;
                 // Made an array explicitly: a default json value is null, and with no lost photos
                 // the answer has to be an empty list. The lists in process_image and search start
                 // the same way.
                 json photos = json::array();
                 for (const PointOwner& o : store_->lost_photos())
                     photos.push_back({{"studio_id", o.studio_id}, {"event_id", o.event_id}, {"photo_id", o.photo_id}});
                 send_json(res, 200, json{{"photos", std::move(photos)}});
             }));

    http.Post("/api/qdrant/lost-photos/ack", guarded([this](const httplib::Request& req, httplib::Response& res) {
                  if (!require_ready(res)) return;
                  const auto read = json_object_body(req.body);
                  if (!read) {
                      send_error(res, 400, read.error());
                      return;
                  }
                  const json& body = *read;
                  // contains has to come first: on a const object, operator[] with a key that is
                  // not there is undefined behaviour.
                  if (!body.contains("photo_ids") || !body["photo_ids"].is_array()) {
                      send_error(res, 400, "expected {\"photo_ids\": [...]}");
                      return;
                  }
                  // Entries that are not text are skipped, whereas delete_photos refuses the whole
                  // list for one of them.
                  std::vector<std::string> ids;
                  for (const json& id : body["photo_ids"])
                      if (id.is_string()) ids.push_back(id.get<std::string>());
                  if (const Status acked = store_->ack_lost_photos(ids); !acked) {
                      send_error(res, 500, acked.error().text());
                      return;
                  }
                  // The remaining count is a fresh look at the store after the acknowledgement, so
                  // it may include a photo lost in between.
                  send_json(res, 200, json{{"success", true}, {"remaining", store_->lost_photos().size()}});
              }));

    http.Delete("/api/qdrant/clear-all", guarded([this](const httplib::Request&, httplib::Response& res) {
                    if (!require_ready(res)) return;
                    const auto removed = store_->clear_all();
                    if (!removed)
                        return send_error(res, 500, "cannot clear the face vectors: " + removed.error().text());
                    // Only after the store has been cleared; on failure the progress counts stay,
                    // as the vectors may too.
                    progress_.clear();
                    send_json(res, 200,
                              json{{"success", true},
                                   {"deleted", *removed},
                                   {"message", "Cleared " + std::to_string(*removed) + " face vectors"}});
                }));

    http.Get("/performance-status", guarded([this](const httplib::Request&, httplib::Response& res) {
                 // Needs neither models nor store, so it answers during loading as well. Each read
                 // starts a new interval for the CPU figure, whoever asked, so two clients polling
                 // shorten each other's interval.
                 const LoadFigures f = load_.read();
                 const std::uint64_t images = images_processed_.load();
                 // The test avoids dividing by zero before the first image. 450 ms over 3 images
                 // gives 150.0; the counters are read one by one, so under load the average is
                 // approximate.
                 const double average = images ? double(processing_ms_total_.load()) / double(images) : 0.0;
                 send_json(res, 200,
                           json{{"processing_engine", {{"type", "CPU"}, {"name", "OpenCV DNN"}}},
                                {"cpu",
                                 {{"cores", f.cores},
                                  {"threads", f.threads},
                                  {"usage", f.cpu_usage_percent},
                                  {"memory_usage_percent", f.memory_usage_percent}}},
                                {"performance_metrics",
                                 {{"optimal_batch_size", 1},
                                  {"images_processed", images},
                                  {"faces_detected", faces_detected_.load()},
                                  {"average_processing_ms", average}}}});
             }));

    http.Get(R"(/events/([^/]+)/progress)", guarded([this](const httplib::Request& req, httplib::Response& res) {
                 const std::string event_id = req.matches[1];
                 // The route accepts any text without a slash, so the id is checked before it is
                 // looked up or quoted back.
                 if (!valid_id(event_id)) {
                     send_error(res, 400, "invalid event id");
                     return;
                 }
                 const EventCounts c = progress_.get(event_id);
                 send_json(res, 200,
                           json{{"event_id", event_id},
                                {"status", c.status()},
                                {"total", c.total},
                                {"processed", c.processed},
                                {"failed", c.failed},
                                {"faces_detected", c.faces}});
             }));
}

void Server::process_image(const httplib::Request& req, httplib::Response& res) {
    if (!require_ready(res)) return;
    const auto started = Clock::now();
    // From the start: a removal of the photo while it is analysed wins over its vectors.
    VectorStore::Ticket ticket = store_->ticket();
    // The content type alone chooses the form or the JSON reading; a body that is neither fails as
    // JSON with a 400.
    auto request = req.is_multipart_form_data() ? form_image_request(req) : json_image_request(req.body);
    if (!request) {
        send_error(res, 400, request.error().text());
        return;
    }
    const ImageRequest& r = *request;
    if (r.image_bytes.empty()) {
        send_error(res, 400, "the image is empty");
        return;
    }

    const auto image = decode_image(r.image_bytes);
    if (!image) {
        send_error(res, 400, image.error().text());
        return;
    }

    // The request readers guarantee that the other two ids are valid whenever this one is present.
    const bool store = !r.photo_id.empty();
    // Begun only once the image is decoded, so a bad request does not show up in the event's
    // counts. Each return from here on has to be preceded by a finish, or the photo would stay
    // unfinished in them.
    if (store) progress_.begin(r.event_id);
    const auto analysed = engine_->analyse(*image);
    if (!analysed) {
        if (store) progress_.finish(r.event_id, false, 0);
        send_error(res, 500, "face detection failed: " + analysed.error().text());
        return;
    }
    const std::vector<FaceResult>& faces = *analysed;
    if (store) {
        // Kept in the order of faces, so that a vector's position agrees with the number in the
        // face id. An image without faces is still passed on, with an empty list.
        std::vector<std::vector<float>> vectors;
        for (const FaceResult& f : faces) vectors.push_back(f.embedding);
        if (const Status put = store_->put_photo(r.studio_id, r.event_id, r.photo_id, vectors, &ticket); !put) {
            progress_.finish(r.event_id, false, 0);
            send_error(res, 500, "cannot store the face vectors: " + put.error().text());
            return;
        }
        // Reported as done only now, because a photo whose vectors could not be stored counts as
        // failed.
        progress_.finish(r.event_id, true, faces.size());
    }

    // Whole milliseconds, rounded down, covering parsing, decoding, the wait for a decode slot,
    // analysis and storing.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    // Only successful requests reach these counters, whether or not anything was stored.
    images_processed_.fetch_add(1);
    faces_detected_.fetch_add(faces.size());
    processing_ms_total_.fetch_add(std::uint64_t(ms));

    json list = json::array();
    for (std::size_t i = 0; i < faces.size(); ++i) {
        // Photo "p1" gives "p1_0", "p1_1" and so on; without a photo it is "face_0". The engine
        // sorts by confidence, so number 0 is the surest face.
        const std::string face_id = store ? r.photo_id + "_" + std::to_string(i) : "face_" + std::to_string(i);
        list.push_back(face_json(faces[i], face_id));
    }
    json answer{{"success", true}, {"faces_detected", faces.size()}, {"faces", std::move(list)}};
    // Taken from the decoded image, not the header, because the boxes refer to it. OpenCV applies
    // the EXIF orientation when decoding, so the sides may be swapped against the header.
    answer["image_width"] = image->cols;
    answer["image_height"] = image->rows;
    answer["processing_time_ms"] = ms;
    if (store) {
        answer["studio_id"] = r.studio_id;
        answer["event_id"] = r.event_id;
        answer["photo_id"] = r.photo_id;
    }
    send_json(res, 200, answer);
}

// Checks the declared size first, then decodes, then checks the result. An image refused for its
// size never waits for a decode slot.
Result<cv::Mat> Server::decode_image(const std::string& bytes) {
    const auto size = image_size(bytes);
    if (!size || size->width < 1 || size->height < 1) return undecodable();
    // Each side is below 2^32, so the product fits 64 bits. 10000 x 10000 is exactly the limit and
    // passes; 12000 x 9000 is 108 million and does not.
    if (size->pixels() > kMaxImagePixels) {
        return AppError::validation("the image has " + std::to_string(size->width) + " x " +
                                    std::to_string(size->height) + " pixels; the limit is 100 megapixels");
    }
    cv::Mat image;
    {
        // Released on every way out, a bad_alloc of a huge decode included.
        struct Slot {
            std::counting_semaphore<>& slots;
            // Blocks until another decode ends, which limits how many large pictures are in memory
            // in their decoding at one time. The enclosing scope ends before the image is
            // analysed, so no slot is held during inference.
            explicit Slot(std::counting_semaphore<>& s) : slots(s) { slots.acquire(); }
            ~Slot() { slots.release(); }
        } slot(decode_slots_);
        try {
            // Wraps the request's bytes without copying them; the constructor wants a mutable
            // pointer, but imdecode only reads. The body limit keeps the size well within int.
            cv::Mat raw(1, int(bytes.size()), CV_8U, const_cast<char*>(bytes.data()));
            image = cv::imdecode(raw, cv::IMREAD_COLOR);
        } catch (const cv::Exception&) {
            // Leaves an empty image, which is also what imdecode returns for data it cannot read,
            // so one test below covers both.
            image.release();
        }
    }
    if (image.empty() || image.cols < 1 || image.rows < 1) return undecodable();
    return image;
}

void Server::delete_event(const httplib::Request& req, httplib::Response& res) {
    if (!require_ready(res)) return;
    // The route's pattern also matches an empty rest, so a missing id gets the 400 below rather
    // than a 404.
    const std::string event_id = req.matches[1];
    // An empty id must never widen into "every event".
    if (event_id.empty()) {
        send_error(res, 400, "event_id is required");
        return;
    }
    if (!valid_id(event_id)) {
        send_error(res, 400, "event_id is not a valid id");
        return;
    }
    const auto removed = store_->delete_event(event_id);
    if (!removed) return send_error(res, 500, "cannot remove the face vectors: " + removed.error().text());
    // Dropped only after the vectors are gone, so a failed removal keeps the event's counts.
    progress_.forget(event_id);
    send_json(res, 200, json{{"success", true}, {"event_id", event_id}, {"deleted", *removed}});
}

void Server::delete_photos(const httplib::Request& req, httplib::Response& res) {
    if (!require_ready(res)) return;
    auto parsed = json_object_body(req.body);
    if (!parsed) return send_error(res, 400, parsed.error());
    json& body = *parsed;
    if (!body.contains("photo_ids") || !body["photo_ids"].is_array()) {
        send_error(res, 400, "the body must be a JSON object with a list \"photo_ids\"");
        return;
    }
    std::vector<std::string> ids;
    for (const json& id : body["photo_ids"]) {
        // The whole list is checked before anything is removed, so one bad id leaves every photo
        // untouched.
        if (!id.is_string() || !valid_id(id.get<std::string>())) {
            send_error(res, 400, "every photo id must be a non-empty id text");
            return;
        }
        ids.push_back(id.get<std::string>());
    }
    const auto removed = store_->delete_photos(ids);
    if (!removed) return send_error(res, 500, "cannot remove the face vectors: " + removed.error().text());
    // photo_ids is the number of ids sent, repeats included; deleted is what the store reports as
    // removed.
    send_json(res, 200, json{{"success", true}, {"photo_ids", ids.size()}, {"deleted", *removed}});
}

// Validates the query vector and its options, brings the vector to unit length and returns the
// store's hits in the order it gives them.
void Server::search(const httplib::Request& req, httplib::Response& res) {
    if (!require_ready(res)) return;
    auto parsed = json_object_body(req.body);
    if (!parsed) return send_error(res, 400, parsed.error());
    json& body = *parsed;
    if (!body.contains("embedding") || !body["embedding"].is_array() ||
        body["embedding"].size() != std::size_t(kEmbeddingSize)) {
        send_error(res, 400, "the body must hold \"embedding\", a list of 512 numbers");
        return;
    }
    std::vector<float> query;
    for (const json& v : body["embedding"]) {
        if (!v.is_number()) {
            send_error(res, 400, "the embedding must hold numbers only");
            return;
        }
        query.push_back(v.get<float>());
        // JSON has no infinity, but a number too large for a float can become one in the
        // conversion, and it would spoil every similarity.
        if (!std::isfinite(query.back())) {
            send_error(res, 400, "the embedding must hold finite numbers only");
            return;
        }
    }
    // Holds the squared length, summed in double: squares of large floats would overflow a float,
    // and squares of tiny ones would vanish and look like an all-zero vector.
    double norm = 0;
    for (float v : query) norm += double(v) * v;
    if (norm <= 0) {
        send_error(res, 400, "the embedding must not be all zero");
        return;
    }
    // Scales to length one, as the engine's own embeddings are. A vector of 3 and 4 has the sum 25
    // and becomes 0.6 and 0.8.
    for (float& v : query) v = float(v / std::sqrt(norm));
    std::size_t limit = 10;
    if (body.contains("limit")) {
        // The type test comes first and already turns away -1, 2.5 and "10", so the conversions
        // after it see whole numbers from 0 up.
        if (!body["limit"].is_number_unsigned() || body["limit"].get<std::size_t>() < 1 ||
            body["limit"].get<std::size_t>() > kMaxSearchLimit) {
            send_error(res, 400, "limit must be a whole number from 1 to 1000");
            return;
        }
        limit = body["limit"].get<std::size_t>();
    }
    // Stays empty when the request names no event. An empty text sent by the client is refused
    // below, so it cannot pass for a request without one.
    std::string event_id;
    if (body.contains("event_id")) {
        if (!body["event_id"].is_string() || !valid_id(body["event_id"].get<std::string>())) {
            send_error(res, 400, "event_id must be an id");
            return;
        }
        event_id = body["event_id"].get<std::string>();
    }
    json hits = json::array();
    for (const SearchHit& h : store_->search(query, limit, event_id)) {
        hits.push_back(json{{"studio_id", h.owner.studio_id},
                            {"event_id", h.owner.event_id},
                            {"photo_id", h.owner.photo_id},
                            {"face_index", h.owner.face_index},
                            {"similarity", h.similarity}});
    }
    send_json(res, 200, json{{"results", hits}});
}

} // namespace veldana::sidecar
