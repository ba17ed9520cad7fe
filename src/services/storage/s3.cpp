/*
 * Turns S3 operations into signed HTTP requests and their answers into plain values or an Error.
 * Every operation but the reachability probe fills an UnsignedRequest and passes it to send, which
 * builds the address, signs each attempt anew and repeats transient failures after a randomised
 * wait. Answers with a body worth reading are parsed with libxml2 and checked by the name of their
 * root element before use. A multipart upload runs in a fixed order: create yields the upload id,
 * each part yields an ETag, and complete takes both, or abort drops the upload. The operations are
 * const and work on the settings and address pieces fixed in the constructor.
 */
#include "storage/s3.hpp"

#include "rt/sleep.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

namespace veldana::storage::s3 {

namespace {

using Clock = std::chrono::steady_clock;

// Parsed answers. Network entities and DTDs stay off: the text comes from outside.
class XmlDoc {
public:
    explicit XmlDoc(std::string_view text) {
        // libxml2 wants its set-up done once before several threads parse. call_once makes a
        // second thread wait here until the first has finished.
        static std::once_flag once;
        std::call_once(once, [] { xmlInitParser(); });
        // The length parameter is an int, so the size is capped at 1 GiB before the cast and can't
        // turn negative. Text that is not well-formed leaves doc_ null without an exception;
        // root() then gives null, which named() treats as no match.
        doc_ = xmlReadMemory(text.data(), static_cast<int>(std::min<std::size_t>(text.size(), 1u << 30)), "s3.xml",
                             nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    }
    ~XmlDoc() {
        if (doc_) xmlFreeDoc(doc_);
    }
    // The object owns the libxml2 tree and frees it once; a copy would free it a second time. Node
    // pointers obtained through root() die with the object, so callers copy text out before it
    // goes.
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;
    xmlNode* root() const { return doc_ ? xmlDocGetRootElement(doc_) : nullptr; }

private:
    xmlDocPtr doc_ = nullptr;
};

// Accepts null, so one test at the root covers both an answer that did not parse and one of the
// wrong kind. libxml2 keeps the namespace apart from the name, so the S3 namespace on an element
// does not get in the way.
bool named(const xmlNode* n, const char* name) {
    return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Finds the first match among the direct children only. A nested element of the same name is not
// found, and whitespace between elements is passed over because it is not an element node.
xmlNode* child(const xmlNode* parent, const char* name) {
    if (!parent) return nullptr;
    for (xmlNode* c = parent->children; c; c = c->next) {
        if (named(c, name)) return c;
    }
    return nullptr;
}

// libxml2 hands back a newly allocated string with entities decoded ("a&amp;b" becomes "a&b"),
// which has to be released with xmlFree, hence the copy first.
std::string text_of(const xmlNode* n) {
    xmlChar* t = xmlNodeGetContent(n);
    std::string out = t ? reinterpret_cast<const char*>(t) : "";
    xmlFree(t);
    return out;
}

// Keeps a missing element (nullopt) apart from an empty one (""). Callers that do not care fold
// the two with value_or("").
std::optional<std::string> child_text(const xmlNode* parent, const char* name) {
    const xmlNode* c = child(parent, name);
    if (!c) return std::nullopt;
    return text_of(c);
}

// Works through the input once, so the "&" of an inserted entity is not escaped again: "a&b<c"
// becomes "a&amp;b&lt;c". Bytes of multi-byte UTF-8 characters match none of the cases and pass
// unchanged.
std::string xml_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// For a request that succeeded but whose body is not the expected document. It is made after send
// has returned, so it is not retried.
Error response_error(std::string message) {
    Error e;
    e.category = Category::Response;
    e.message = std::move(message);
    return e;
}

// The HTTP status is kept in every case; code and message are filled only when the body is an S3
// Error document. An empty body or a proxy's HTML page leaves the code empty and gives a message
// such as "HTTP 503", and then retryable has the status alone to go by.
Error service_error(const http::Response& r) {
    Error e;
    e.category = Category::Service;
    e.status = r.status;
    if (!r.body.empty()) {
        XmlDoc doc(r.body);
        if (named(doc.root(), "Error")) {
            e.code = child_text(doc.root(), "Code").value_or("");
            e.message = child_text(doc.root(), "Message").value_or("");
        }
    }
    if (e.message.empty()) e.message = "HTTP " + std::to_string(r.status);
    return e;
}

Error transport_error(const http::TransportError& t) {
    Error e;
    e.message = t.message;
    switch (t.kind) {
    case http::ErrorKind::Builder: e.category = Category::Construct; break;
    case http::ErrorKind::Timeout: e.category = Category::Timeout; break;
    // A cancel sets the flag and leaves the category at its default, so callers must look at
    // cancelled before they read the category.
    case http::ErrorKind::Cancelled: e.cancelled = true; break;
    case http::ErrorKind::Transfer:
        // An answer that arrived but could not be read, as opposed to a lost connection.
        e.category = t.curl_code == 8 || t.curl_code == 61 ? Category::Response : Category::Dispatch;
        break;
    case http::ErrorKind::Connect:
    case http::ErrorKind::Body: e.category = Category::Dispatch; break;
    }
    return e;
}

// Without an answer there is no status or code, so the kind of transport failure decides, and
// Builder and Body failures are final. With an answer, kind is ignored. The codes matter where the
// status alone says nothing: a 400 with code RequestTimeout is tried again, a plain 400 is not.
bool retryable(const Error& e, bool transport, http::ErrorKind kind) {
    if (e.cancelled) return false;
    if (transport) {
        return kind == http::ErrorKind::Timeout || kind == http::ErrorKind::Connect ||
               kind == http::ErrorKind::Transfer;
    }
    if (e.status == 500 || e.status == 502 || e.status == 503 || e.status == 504 || e.status == 429) return true;
    return e.code == "SlowDown" || e.code == "Throttling" || e.code == "ThrottlingException" ||
           e.code == "RequestTimeout" || e.code == "InternalError";
}

// Exponential wait, half fixed and half random, so that clients which failed together do not
// return together. retry counts from 1. With a base of 100 ms and a cap well above it, retry 3
// gives 100 * 4 = 400, a half of 200, and a wait of 200 to 399 ms. The exponent stops at 20, which
// keeps the shift in range however many attempts are allowed.
Clock::duration backoff(const RetryPolicy& p, int retry) {
    const auto full = std::min<std::chrono::milliseconds>(p.max_delay, p.base_delay * (1LL << std::min(retry - 1, 20)));
    std::uint32_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    const auto half = full.count() / 2;
    // A full delay of 0 or 1 ms gives a half of 0, and the modulo would then divide by zero.
    const auto jitter = half > 0 ? static_cast<long long>(r % static_cast<std::uint32_t>(half)) : 0;
    return std::chrono::milliseconds(half + jitter);
}

} // namespace

std::string_view category_name(Category c) {
    switch (c) {
    case Category::Construct: return "failed to construct request";
    case Category::Timeout: return "request has timed out";
    case Category::Dispatch: return "dispatch failure";
    case Category::Response: return "response error";
    case Category::Service: return "service error";
    }
    // Reached only by a value outside the enumerators above; it reads as a dispatch failure.
    return "dispatch failure";
}

// The lambda that builds the HTTP options reads config_, so config_ must stay declared before
// http_ in the class: members are initialised in declaration order, whatever this list says.
Client::Client(ClientConfig config)
    : config_(std::make_shared<const ClientConfig>(std::move(config))), http_([this] {
          http::ClientOptions o;
          o.connect_timeout = config_->connect_timeout;
          o.stall_timeout = config_->read_timeout;
          o.min_rate = config_->min_rate;
          // A redirect would carry a signature made for another address.
          o.follow_redirects = false;
          return o;
      }()) {
    // Splits the endpoint into the pieces send joins again. Scheme http, authority host:9000 and
    // path /s3/ become "http", "host:9000" and "/s3"; with no scheme given, https is taken.
    // Trailing slashes go first because send puts its own "/" before the bucket or key, and a
    // doubled slash would name another path.
    std::string_view ep = config_->endpoint;
    while (!ep.empty() && ep.back() == '/') ep.remove_suffix(1);
    const auto sep = ep.find("://");
    scheme_ = sep == std::string_view::npos ? "https" : std::string(ep.substr(0, sep));
    std::string_view rest = sep == std::string_view::npos ? ep : ep.substr(sep + 3);
    const auto slash = rest.find('/');
    authority_ = std::string(rest.substr(0, slash));
    base_path_ = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
}

// Runs one request to its end and returns either a successful answer or the last error. Address
// and query are worked out once, since they are the same for all attempts; the date and signature
// are not. It blocks the calling thread, waits between attempts included.
Expected<http::Response, Error> Client::send(const UnsignedRequest& request, const rt::CancellationToken& token) const {
    const ClientConfig& cfg = *config_;
    std::string host = authority_;
    std::string path = base_path_;
    // Bucket "photos" with key "a.jpg" becomes the path /photos/a.jpg in path style; otherwise the
    // bucket moves into the host name and the path is /a.jpg. An empty key, as in listings and
    // batch deletes, addresses the bucket itself.
    if (cfg.path_style) {
        path += "/" + sigv4::uri_encode(request.bucket, false);
        if (!request.key.empty()) path += "/" + sigv4::uri_encode(request.key, true);
    } else {
        host = std::string(request.bucket) + "." + authority_;
        path += "/" + sigv4::uri_encode(request.key, true);
    }
    if (path.empty()) path = "/";
    // The URL carries the canonical form of the query, because the server recomputes the signature
    // from what it receives and a different order or escaping would not match.
    const std::string query = sigv4::canonical_query(request.query);
    const std::string url = scheme_ + "://" + host + path + (query.empty() ? "" : "?" + query);

    // The signature covers the time, and S3 refuses a request whose time is too far from its own,
    // so each attempt takes a new date and signs again. max_attempts includes the first one: 3
    // means at most two retries, and 0 still sends once.
    for (int attempt = 1;; ++attempt) {
        sigv4::SigningInput in;
        in.method = std::string(http::method_name(request.method));
        in.canonical_uri = path;
        in.query = request.query;
        in.payload_hash = request.payload_hash;
        in.amz_date = sigv4::amz_date(std::chrono::system_clock::now());
        in.region = cfg.region;
        in.headers = {{"host", host}, {"x-amz-content-sha256", request.payload_hash}, {"x-amz-date", in.amz_date}};
        // Headers an operation adds, such as content-type and content-md5, join the list before
        // signing, so they are signed too. The same list is then sent. Authorization comes after
        // it, as it holds the signature over the rest.
        in.headers.insert(in.headers.end(), request.headers.begin(), request.headers.end());

        http::Request req = http::Request::make(request.method, url);
        req.headers = in.headers;
        req.header("Authorization", sigv4::authorization(in, cfg.credentials));
        // The body is copied or shared, not moved, because a later attempt needs it again. A
        // BodySource therefore has to be able to deliver its bytes from the start more than once.
        if (const auto* s = std::get_if<std::string>(&request.body)) {
            req.body = *s;
        } else if (const auto* src = std::get_if<std::shared_ptr<http::BodySource>>(&request.body)) {
            req.body = *src;
        }
        if (request.progress) req.progress = *request.progress;

        auto result = http_.perform(req, token);
        Error err;
        bool transport = false;
        http::ErrorKind kind = http::ErrorKind::Transfer;
        // Any HTTP answer counts as a result here, error statuses included; the else branch means
        // that no usable answer came. Redirects are not followed, so a 3xx also ends up in
        // service_error.
        if (result) {
            if (result->is_success()) return std::move(result).value();
            err = service_error(*result);
        } else {
            const auto& t = result.error();
            transport = true;
            kind = t.kind;
            err = transport_error(t);
        }
        // The attempt limit is tested before the wait, so the last failure is reported at once and
        // unchanged.
        if (!retryable(err, transport, kind) || attempt >= cfg.retry.max_attempts) return err;
        // A cancel during the wait replaces the earlier failure with a cancelled error, so the
        // caller sees its own cancel and not the fault that led to the retry.
        if (!rt::sleep_for(backoff(cfg.retry, attempt), token)) {
            Error e;
            e.cancelled = true;
            e.message = "cancelled";
            return e;
        }
    }
}

// Sends an unsigned HEAD outside send, with no bucket and no retry. Any HTTP status proves that
// the store answers, even 403 or 404; only a transport failure is an error. It therefore says
// nothing about whether the keys or the bucket are right.
Expected<void, Error> Client::reachable(std::chrono::milliseconds limit, const rt::CancellationToken& token) const {
    http::Request req = http::Request::head(scheme_ + "://" + authority_ + base_path_ + "/");
    req.timeout = limit;
    auto r = http_.perform(req, token);
    if (r) return {};
    return transport_error(r.error());
}

Expected<void, Error> Client::put_object(std::string_view bucket, std::string_view key,
                                         std::shared_ptr<http::BodySource> body, std::string_view content_type,
                                         const rt::CancellationToken& token,
                                         const http::TransferProgress& progress) const {
    UnsignedRequest c;
    // send finishes before this method returns, so the pointer to the caller's callback stays
    // valid for as long as it is used.
    c.progress = &progress;
    c.method = http::Method::Put;
    c.bucket = bucket;
    c.key = key;
    c.headers = {{"content-type", std::string(content_type)}};
    c.body = std::move(body);
    // A file streamed from disk is not read twice to hash it; TLS protects it in transit.
    c.payload_hash = sigv4::kUnsignedPayload;
    auto r = send(c, token);
    if (!r.ok()) return r.error();
    return {};
}

Expected<void, Error> Client::put_object(std::string_view bucket, std::string_view key, std::string body,
                                         std::string_view content_type, const rt::CancellationToken& token,
                                         const http::TransferProgress& progress, bool signed_payload) const {
    UnsignedRequest c;
    c.progress = &progress;
    c.method = http::Method::Put;
    c.bucket = bucket;
    c.key = key;
    c.headers = {{"content-type", std::string(content_type)}};
    // Must come before the next line, which moves the bytes out of body; hashed afterwards, the
    // signature would cover the wrong content.
    c.payload_hash = signed_payload ? sigv4::sha256_hex(body) : std::string(sigv4::kUnsignedPayload);
    c.body = http::body_from_memory(std::move(body));
    auto r = send(c, token);
    if (!r.ok()) return r.error();
    return {};
}

// Holds the whole object in memory before returning it. S3 wants a payload hash even on a request
// without a body, hence the hash of empty input.
Expected<std::string, Error> Client::get_object(std::string_view bucket, std::string_view key,
                                                const rt::CancellationToken& token,
                                                const http::TransferProgress& progress) const {
    UnsignedRequest c;
    c.progress = &progress;
    c.bucket = bucket;
    c.key = key;
    c.payload_hash = sigv4::kEmptyPayloadHash;
    auto r = send(c, token);
    if (!r.ok()) return r.error();
    return std::move(r.value().body);
}

// Has three outcomes: an error, an id, or nullopt when the store accepted the request but named no
// id. The content type is given here because it belongs to the finished object; the parts do not
// carry one.
Expected<std::optional<std::string>, Error> Client::create_multipart_upload(std::string_view bucket,
                                                                            std::string_view key,
                                                                            std::string_view content_type,
                                                                            const rt::CancellationToken& token) const {
    UnsignedRequest c;
    c.method = http::Method::Post;
    c.bucket = bucket;
    c.key = key;
    c.query = {{"uploads", ""}};
    c.headers = {{"content-type", std::string(content_type)}};
    c.payload_hash = sigv4::kEmptyPayloadHash;
    auto r = send(c, token);
    if (!r.ok()) return r.error();
    XmlDoc doc(r.value().body);
    if (!named(doc.root(), "InitiateMultipartUploadResult"))
        return response_error("unexpected CreateMultipartUpload answer");
    auto id = child_text(doc.root(), "UploadId");
    // An empty id can't address an upload, so it is folded into the missing case and callers have
    // one thing to test.
    if (id && id->empty()) id.reset();
    return id;
}

Expected<std::optional<std::string>, Error> Client::upload_part(std::string_view bucket, std::string_view key,
                                                                std::string_view upload_id, std::uint32_t part_number,
                                                                std::string body, const rt::CancellationToken& token,
                                                                const http::TransferProgress& progress) const {
    // A statement of its own, because the order in which call arguments are evaluated is not
    // fixed: inside the call, body could be moved away before it is hashed.
    std::string hash = sigv4::sha256_hex(body);
    return send_part(bucket, key, upload_id, part_number, http::body_from_memory(std::move(body)), std::move(hash),
                     token, progress);
}

// The streamed form sends the unsigned-payload marker in place of a hash, so the source need not
// be read once more before sending.
Expected<std::optional<std::string>, Error> Client::upload_part(std::string_view bucket, std::string_view key,
                                                                std::string_view upload_id, std::uint32_t part_number,
                                                                std::shared_ptr<http::BodySource> body,
                                                                const rt::CancellationToken& token,
                                                                const http::TransferProgress& progress) const {
    return send_part(bucket, key, upload_id, part_number, std::move(body), std::string(sigv4::kUnsignedPayload), token,
                     progress);
}

// Common end of both upload_part forms. The ETag it returns has to be kept with its part number,
// since complete_multipart_upload needs the pair. Sending the same part number again under one
// upload id replaces the earlier part, which is what makes a retry harmless.
Expected<std::optional<std::string>, Error>
Client::send_part(std::string_view bucket, std::string_view key, std::string_view upload_id, std::uint32_t part_number,
                  std::shared_ptr<http::BodySource> body, std::string payload_hash, const rt::CancellationToken& token,
                  const http::TransferProgress& progress) const {
    UnsignedRequest c;
    c.progress = &progress;
    c.method = http::Method::Put;
    c.bucket = bucket;
    c.key = key;
    c.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}};
    c.payload_hash = std::move(payload_hash);
    c.body = std::move(body);
    auto r = send(c, token);
    if (!r.ok()) return r.error();
    auto etag = r.value().header("ETag");
    // A part stored without an ETag is no error at this level: the caller gets nullopt and
    // decides. Otherwise the value is passed on as received, with its quotation marks.
    if (!etag || etag->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(*etag));
}

// Writes the parts in the order given. S3 demands ascending part numbers, so parts that finished
// out of order must be sorted by the caller first.
Expected<void, Error> Client::complete_multipart_upload(std::string_view bucket, std::string_view key,
                                                        std::string_view upload_id,
                                                        const std::vector<CompletedPart>& parts,
                                                        const rt::CancellationToken& token) const {
    std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (const auto& p : parts) {
        // ETags usually include their quotation marks, so "abc" in quotes is written as
        // &quot;abc&quot; and reads back as the same value.
        xml += "<Part><PartNumber>" + std::to_string(p.part_number) + "</PartNumber><ETag>" + xml_escape(p.e_tag) +
               "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    UnsignedRequest c;
    c.method = http::Method::Post;
    c.bucket = bucket;
    c.key = key;
    c.query = {{"uploadId", std::string(upload_id)}};
    c.headers = {{"content-type", "application/xml"}};
    c.payload_hash = sigv4::sha256_hex(xml);
    c.body = std::move(xml);
    auto r = send(c, token);
    if (!r.ok()) return r.error();
    // S3 may answer 200 and still report a failure in the body.
    XmlDoc doc(r.value().body);
    if (named(doc.root(), "Error")) {
        Error e;
        e.category = Category::Service;
        // The status here is that of a successful answer, so a caller must judge by category and
        // code. send has already returned, so even a code that retryable accepts is not tried
        // again here.
        e.status = r.value().status;
        e.code = child_text(doc.root(), "Code").value_or("");
        e.message = child_text(doc.root(), "Message").value_or("");
        return e;
    }
    return {};
}

// An upload the store no longer knows comes back as a service error; a caller for whom that is
// good enough has to recognise it by its code.
Expected<void, Error> Client::abort_multipart_upload(std::string_view bucket, std::string_view key,
                                                     std::string_view upload_id,
                                                     const rt::CancellationToken& token) const {
    UnsignedRequest c;
    c.method = http::Method::Delete;
    c.bucket = bucket;
    c.key = key;
    c.query = {{"uploadId", std::string(upload_id)}};
    c.payload_hash = sigv4::kEmptyPayloadHash;
    auto r = send(c, token);
    if (!r.ok()) return r.error();
    return {};
}

// Fetches one page. To read on, the caller passes next_continuation_token back with the same
// prefix for as long as is_truncated holds.
Expected<ListPage, Error> Client::list_objects_v2(std::string_view bucket, std::string_view prefix,
                                                  const std::optional<std::string>& continuation_token, int max_keys,
                                                  const rt::CancellationToken& token) const {
    UnsignedRequest c;
    c.bucket = bucket;
    c.query = {{"list-type", "2"}, {"max-keys", std::to_string(max_keys)}};
    if (!prefix.empty()) c.query.emplace_back("prefix", std::string(prefix));
    if (continuation_token) c.query.emplace_back("continuation-token", *continuation_token);
    c.payload_hash = sigv4::kEmptyPayloadHash;
    auto r = send(c, token);
    if (!r.ok()) return r.error();
    XmlDoc doc(r.value().body);
    xmlNode* root = doc.root();
    // Also rules out a null root, which the loop below dereferences.
    if (!named(root, "ListBucketResult")) return response_error("unexpected ListObjectsV2 answer");
    ListPage page;
    for (xmlNode* n = root->children; n; n = n->next) {
        if (!named(n, "Contents")) continue;
        // The text is copied into the page, as the nodes are freed with doc on return. An entry
        // without a Key is left out.
        if (const xmlNode* k = child(n, "Key")) page.keys.push_back(text_of(k));
    }
    page.is_truncated = child_text(root, "IsTruncated").value_or("") == "true";
    page.next_continuation_token = child_text(root, "NextContinuationToken");
    // Makes an empty token count as none, so it is not sent back as if it marked a position.
    if (page.next_continuation_token && page.next_continuation_token->empty()) page.next_continuation_token.reset();
    return page;
}

// Pages with two markers, since one key can have several unfinished uploads: the key marker alone
// would not say where among them to resume. Empty markers ask for the first page, and both values
// come from the page before.
Expected<UploadsPage, Error> Client::list_multipart_uploads(std::string_view bucket, std::string_view prefix,
                                                            std::string_view key_marker,
                                                            std::string_view upload_id_marker,
                                                            const rt::CancellationToken& token) const {
    UnsignedRequest c;
    c.bucket = bucket;
    c.query = {{"uploads", ""}};
    if (!prefix.empty()) c.query.emplace_back("prefix", std::string(prefix));
    if (!key_marker.empty()) c.query.emplace_back("key-marker", std::string(key_marker));
    if (!upload_id_marker.empty()) c.query.emplace_back("upload-id-marker", std::string(upload_id_marker));
    c.payload_hash = sigv4::kEmptyPayloadHash;
    auto r = send(c, token);
    if (!r.ok()) return r.error();
    XmlDoc doc(r.value().body);
    xmlNode* root = doc.root();
    if (!named(root, "ListMultipartUploadsResult")) return response_error("unexpected ListMultipartUploads answer");
    UploadsPage page;
    for (xmlNode* n = root->children; n; n = n->next) {
        if (!named(n, "Upload")) continue;
        auto key = child_text(n, "Key");
        auto id = child_text(n, "UploadId");
        // Aborting takes both key and id, so an entry lacking either is of no use and is skipped.
        // The start time is optional and becomes "" when absent.
        if (!key || !id || id->empty()) continue;
        page.uploads.push_back({std::move(*key), std::move(*id), child_text(n, "Initiated").value_or("")});
    }
    page.is_truncated = child_text(root, "IsTruncated").value_or("") == "true";
    page.next_key_marker = child_text(root, "NextKeyMarker").value_or("");
    page.next_upload_id_marker = child_text(root, "NextUploadIdMarker").value_or("");
    return page;
}

// Quiet mode makes the store list only the keys it could not delete, so an empty vector means full
// success. With three keys and one refused, the call still succeeds and returns one entry; callers
// must look at the entries as well as the result. S3 takes at most 1000 keys in a request, and the
// count is not checked here.
Expected<std::vector<DeleteErrorEntry>, Error> Client::delete_objects(std::string_view bucket,
                                                                      const std::vector<std::string>& keys,
                                                                      const rt::CancellationToken& token) const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                      "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>";
    for (const auto& k : keys) xml += "<Object><Key>" + xml_escape(k) + "</Key></Object>";
    xml += "</Delete>";
    UnsignedRequest c;
    c.method = http::Method::Post;
    c.bucket = bucket;
    c.query = {{"delete", ""}};
    // S3 asks for a checksum of the body on this operation. It and the payload hash are both taken
    // from the final XML, before it is moved into the request.
    c.headers = {{"content-type", "application/xml"}, {"content-md5", sigv4::md5_base64(xml)}};
    c.payload_hash = sigv4::sha256_hex(xml);
    c.body = std::move(xml);
    auto r = send(c, token);
    if (!r.ok()) return r.error();
    XmlDoc doc(r.value().body);
    xmlNode* root = doc.root();
    // An empty or foreign body must not pass for "no errors", which would report keys as deleted
    // without the store having said so.
    if (!named(root, "DeleteResult")) return response_error("unexpected DeleteObjects answer");
    std::vector<DeleteErrorEntry> errors;
    for (xmlNode* n = root->children; n; n = n->next) {
        if (!named(n, "Error")) continue;
        // Missing fields stay nullopt and the entry is kept even without a key, so the caller can
        // still count the failure.
        errors.push_back({child_text(n, "Key"), child_text(n, "Code"), child_text(n, "Message")});
    }
    return errors;
}

} // namespace veldana::storage::s3
