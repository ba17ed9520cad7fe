/*
 * Sends HTTP requests through libcurl and returns a Response, or an error whose URL is redacted.
 * Client::perform takes an easy handle and its multi handle from the pool, translates the Request
 * into curl options, then drives the transfer in a loop that also watches the cancellation token
 * and the pace. The curl callbacks and that loop share one Transfer on perform's stack, which
 * holds the response, the byte counts and any body failure. The handle is reset before it returns
 * to the pool, because its options point into that stack. The body factories and request builders
 * prepare what perform consumes.
 */
#include "http/client.hpp"

#include "http/transfer_pace.hpp"
#include "rt/mutex.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace veldana::http {

namespace {

// Header names are compared this way because HTTP ignores their case. The casts matter:
// std::tolower is undefined for a negative char other than EOF.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The end also loses CR and LF, because curl hands over header lines with their line ending: "
    // text/html\r\n" becomes "text/html".
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Error texts end up in logs: keep credentials and query strings (signatures,
// tokens) out of them.
std::string redact_url(std::string_view url) {
    std::string out(url);
    // The query is cut first, so an '@' or '/' inside it cannot mislead the search for credentials
    // below. A cut query leaves "?…" as a trace, while a fragment vanishes without one.
    if (auto q = out.find_first_of("?#"); q != std::string::npos) out = out.substr(0, q) + (out[q] == '?' ? "?…" : "");
    auto scheme = out.find("://");
    auto from = scheme == std::string::npos ? 0 : scheme + 3;
    auto end = out.find('/', from);
    auto at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= from) out.erase(from, at + 1 - from);
    return out;
}

// Bytes in memory, kept alive by `owner` (a string of its own, a buffer shared
// with others).
class MemorySource final : public BodySource {
public:
    // `data` must point into memory that `owner` keeps alive; the bytes are not copied here.
    MemorySource(std::shared_ptr<const void> owner, const char* data, std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}
    std::optional<std::uint64_t> size() const override { return size_; }
    Result<std::size_t> read(char* buf, std::size_t len) override {
        // At the end of the data n is 0, and a read of 0 bytes is how on_read tells curl that the
        // body is complete.
        std::size_t n = std::min(len, size_ - pos_);
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return n;
    }
    Status rewind() override {
        pos_ = 0;
        return ok_status();
    }

private:
    std::shared_ptr<const void> owner_;
    const char* data_;
    std::size_t size_, pos_ = 0;
};

// A range of an open file as a request body. It owns the descriptor and closes it in the
// destructor, so copying is disabled: a second owner would close the same number twice.
class FileSource final : public BodySource {
public:
    FileSource(int fd, std::string path, std::uint64_t offset, std::uint64_t length)
        : fd_(fd), path_(std::move(path)), offset_(offset), length_(length) {}
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::optional<std::uint64_t> size() const override { return length_; }
    Result<std::size_t> read(char* buf, std::size_t len) override {
        // Never reads past the announced range, even if the file has grown. With length_ 10, pos_
        // 8 and a 16-byte buffer it asks for 2 bytes.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, length_ - pos_));
        // The regular end of the body has to be answered before pread, because a 0 from pread
        // below means the file ended early.
        if (want == 0) return std::size_t{0};
        ssize_t n;
        do {
            // pread takes an absolute position and leaves the descriptor's own offset alone, so
            // rewind() only has to reset pos_. A call interrupted by a signal is repeated.
            n = ::pread(fd_, buf, want, static_cast<off_t>(offset_ + pos_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return AppError::io_errno(errno, "read " + path_);
        // A file that shrank under us would otherwise send fewer bytes than announced.
        if (n == 0)
            return AppError::io(LowerError{"file ended early: " + path_, "UnexpectedEof(" + debug_quote(path_) + ")"});
        pos_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
    Status rewind() override {
        pos_ = 0;
        return ok_status();
    }

private:
    int fd_;
    std::string path_;
    std::uint64_t offset_, length_, pos_ = 0;
};

// curl's global setup has to come before its handles are made. The Client constructor calls this,
// while the pool creates handles only in take(); call_once lets several clients be constructed at
// the same time.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Everything a transfer's callbacks touch.
struct Transfer {
    // The pointers are borrowed: the token, source, sink and progress callback belong to perform's
    // caller and must last until the transfer ends.
    const rt::CancellationToken* token = nullptr;
    BodySource* source = nullptr;
    // Text of a failure in the body source or the sink. curl reports these only as a general code,
    // so perform prefers this text and reports ErrorKind::Body when it is set.
    std::string body_error;
    Response response;
    const BodySink* sink = nullptr;
    CURL* easy = nullptr;
    const TransferProgress* progress = nullptr;
    bool sample_due = false;              // the pace wants the bytes counted at the next call
    std::uint64_t sent = 0, received = 0; // taken by the peer and received, as last counted
    // The connection's socket: kUnknown until the transfer's first wait, -1
    // when curl names none (its bytes written then count as taken).
    static constexpr int kUnknown = -2;
    int socket = kUnknown;
};

// Request bytes still in the socket's send queue (unsent or not yet acknowledged):
// what curl has written is not what the peer has taken, and kernel buffers can
// hold a whole photo.
// Where the system cannot tell, what curl wrote counts as taken.
std::uint64_t unacknowledged(int sock) {
#if defined(SIOCOUTQ)
    int queued = 0;
    // With no socket, or when the query fails, the answer is 0, which makes on_progress count
    // everything curl wrote as taken.
    if (sock < 0 || ::ioctl(sock, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::uint64_t>(queued);
#else
    (void)sock;
    return 0;
#endif
}

// The transfer's socket: its multi handle runs this one transfer, so the socket
// curl waits on is its connection (curl tells the socket in use only after the
// transfer). -1 when there is none, or none select() can name.
int transfer_socket(CURLM* multi) {
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    int max_fd = -1;
    // curl leaves max_fd at -1 when it has no socket to offer, so that value can be returned as it
    // is.
    if (curl_multi_fdset(multi, &r, &w, &e, &max_fd) != CURLM_OK) return -1;
    return max_fd;
}

// curl's callback for response bytes. They go to the request's sink if it has one, and otherwise
// gather in response.body. A return value other than the number of bytes offered makes curl abort
// the transfer.
size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->sink && *t->sink) {
        // perform stores the status only after the transfer, so it is fetched here to let the sink
        // tell an error answer from the wanted content.
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
        if (auto st = (*t->sink)(t->response, std::string_view(data, size * n)); !st) {
            t->body_error = st.error().display();
            return 0;
        }
        // The sink has consumed the bytes, so response.body stays empty for such a request.
        return size * n;
    }
    t->response.body.append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a redirect or "100 Continue"); keep only the last.
        t->response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto r = t->source->read(buf, size * n);
    if (!r) {
        // The source's own message is saved first, because curl only learns that the callback
        // aborted.
        t->body_error = r.error().display();
        return CURL_READFUNC_ABORT;
    }
    return *r;
}

// curl calls this when it has to send the body again, for example after a redirect. A source can
// only return to its start, so any other position is refused.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    auto s = t->source->rewind();
    if (!s) {
        t->body_error = s.error().display();
        return CURL_SEEKFUNC_FAIL;
    }
    return CURL_SEEKFUNC_OK;
}

// curl calls this regularly during a transfer, and a non-zero result aborts it. Besides checking
// for cancellation it updates the byte counts, which the pace check in perform and the request's
// progress callback both use.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->token->is_cancelled()) return 1;
    // With a progress callback the bytes are counted at every call; without one, only after the
    // loop in perform has asked for a sample, which saves needless socket queries.
    if ((t->progress && *t->progress) || t->sample_due) {
        t->sample_due = false;
        const auto up = static_cast<std::uint64_t>(std::max<curl_off_t>(0, ulnow));
        const auto down = static_cast<std::uint64_t>(std::max<curl_off_t>(0, dlnow));
        // Before the socket is known all written bytes count as still queued, so nothing is
        // claimed as taken too early. The kernel is asked only when curl has written more than was
        // already counted.
        const std::uint64_t queued = t->socket == Transfer::kUnknown ? up
                                     : up > t->sent                  ? unacknowledged(t->socket)
                                                                     : 0;
        // With 300000 bytes written and 100000 still queued, 200000 count as taken. The comparison
        // keeps the unsigned subtraction from wrapping.
        const std::uint64_t taken = up > queued ? up - queued : 0;
        if (taken > t->sent || down > t->received) {
            // The counts never go down, even when curl starts counting afresh for a redirected
            // request, so the progress callback never sees a step back.
            t->sent = std::max(t->sent, taken);
            t->received = std::max(t->received, down);
            if (t->progress && *t->progress) (*t->progress)(t->sent, t->received);
        }
    }
    return 0;
}

// Groups curl's codes by the stage that failed. A failing sink ends as a write error and falls to
// Transfer here, and a failing source may look like Cancelled; perform corrects both to Body
// through body_error.
ErrorKind kind_of(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER: return ErrorKind::Connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY: return ErrorKind::Builder;
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Cancelled;
    case CURLE_READ_ERROR:
    case CURLE_SEND_FAIL_REWIND: return ErrorKind::Body;
    default: return ErrorKind::Transfer;
    }
}

// Frees what a request set up on the easy handle, whichever way the send ends.
struct Setup {
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    ~Setup() {
        curl_slist_free_all(headers);
        curl_mime_free(mime);
    }
};

} // namespace

// The views cover whole string literals and so end in a NUL, which perform needs when it passes
// data() to curl as a C string.
std::string_view method_name(Method m) {
    switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    }
    return "GET";
}

std::string_view error_kind_name(ErrorKind k) {
    switch (k) {
    case ErrorKind::Builder: return "Builder";
    case ErrorKind::Connect: return "Connect";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::Body: return "Body";
    case ErrorKind::Transfer: return "Transfer";
    case ErrorKind::Cancelled: return "Cancelled";
    }
    return "Transfer";
}

std::shared_ptr<BodySource> body_from_memory(std::string bytes) {
    // The string moves into shared storage before its address is taken. Moving the shared_ptr
    // afterwards leaves the string in place, whereas moving a short string itself could relocate
    // its bytes.
    auto held = std::make_shared<const std::string>(std::move(bytes));
    const char* data = held->data();
    const std::size_t size = held->size();
    return std::make_shared<MemorySource>(std::move(held), data, size);
}

std::shared_ptr<BodySource> body_from_buffer(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                             std::uint64_t offset, std::uint64_t length) {
    // Written as a subtraction so that a huge length cannot overflow the sum. For a 10-byte
    // buffer, offset 4 allows a length of at most 6.
    assert(offset <= bytes->size() && length <= bytes->size() - offset && "slice beyond the buffer");
    // The address is taken before `bytes` is moved from in the next statement.
    const char* data = reinterpret_cast<const char*>(bytes->data()) + offset;
    return std::make_shared<MemorySource>(std::move(bytes), data, static_cast<std::size_t>(length));
}

Result<std::shared_ptr<BodySource>> body_from_file(const std::filesystem::path& path, std::uint64_t offset,
                                                   std::optional<std::uint64_t> length) {
    // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return AppError::io_errno(errno, "open " + path.string());
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
        // close() may overwrite errno, so the cause is saved before it.
        int err = errno;
        ::close(fd);
        return AppError::io_errno(err, "seek " + path.string());
    }
    auto file_size = static_cast<std::uint64_t>(end);
    // Checking the offset first keeps file_size - offset from wrapping. An offset equal to the
    // file size is accepted and gives an empty body.
    if (offset > file_size || (length && *length > file_size - offset)) {
        ::close(fd);
        return AppError::io(
            LowerError{"range beyond the end of " + path.string(), "InvalidInput(" + debug_quote(path.string()) + ")"});
    }
    // Without a length the body runs to the present end of the file: offset 4 in a 10-byte file
    // gives 6 bytes.
    std::uint64_t len = length ? *length : file_size - offset;
    // From here the FileSource owns the descriptor; the failure paths above close it themselves.
    return std::shared_ptr<BodySource>(std::make_shared<FileSource>(fd, path.string(), offset, len));
}

Form& Form::text(std::string name, std::string value) {
    parts.push_back({std::move(name), std::move(value), std::nullopt, std::nullopt});
    return *this;
}

Form& Form::file(std::string name, std::string bytes, std::string filename, std::string content_type) {
    FormPart p{std::move(name), std::move(bytes), std::move(filename), std::nullopt};
    // An empty type leaves the field unset, so perform sets none and curl chooses the part's type.
    if (!content_type.empty()) p.content_type = std::move(content_type);
    parts.push_back(std::move(p));
    return *this;
}

Request& Request::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// The content type is appended to the headers and does not replace an earlier one, so calling this
// twice leaves two Content-Type entries.
Request& Request::bytes(std::string data, std::string_view content_type) {
    body = std::move(data);
    if (!content_type.empty()) header("Content-Type", std::string(content_type));
    return *this;
}

Request& Request::json(const nlohmann::json& value) { return bytes(value.dump(), "application/json"); }
Request& Request::json(const nlohmann::ordered_json& value) { return bytes(value.dump(), "application/json"); }

// No Content-Type is added here, because curl writes the multipart one itself with the boundary it
// generates.
Request& Request::form(Form f) {
    body = std::move(f);
    return *this;
}

// The request shares ownership of the source, and perform borrows a plain pointer from it. A null
// source is refused there as a Builder error.
Request& Request::stream(std::shared_ptr<BodySource> source) {
    body = std::move(source);
    return *this;
}

// Takes the place of the client's overall timeout for this request; the connect and stall timeouts
// still apply.
Request& Request::with_timeout(std::chrono::milliseconds t) {
    timeout = t;
    return *this;
}

Request& Request::into(BodySink body_sink) {
    sink = std::move(body_sink);
    return *this;
}

// Returns the first match, ignoring case. The view points into this Response, so it must not
// outlive it or a change to its headers.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

Result<nlohmann::json> Response::json() const {
    // The parser reports bad input, an empty body included, by throwing; the exception is turned
    // into a Serialization error here.
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return AppError::serialization(LowerError{e.what(), "Error(" + debug_quote(e.what()) + ")"});
    }
}

std::string TransportError::display() const {
    std::string_view what;
    switch (kind) {
    case ErrorKind::Builder: what = "invalid request"; break;
    case ErrorKind::Connect: what = "connection failed"; break;
    case ErrorKind::Timeout: what = "request timed out"; break;
    case ErrorKind::Body: what = "request body failed"; break;
    case ErrorKind::Transfer: what = "transfer failed"; break;
    case ErrorKind::Cancelled: what = "request cancelled"; break;
    }
    std::string out(what);
    out += " (" + method + " " + redact_url(url) + ")";
    if (!message.empty()) out += ": " + message;
    return out;
}

std::string TransportError::debug() const {
    return "HttpError { kind: " + std::string(error_kind_name(kind)) + ", method: " + debug_quote(method) +
           ", url: " + debug_quote(redact_url(url)) + ", code: " + std::to_string(curl_code) +
           ", message: " + debug_quote(message) + " }";
}

AppError TransportError::to_app_error() const {
    // Cancellation becomes its own variant without payload, so callers can tell it from an HTTP
    // failure; the method and URL are dropped.
    if (kind == ErrorKind::Cancelled) return AppError::cancelled();
    return AppError::http(LowerError{display(), debug()});
}

// Idle transfer handles. Each easy handle runs inside its own multi handle, which
// keeps the connections alive for the next request and can be woken from another
// thread when a token is cancelled.
struct Client::Pool {
    struct Handle {
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
    };
    // Limits the idle handles, not the transfers under way: take() makes a new handle whenever
    // none is idle. With 16 already idle, the next one returned is destroyed.
    static constexpr std::size_t kMaxIdle = 16;

    rt::Mutex mutex;
    std::vector<Handle> idle VELDANA_GUARDED_BY(mutex);

    ~Pool() {
        for (auto& h : idle) destroy(h);
    }
    // Expects an easy handle that is no longer part of its multi handle, which perform ensures by
    // removing it after each transfer. Either pointer may be null, so a half-created pair can be
    // passed too.
    static void destroy(Handle& h) {
        curl_easy_cleanup(h.easy);
        curl_multi_cleanup(h.multi);
    }
    Handle take() {
        {
            rt::MutexLock lock(mutex);
            if (!idle.empty()) {
                // The handle returned last goes out first, as its connections are the most likely
                // to be still open.
                Handle h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        // Created outside the lock, so other threads need not wait for curl. Either pointer can be
        // null on failure, which perform checks.
        return Handle{curl_multi_init(), curl_easy_init()};
    }
    void give_back(Handle h) {
        {
            rt::MutexLock lock(mutex);
            if (idle.size() < kMaxIdle) {
                idle.push_back(h);
                return;
            }
        }
        // Also outside the lock, because closing connections can take time.
        destroy(h);
    }
};

Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_shared<Pool>()) { global_init(); }

Result<Response> Client::send(const Request& request, const rt::CancellationToken& token) const {
    auto out = perform(request, token);
    if (!out) return out.error().to_app_error();
    return std::move(out).value();
}

// Runs one transfer on the calling thread and blocks until it finishes, fails, is cancelled or
// proves too slow. An HTTP error status is not a failure here: a 404 comes back as a Response with
// that status.
Expected<Response, TransportError> Client::perform(const Request& request, const rt::CancellationToken& token) const {
    TransportError err;
    err.method = std::string(method_name(request.method));
    err.url = request.url;
    // Completes the shared `err`, which already names the method and URL, and returns a copy that
    // converts to a failed Expected.
    auto fail = [&](ErrorKind kind, std::string message, int code = 0) {
        err.kind = kind;
        err.message = std::move(message);
        err.curl_code = code;
        return err;
    };
    // Cancelled before the start: leaves without touching the body source or the pool.
    if (token.is_cancelled()) return fail(ErrorKind::Cancelled, "");

    Transfer t;
    t.token = &token;
    if (auto* src = std::get_if<std::shared_ptr<BodySource>>(&request.body)) {
        if (!*src) return fail(ErrorKind::Builder, "empty body source");
        t.source = src->get();
        // Every send starts the body from its first byte, so a retry resends it whole.
        if (auto s = t.source->rewind(); !s) return fail(ErrorKind::Body, s.error().display());
    }

    auto handle = pool_->take();
    if (!handle.multi || !handle.easy) {
        if (handle.multi || handle.easy) Pool::destroy(handle);
        return fail(ErrorKind::Builder, "could not create a transfer handle");
    }
    // The lambda's locals (header list, form, error buffer) are gone before the
    // handle is reset and handed to another request.
    auto out = [&]() -> Expected<Response, TransportError> {
        CURL* h = handle.easy;
        curl_easy_reset(h);
        char errbuf[CURL_ERROR_SIZE] = {0};
        Setup setup;

        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        const char* protocols = options_.https_only ? "https" : "http,https";
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
        // Redirect targets are held to the same list, so an https_only client does not follow a
        // redirect to plain http.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
        t.sink = &request.sink;
        t.easy = h;
        t.progress = &request.progress;
        t.sent = t.received = 0;
        t.sample_due = false;
        t.socket = Transfer::kUnknown;
        if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
        if (options_.follow_redirects) {
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        }
        // At least 1 ms, because curl reads 0 as a wish for its default connect timeout.
        if (options_.connect_timeout)
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(std::max<std::int64_t>(1, options_.connect_timeout->count())));
        // Not curl's low-speed limit: it counts the bytes handed to the kernel, whose
        // send buffer takes megabytes at once and then drains for minutes on a slow line.
        std::optional<TransferPace> pace;
        if (options_.stall_timeout)
            pace.emplace(*options_.stall_timeout, options_.min_rate, std::chrono::steady_clock::now());
        // The request's own timeout wins over the client's. Here too 0 is raised to 1 ms, since
        // curl takes 0 to mean no limit at all.
        if (auto total = request.timeout ? request.timeout : options_.timeout)
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, total->count())));

        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        // curl leaves the progress callback off by default; without this line on_progress would
        // not run, and neither byte counts nor its cancellation check would work.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

        // Method and body. Any body goes through curl's POST machinery, with the
        // method named explicitly when it is not POST.
        const bool has_body = !std::holds_alternative<std::monostate>(request.body);
        const bool wants_body =
            request.method == Method::Post || request.method == Method::Put || request.method == Method::Patch;
        // Tells curl that no body follows the headers; it would otherwise wait for the length a
        // HEAD answer announces.
        if (request.method == Method::Head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        if (has_body || wants_body) {
            if (auto* s = std::get_if<std::string>(&request.body)) {
                // The explicit size lets the body contain NUL bytes. curl keeps only the pointer
                // to the data, so the request must stay unchanged until the transfer ends.
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->size()));
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, s->data());
            } else if (auto* f = std::get_if<Form>(&request.body)) {
                setup.mime = curl_mime_init(h);
                for (const auto& p : f->parts) {
                    curl_mimepart* part = curl_mime_addpart(setup.mime);
                    curl_mime_name(part, p.name.c_str());
                    // curl copies the part's data here, so a form's bytes are in memory twice
                    // during the send.
                    curl_mime_data(part, p.data.data(), p.data.size());
                    if (p.filename) curl_mime_filename(part, p.filename->c_str());
                    if (p.content_type) curl_mime_type(part, p.content_type->c_str());
                }
                curl_easy_setopt(h, CURLOPT_MIMEPOST, setup.mime);
            } else if (t.source) {
                auto size = t.source->size();
                curl_easy_setopt(h, CURLOPT_POST, 1L);
                // A size of -1 means unknown, and curl then sends the body in chunks over
                // HTTP/1.1.
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                 size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
                curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
                curl_easy_setopt(h, CURLOPT_READDATA, &t);
                curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
                curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
            } else {
                // A POST, PUT or PATCH without a body still goes through the POST path with length
                // 0. Without the empty field data curl would try to read a body from its read
                // callback.
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
            }
            // Replaces only the method word in the request line; curl still handles the body as a
            // POST.
            if (request.method != Method::Post)
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
        } else if (request.method != Method::Get && request.method != Method::Head) {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
        }

        for (const auto& [name, value] : request.headers) {
            // "Name;" is curl's way to send a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            setup.headers = curl_slist_append(setup.headers, line.c_str());
        }
        // curl would otherwise add a form content type to raw bodies and wait for
        // "100 Continue" on large ones.
        if ((has_body || wants_body) && !std::holds_alternative<Form>(request.body) &&
            !has_header(request.headers, "Content-Type"))
            setup.headers = curl_slist_append(setup.headers, "Content-Type:");
        if (!has_header(request.headers, "Expect")) setup.headers = curl_slist_append(setup.headers, "Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, setup.headers);

        // The request's bytes; once the peer took them all, the transfer waits for the answer.
        std::optional<std::uint64_t> body_size = 0;
        if (auto* s = std::get_if<std::string>(&request.body)) {
            body_size = s->size();
        } else if (std::holds_alternative<Form>(request.body)) {
            body_size.reset();
        } else if (t.source) {
            body_size = t.source->size();
        }
        CURLM* multi = handle.multi;
        CURLcode result = CURLE_OK;
        bool cancelled = false, too_slow = false;
        auto next_look = std::chrono::steady_clock::now();
        // On failure the handle never joined the multi handle, so returning without removing it is
        // right; the code after the lambda still resets it and gives it back.
        if (curl_multi_add_handle(multi, h) != CURLM_OK) {
            return fail(ErrorKind::Builder, "could not start the transfer");
        }
        {
            // Wakes the poll below from the cancelling thread, so cancellation need not wait for
            // the poll to time out. The enclosing block ends the life of `wake` before the multi
            // handle can go to another request.
            auto wake = token.on_cancel([multi] { curl_multi_wakeup(multi); });
            int running = 1;
            while (true) {
                CURLMcode mc = curl_multi_perform(multi, &running);
                if (mc != CURLM_OK) {
                    // Fails like an ordinary transfer: the multi handle's message goes into
                    // errbuf, where the common error path picks it up.
                    result = CURLE_FAILED_INIT;
                    std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
                    break;
                }
                if (running == 0) {
                    int left = 0;
                    // The transfer's own result comes only through this message queue;
                    // curl_multi_perform reports just the state of the multi handle.
                    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
                    break;
                }
                if (token.is_cancelled()) {
                    cancelled = true;
                    break;
                }
                // The pace is judged over minutes: a look every tenth of a second is plenty,
                // and keeps a fast transfer from paying for one at every wake-up.
                const auto now = std::chrono::steady_clock::now();
                const bool look = now >= next_look;
                if (look) next_look = now + std::chrono::milliseconds(100);
                if (t.progress && *t.progress) {
                    // Refreshed on every pass, as a redirect or a new attempt may use another
                    // connection.
                    t.socket = transfer_socket(multi);
                } else if (pace && look) {
                    t.socket = transfer_socket(multi);
                    // on_progress clears the flag when it has counted, so the pace judges these
                    // bytes at a later look.
                    t.sample_due = true;
                }
                if (pace && look) {
                    // True once the peer has the whole request and nothing has come back. A
                    // request without body counts as answering from the start (0 >= 0), while an
                    // unknown size becomes UINT64_MAX and so does not get there.
                    const bool answering = t.received == 0 && t.sent >= body_size.value_or(UINT64_MAX);
                    // Both directions are added up, so an upload and a download are held to the
                    // same minimum.
                    if (pace->too_slow(now, t.sent + t.received, answering)) {
                        too_slow = true;
                        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(pace->window()).count();
                        if (answering)
                            std::snprintf(errbuf, sizeof errbuf, "no answer in the last %lld s",
                                          static_cast<long long>(secs));
                        else
                            std::snprintf(
                                errbuf, sizeof errbuf, "too slow: fewer than %llu bytes moved in the last %lld s",
                                static_cast<unsigned long long>(pace->needed()), static_cast<long long>(secs));
                        break;
                    }
                }
                // Sleeps until there is socket activity, a wakeup or one second has passed. The
                // upper limit keeps the pace checked even on a silent connection.
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            }
        }
        // Ends the transfer however the loop was left, and frees the easy handle to be added again
        // for the next request.
        curl_multi_remove_handle(multi, h);

        // The token may be noticed by the loop or by on_progress, which curl reports as an aborted
        // callback. A failing body source gives the same code, so the token is asked again before
        // this is called a cancellation.
        if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && token.is_cancelled())) {
            return fail(ErrorKind::Cancelled, "");
        }
        if (too_slow) return fail(ErrorKind::Timeout, errbuf, CURLE_OPERATION_TIMEDOUT);
        if (result != CURLE_OK) {
            // errbuf holds the more detailed text but may be empty, in which case curl's general
            // text for the code is used.
            std::string message = errbuf[0] ? std::string(trim(errbuf)) : curl_easy_strerror(result);
            ErrorKind kind = kind_of(result);
            if (!t.body_error.empty()) {
                // An aborting read callback also ends as "aborted by callback".
                kind = ErrorKind::Body;
                message = t.body_error;
            }
            return fail(kind, std::move(message), static_cast<int>(result));
        }

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* effective = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
        t.response.status = status;
        // The address after redirects. The pointer belongs to the easy handle, so the text is
        // copied before the reset below.
        t.response.url = effective ? effective : request.url;
        return std::move(t.response);
    }();
    // Clears the options that point at `t`, the request and the finished lambda's locals before
    // another thread can take the handle. Open connections belong to the multi handle and survive
    // for reuse.
    curl_easy_reset(handle.easy);
    pool_->give_back(handle);
    return out;
}

} // namespace veldana::http
