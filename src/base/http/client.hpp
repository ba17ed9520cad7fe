#pragma once

#include "error/result.hpp"
#include "rt/cancellation.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The one HTTP client of the program, on libcurl. A Client is cheap to copy and
// safe to use from many threads at once; copies share a pool of connections.
namespace veldana::http {

// Header lines in the order given or received; names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Method { Get, Head, Post, Put, Patch, Delete };
std::string_view method_name(Method m);

// A request body read piece by piece (a file, a part of one, a buffer). The client
// rewinds it before every send, so one source can be sent again on a retry.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Byte count, when known; an unknown size is sent with chunked encoding.
    virtual std::optional<std::uint64_t> size() const = 0;
    // Fills up to len bytes; returns 0 at the end.
    virtual Result<std::size_t> read(char* buf, std::size_t len) = 0;
    virtual Status rewind() = 0;
};

// Bytes held in memory.
std::shared_ptr<BodySource> body_from_memory(std::string bytes);
// `length` bytes of a shared buffer from `offset`, without a copy: the parts of one photo.
std::shared_ptr<BodySource> body_from_buffer(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                             std::uint64_t offset, std::uint64_t length);
// `length` bytes of a file from `offset` (to its end when no length is given).
// The file is opened here; a missing file is an io error.
Result<std::shared_ptr<BodySource>> body_from_file(const std::filesystem::path& path, std::uint64_t offset = 0,
                                                   std::optional<std::uint64_t> length = std::nullopt);

// A multipart/form-data body.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;     // makes the part a file
    std::optional<std::string> content_type; // curl picks one when absent
};

struct Form {
    std::vector<FormPart> parts;
    Form& text(std::string name, std::string value);
    Form& file(std::string name, std::string bytes, std::string filename, std::string content_type = {});
};

struct Response;

// Takes the response body piece by piece in place of keeping it (large
// downloads); `head` has the final status and headers. A failure aborts the
// transfer as a body error with the sink's message.
using BodySink = std::function<Status(const Response& head, std::string_view chunk)>;

// Bytes moving on a transfer: `sent` counts the request bytes the peer has taken
// (written and no longer waiting in the connection's send queue), `received` the
// answer bytes read. Called on the transfer's thread each time either grows, so
// a slow peer that still takes bytes is told apart from one that takes none.
using TransferProgress = std::function<void(std::uint64_t sent, std::uint64_t received)>;

struct Request {
    Method method = Method::Get;
    std::string url;
    Headers headers;
    std::variant<std::monostate, std::string, Form, std::shared_ptr<BodySource>> body;
    // Replaces the client's total time-out for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // When set, the body goes here and Response::body stays empty.
    BodySink sink;
    TransferProgress progress;

    static Request make(Method method, std::string url) {
        Request r;
        r.method = method;
        r.url = std::move(url);
        return r;
    }
    static Request get(std::string url) { return make(Method::Get, std::move(url)); }
    static Request head(std::string url) { return make(Method::Head, std::move(url)); }
    static Request post(std::string url) { return make(Method::Post, std::move(url)); }
    static Request put(std::string url) { return make(Method::Put, std::move(url)); }
    static Request patch(std::string url) { return make(Method::Patch, std::move(url)); }
    static Request del(std::string url) { return make(Method::Delete, std::move(url)); }

    Request& header(std::string name, std::string value);
    // Raw bytes; sets Content-Type when one is given.
    Request& bytes(std::string data, std::string_view content_type = {});
    // Serialized JSON with "Content-Type: application/json".
    Request& json(const nlohmann::json& value);
    Request& json(const nlohmann::ordered_json& value);
    Request& form(Form form);
    Request& stream(std::shared_ptr<BodySource> source);
    Request& with_timeout(std::chrono::milliseconds t);
    Request& into(BodySink body_sink);
};

struct Response {
    long status = 0;
    Headers headers; // of the final response (after redirects)
    std::string body;
    std::string url; // the effective URL

    bool is_success() const { return status >= 200 && status < 300; }
    // The first header of that name, case-insensitively.
    std::optional<std::string_view> header(std::string_view name) const;
    // The body as JSON; a malformed body is a serialization error.
    Result<nlohmann::json> json() const;
};

// Why a transfer failed, for callers that sort failures (retry, categories).
enum class ErrorKind {
    Builder,  // the request could not be set up (bad URL, bad option)
    Connect,  // name lookup, connection refused or TLS handshake
    Timeout,  // connect or total time-out
    Body,     // reading the request body failed
    Transfer, // the connection broke or the answer was malformed
    Cancelled,
};
std::string_view error_kind_name(ErrorKind k);

struct TransportError {
    ErrorKind kind = ErrorKind::Transfer;
    std::string method;
    std::string url;
    std::string message; // libcurl's detailed text, or the body source's error
    int curl_code = 0;

    // "request timed out (GET http://…): Operation timed out after 200 milliseconds …"
    std::string display() const;
    // HttpError { kind: Timeout, method: "GET", url: "…", code: 28, message: "…" }
    std::string debug() const;
    // Cancelled maps to AppError::cancelled(); everything else to AppError::http.
    AppError to_app_error() const;
};

struct ClientOptions {
    // Time to establish the connection (TCP and TLS); libcurl's 300 s when unset.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Bound on a whole request, from connecting to the last body byte; none when unset.
    std::optional<std::chrono::milliseconds> timeout;
    // A transfer that moves too little over this window fails as a time-out
    // (http/transfer_pace): fewer than `min_rate` bytes a second while it sends or
    // receives, none at all while it waits for the answer. Counted on the bytes the
    // peer has acknowledged, not on those the kernel took. None when unset.
    std::optional<std::chrono::milliseconds> stall_timeout;
    std::uint64_t min_rate = 0;
    bool follow_redirects = true; // at most 10
    std::string user_agent = "veldana/0.1";
    // Only https, for the request and every redirect (the updater).
    bool https_only = false;
    // Certificate authorities to trust in place of the system's (tests that run
    // their own authority).
    std::optional<std::filesystem::path> ca_file;

    ClientOptions& with_timeout(std::chrono::milliseconds t) {
        timeout = t;
        return *this;
    }
    ClientOptions& with_connect_timeout(std::chrono::milliseconds t) {
        connect_timeout = t;
        return *this;
    }
};

class Client {
public:
    explicit Client(ClientOptions options = {});

    // The response whatever its status, or the transport failure. Cancellation of
    // the token aborts the transfer within a few milliseconds.
    Result<Response> send(const Request& request, const rt::CancellationToken& token = {}) const;
    // The same, with the failure kept as a TransportError.
    Expected<Response, TransportError> perform(const Request& request, const rt::CancellationToken& token = {}) const;

    Result<Response> get(std::string url, const rt::CancellationToken& token = {}) const {
        return send(Request::get(std::move(url)), token);
    }

    const ClientOptions& options() const { return options_; }

private:
    struct Pool;
    ClientOptions options_;
    std::shared_ptr<Pool> pool_;
};

} // namespace veldana::http
