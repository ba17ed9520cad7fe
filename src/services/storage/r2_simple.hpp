#pragma once

#include "config/config.hpp"
#include "error/result.hpp"
#include "rt/cancellation.hpp"
#include "storage/s3.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The program's one client of the object store (Cloudflare R2 over the S3 API,
// or any S3-compatible server given by R2_ENDPOINT). Built once at start-up and
// shared read-only; every operation is safe to call from many threads at once.
// Errors are AppError::s3 with the operation's prefix and the S3 client's
// one-line category; the retry policy is the S3 client's (s3.hpp).
namespace veldana::storage::r2_simple {

// The provider's domain for account-scoped S3 endpoints.
inline constexpr std::string_view kProviderDomain = "r2.cloudflarestorage.com";
// A photo of two parts or more goes up in parts, so that a request lost on a
// slow line is sent again as one part, not as the whole photo. The part is
// S3's smallest (all but the last part must be at least 5 MiB); files of
// kLargeFileSize or more go in kLargePartSize parts, fewer requests for the
// same bounded memory.
inline constexpr std::uint64_t kPartSize = 5'242'880;               // 5 MiB
inline constexpr std::uint64_t kMultipartThreshold = 2 * kPartSize; // 10 MiB
inline constexpr std::uint64_t kLargeFileSize = 104'857'600;        // 100 MiB
inline constexpr std::uint64_t kLargePartSize = 8'388'608;          // 8 MiB
std::uint64_t part_size_for(std::uint64_t size);
inline constexpr std::size_t kPartsInFlight = 4;
inline constexpr std::size_t kBatchLimit = 1000;

// Bytes done, bytes total (0 when unknown). Called as bytes move, from the
// threads that run the transfer, one call at a time. Done never goes back, and
// a call with done unchanged still means bytes moved (a retried request sends
// its bytes again): the transfer is alive.
using ProgressCallback = std::function<void(std::uint64_t, std::uint64_t)>;

// The owner of an unfinished multipart upload, told its id once the store has
// given it and before the first part goes: a cancel, a failed abort or a kill
// then leaves an upload that someone aborts. A failure to record it aborts the
// upload at once. With an owner, a cancelled upload is left to it.
using UploadOpened = std::function<Status(std::string_view key, std::string_view upload_id)>;

// Plain values, so that the set-up routine can fill them from `Config`.
struct R2Settings {
    std::string endpoint;    // "https://{account}.r2.cloudflarestorage.com", or R2_ENDPOINT
    bool path_style = false; // true for R2_ENDPOINT: any S3-compatible server, addressed path-style
    std::string access_key_id;
    std::string secret_access_key;
    std::string bucket;
    std::string region;                    // signing region for a path-style endpoint; R2 itself always signs "auto"
    std::optional<std::string> public_url; // R2_PUBLIC_URL as read (public_url_setting)
};

// "https://{account_id}.r2.cloudflarestorage.com".
std::string endpoint_for_account(std::string_view account_id);

// R2_PUBLIC_URL when it is set and valid UTF-8, unchanged (empty counts as set).
std::optional<std::string> public_url_setting();

struct DeleteCounts {
    std::uint64_t deleted = 0;
    std::uint64_t failed = 0;
};

// What one DeleteObjects batch left undeleted. `failed` also counts the error
// entries that named no key, so that such a batch is never taken for a success.
struct BatchDeleteResult {
    std::vector<std::string> failed_keys;
    std::uint64_t failed = 0;
};

// Logs one error entry of a DeleteObjects answer ("<none>" for what it lacks)
// and hands on its key.
std::optional<std::string> log_r2_delete_error(const s3::DeleteErrorEntry& entry);

class R2Storage {
public:
    explicit R2Storage(const R2Settings& settings);
    // The set-up routine's form: the endpoint, keys and bucket from `Config`, the
    // public base URL from R2_PUBLIC_URL.
    static R2Storage from_config(const config::Config& config);

    // `signed_payload` false: sent as UNSIGNED-PAYLOAD, as a file is, so that
    // neither side hashes a photo's bytes again (TLS protects them in transit).
    // From kMultipartThreshold on, in parts of the buffer, four at a time.
    Result<std::string> upload_bytes(std::vector<std::uint8_t> data, std::string_view key,
                                     std::string_view content_type, const rt::CancellationToken& token = {},
                                     const ProgressCallback& progress = {}, bool signed_payload = true,
                                     const UploadOpened& opened = {}) const;
    // One streamed PutObject below kMultipartThreshold, multipart from there on.
    Result<std::string> upload_file(const std::string& local_path, std::string_view key, std::string_view content_type,
                                    const ProgressCallback& progress = {},
                                    const rt::CancellationToken& token = {}) const;
    Status upload_multipart(const std::string& local_path, std::string_view key, std::string_view content_type,
                            std::uint64_t file_size, const ProgressCallback& progress = {},
                            const rt::CancellationToken& token = {}) const;
    Result<std::vector<std::uint8_t>> download(std::string_view key, const rt::CancellationToken& token = {},
                                               const ProgressCallback& progress = {}) const;

    // At most 1000 keys in one request.
    Result<BatchDeleteResult> r2_delete_keys(const std::vector<std::string>& keys,
                                             const rt::CancellationToken& token = {}) const;
    DeleteCounts delete_keys_in_chunks(const std::vector<std::string>& keys,
                                       const rt::CancellationToken& token = {}) const;
    Result<std::vector<std::string>> list_all_keys(std::string_view prefix,
                                                   const rt::CancellationToken& token = {}) const;
    // The unfinished multipart uploads under `prefix`, every page.
    Result<std::vector<s3::OpenUpload>> list_open_uploads(std::string_view prefix,
                                                          const rt::CancellationToken& token = {}) const;
    // Every unfinished upload under `prefix` aborted: deleted counts those aborted.
    Result<DeleteCounts> abort_open_uploads(std::string_view prefix, const rt::CancellationToken& token = {}) const;
    // An upload the store no longer knows (aborted or completed already) counts as aborted.
    Status abort_upload(std::string_view key, std::string_view upload_id,
                        const rt::CancellationToken& token = {}) const;

    // Whether the store answers at all (see s3::Client::reachable); S3 "store
    // unreachable: {}" when it does not.
    Status reachable(std::chrono::milliseconds limit, const rt::CancellationToken& token = {}) const;

    // The public base URL without trailing "/", then "/", then the key as given.
    std::string object_url(std::string_view key) const;

    const s3::Client& client() const { return client_; }
    const std::string& bucket() const { return bucket_; }
    const std::string& public_base_url() const { return public_base_url_; }

private:
    s3::Client client_;
    std::string bucket_;
    std::string public_base_url_;
};

} // namespace veldana::storage::r2_simple

namespace veldana::storage {
using r2_simple::R2Storage;
} // namespace veldana::storage
