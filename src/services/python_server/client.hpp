#pragma once

#include "error/result.hpp"
#include "http/client.hpp"
#include "python_server/server.hpp"
#include "rt/cancellation.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The program's calls to the sidecar. Every call resolves the endpoint when it
// is made (the sidecar the supervisor runs now, whatever its port, or the
// external one) and sends the launch's secret to the endpoints that process
// or delete. Answers come back whole whatever their status: callers word
// their own failures; a missing endpoint and transport failures are errors.
namespace veldana::python_server {

inline constexpr std::string_view kNotRunning = "python server not yet running";
inline constexpr std::size_t kMaxDeletePhotoIds = 500;

struct ProcessImageRequest {
    std::string_view image_bytes; // the stored file; sent as padded standard base64
    std::string studio_id;        // 24 hex digits each
    std::string event_id;
    std::string photo_id;
};

// The figures of GET /api/qdrant/status, with the defaults for missing ones.
struct VectorStoreStatus {
    std::uint64_t points_count = 0;
    std::uint64_t indexed_vectors_count = 0;
    std::uint64_t segments_count = 0;
    std::uint64_t vector_dimensions = 512;
    std::string status = "unknown";
};

struct ClientTimeouts {
    std::chrono::milliseconds process_image{120000};
    std::chrono::milliseconds detect{30000};
    std::chrono::milliseconds delete_calls{30000};
    std::chrono::milliseconds status{10000};
};

class SidecarClient {
public:
    explicit SidecarClient(StatusWatch watch, http::Client http = http::Client(), ClientTimeouts timeouts = {});

    // None while no sidecar has a port (kNotRunning for the callers).
    std::optional<SidecarEndpoint> endpoint() const { return watch_.endpoint(); }
    const StatusWatch& watch() const { return watch_; }

    // POST /api/process-image as JSON {"image_data", "studio_id", "event_id", "photo_id"}.
    Result<http::Response> process_image(const ProcessImageRequest& request,
                                         const rt::CancellationToken& token = {}) const;
    // POST /api/process-image as a multipart form, part "file" ("image.jpg", image/jpeg).
    Result<http::Response> detect(std::string jpeg, const rt::CancellationToken& token = {}) const;
    // DELETE /api/qdrant/delete-event/{event_id}; the id must be non-empty.
    Result<http::Response> delete_event(std::string_view event_id, const rt::CancellationToken& token = {}) const;
    // POST /api/qdrant/delete-photos {"photo_ids": [...]}, at most kMaxDeletePhotoIds.
    Result<http::Response> delete_photos(const std::vector<std::string>& photo_ids,
                                         const rt::CancellationToken& token = {}) const;
    // DELETE /api/qdrant/clear-all.
    Result<http::Response> clear_all(const rt::CancellationToken& token = {}) const;
    // GET /api/qdrant/lost-photos: the photos whose vectors the sidecar lost
    // when it found its store damaged, until they are acknowledged.
    Result<http::Response> lost_photos(const rt::CancellationToken& token = {}) const;
    // POST /api/qdrant/lost-photos/ack {"photo_ids": [...]}.
    Result<http::Response> ack_lost_photos(const std::vector<std::string>& photo_ids,
                                           const rt::CancellationToken& token = {}) const;
    // GET /api/qdrant/status.
    Result<http::Response> qdrant_status(const rt::CancellationToken& token = {}) const;
    // GET /events/{event_id}/progress: the sidecar's counts of the event's images.
    Result<http::Response> event_progress(std::string_view event_id, const rt::CancellationToken& token = {}) const;

    // The figures of a status answer; a body that is not a JSON object is a
    // serialization error, missing or mistyped figures take their defaults.
    static Result<VectorStoreStatus> read_status(const http::Response& response);

private:
    Result<http::Response> send(http::Request request, bool with_secret, const rt::CancellationToken& token) const;

    StatusWatch watch_;
    http::Client http_;
    ClientTimeouts timeouts_;
};

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// The sidecar refuses request bodies above 64 MiB: the largest image whose
// base64 text, with the ids and the JSON around it, still fits.
inline constexpr std::size_t kMaxProcessImageBytes = ((64u << 20) - 4096) / 4 * 3;

} // namespace veldana::python_server
