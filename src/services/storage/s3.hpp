#pragma once

#include "error/expected.hpp"
#include "http/client.hpp"
#include "rt/cancellation.hpp"
#include "storage/sigv4.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The S3 API operations the program uses, signed with Signature Version 4 and
// sent through http::Client. Copies share one connection pool.
//
// Retry policy: an attempt that fails transiently is tried again, up to 3
// attempts in all. Transient means a time-out, a connection that could not be
// made or broke before the answer was complete, HTTP 500, 502, 503, 504 or 429,
// or the S3 error codes SlowDown, Throttling, ThrottlingException,
// RequestTimeout and InternalError. Anything else (a refused signature, a
// missing key or bucket, a local file error, cancellation) fails at once. The
// wait before retry n (1, 2) is drawn uniformly from [d/2, d) with
// d = min(250 ms × 2^(n-1), 5 s); it ends early on cancellation. Every attempt
// is signed afresh, and a streamed body is rewound for it.
//
// Time-outs follow the line, not the clock: an attempt fails as a time-out only
// when, over the last `read_timeout`, the peer took fewer than `min_rate` bytes a
// second of it (or, waiting for the answer, sent no byte back). Bytes the kernel
// holds do not count until the peer acknowledges them. No fixed total bounds an
// attempt, so a large part over a slow line takes as long as the line needs.
namespace veldana::storage::s3 {

// The one-line failure display of an operation.
enum class Category { Construct, Timeout, Dispatch, Response, Service };
std::string_view category_name(Category c);

struct Error {
    Category category = Category::Dispatch;
    bool cancelled = false; // the caller's token ended the operation
    long status = 0;        // HTTP status of a service error
    std::string code;       // S3 error code, when the service gave one
    std::string message;    // the service's message or the transport's text (for logs only)
    std::string display() const { return std::string(category_name(category)); }
};

struct RetryPolicy {
    int max_attempts = 3;
    std::chrono::milliseconds base_delay{250};
    std::chrono::milliseconds max_delay{5000};
};

struct ClientConfig {
    std::string endpoint; // "https://host[:port]"
    bool path_style = false;
    std::string region = "auto";
    sigv4::Credentials credentials;
    std::chrono::milliseconds connect_timeout{30'000};
    // The window over which a request must move at least `min_rate` bytes a second.
    std::chrono::milliseconds read_timeout{300'000};
    // Well below what a slow uplink gives each of several uploads (a few kB/s),
    // even split over an upload's four parts: only a line that has all but
    // stopped ends a request.
    std::uint64_t min_rate = 256;
    RetryPolicy retry;
};

struct CompletedPart {
    std::uint32_t part_number = 0;
    std::string e_tag;
};

struct ListPage {
    std::vector<std::string> keys; // entries without a key are left out
    bool is_truncated = false;
    std::optional<std::string> next_continuation_token;
};

// One unfinished multipart upload, as ListMultipartUploads names it.
struct OpenUpload {
    std::string key;
    std::string upload_id;
    std::string initiated; // ISO 8601 as the store gives it; empty when it gives none
};

struct UploadsPage {
    std::vector<OpenUpload> uploads;
    bool is_truncated = false;
    std::string next_key_marker;
    std::string next_upload_id_marker;
};

struct DeleteErrorEntry {
    std::optional<std::string> key;
    std::optional<std::string> code;
    std::optional<std::string> message;
};

class Client {
public:
    explicit Client(ClientConfig config);

    // `progress` hears the bytes moving on each attempt's request (http::TransferProgress).
    Expected<void, Error> put_object(std::string_view bucket, std::string_view key,
                                     std::shared_ptr<http::BodySource> body, std::string_view content_type,
                                     const rt::CancellationToken& token,
                                     const http::TransferProgress& progress = {}) const;
    // `signed_payload` false: UNSIGNED-PAYLOAD, as for a streamed body.
    Expected<void, Error> put_object(std::string_view bucket, std::string_view key, std::string body,
                                     std::string_view content_type, const rt::CancellationToken& token,
                                     const http::TransferProgress& progress = {}, bool signed_payload = true) const;
    Expected<std::string, Error> get_object(std::string_view bucket, std::string_view key,
                                            const rt::CancellationToken& token,
                                            const http::TransferProgress& progress = {}) const;
    // The upload id, or nothing when the answer has none.
    Expected<std::optional<std::string>, Error> create_multipart_upload(std::string_view bucket, std::string_view key,
                                                                        std::string_view content_type,
                                                                        const rt::CancellationToken& token) const;
    // The entity tag, or nothing when the answer has none.
    Expected<std::optional<std::string>, Error> upload_part(std::string_view bucket, std::string_view key,
                                                            std::string_view upload_id, std::uint32_t part_number,
                                                            std::string body, const rt::CancellationToken& token,
                                                            const http::TransferProgress& progress = {}) const;
    // The same from a body source, sent as UNSIGNED-PAYLOAD.
    Expected<std::optional<std::string>, Error> upload_part(std::string_view bucket, std::string_view key,
                                                            std::string_view upload_id, std::uint32_t part_number,
                                                            std::shared_ptr<http::BodySource> body,
                                                            const rt::CancellationToken& token,
                                                            const http::TransferProgress& progress = {}) const;
    Expected<void, Error> complete_multipart_upload(std::string_view bucket, std::string_view key,
                                                    std::string_view upload_id, const std::vector<CompletedPart>& parts,
                                                    const rt::CancellationToken& token) const;
    Expected<void, Error> abort_multipart_upload(std::string_view bucket, std::string_view key,
                                                 std::string_view upload_id, const rt::CancellationToken& token) const;
    Expected<ListPage, Error> list_objects_v2(std::string_view bucket, std::string_view prefix,
                                              const std::optional<std::string>& continuation_token, int max_keys,
                                              const rt::CancellationToken& token) const;
    // The unfinished uploads under `prefix`, a page from the markers on (empty: from the start).
    Expected<UploadsPage, Error> list_multipart_uploads(std::string_view bucket, std::string_view prefix,
                                                        std::string_view key_marker, std::string_view upload_id_marker,
                                                        const rt::CancellationToken& token) const;
    // Quiet mode: the answer's error entries, in its order.
    Expected<std::vector<DeleteErrorEntry>, Error> delete_objects(std::string_view bucket,
                                                                  const std::vector<std::string>& keys,
                                                                  const rt::CancellationToken& token) const;

    // Whether the endpoint answers at all: one unsigned HEAD of its root, whose
    // status does not matter. Fails only when no answer comes (refused, reset,
    // timed out within `limit`).
    Expected<void, Error> reachable(std::chrono::milliseconds limit, const rt::CancellationToken& token) const;

    const ClientConfig& config() const { return *config_; }

private:
    using Query = std::vector<std::pair<std::string, std::string>>;
    using Body = std::variant<std::monostate, std::string, std::shared_ptr<http::BodySource>>;

    // One request as the operation describes it, before it is signed and sent.
    struct UnsignedRequest {
        http::Method method = http::Method::Get;
        std::string_view bucket;
        std::string_view key;
        Query query;
        http::Headers headers; // signed along with host and the x-amz ones
        Body body;
        std::string payload_hash;
        const http::TransferProgress* progress = nullptr;
    };

    // Signs, sends and retries; a non-2xx answer becomes a service error.
    Expected<http::Response, Error> send(const UnsignedRequest& request, const rt::CancellationToken& token) const;
    Expected<std::optional<std::string>, Error> send_part(std::string_view bucket, std::string_view key,
                                                          std::string_view upload_id, std::uint32_t part_number,
                                                          std::shared_ptr<http::BodySource> body,
                                                          std::string payload_hash, const rt::CancellationToken& token,
                                                          const http::TransferProgress& progress) const;

    std::shared_ptr<const ClientConfig> config_;
    std::string scheme_;
    std::string authority_;
    std::string base_path_;
    http::Client http_;
};

} // namespace veldana::storage::s3
