/*
 * Builds the HTTP requests to the sidecar and passes each of them through send, which adds the
 * base address and the secret and reports failed connections to the status watch. The public
 * methods choose path, body and timeout, and refuse some bad arguments before anything goes out.
 * They return the raw response; read_status is a separate step that turns a status answer into
 * figures. The client keeps no state between calls beyond its watch, HTTP client and timeouts.
 */
#include "python_server/client.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace veldana::python_server {

namespace {

// Who may call the processing and destructive endpoints.
constexpr const char* kSecretHeader = "Authorization";

} // namespace

std::string base64_encode(std::string_view bytes) {
    // OpenSSL counts in int: whole groups of 3 bytes at a time, so no length
    // passed to it overflows and the pieces join without padding between them.
    constexpr std::size_t kPiece = 3u << 20;
    // Sized up front, with a started group of 3 counted as whole: 5 bytes give 4 * (7 / 3) = 8
    // characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, bytes.size() - at);
        // EVP_EncodeBlock also writes a zero byte after its output but leaves it out of the
        // returned length. The next piece overwrites that byte, and after the last piece it lands
        // on the string's own terminator.
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                            reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                            static_cast<int>(n)));
    }
    out.resize(written);
    return out;
}

SidecarClient::SidecarClient(StatusWatch watch, http::Client http, ClientTimeouts timeouts)
    : watch_(std::move(watch)), http_(std::move(http)), timeouts_(timeouts) {}

// Expects request.url to hold only the path, as the base address is put in front of it here.
// Address and secret come from one endpoint lookup, so they belong to the same launch even if the
// sidecar restarts meanwhile.
Result<http::Response> SidecarClient::send(http::Request request, bool with_secret,
                                           const rt::CancellationToken& token) const {
    auto endpoint = watch_.endpoint();
    if (!endpoint) return AppError::unavailable(std::string(kNotRunning));
    request.url = endpoint->base_url + request.url;
    if (with_secret && !endpoint->secret.empty()) request.header(kSecretHeader, "Bearer " + endpoint->secret);
    auto sent = http_.perform(request, token);
    if (!sent) {
        // A cancelled call says nothing about the sidecar's health, so only other transport
        // failures are reported to the watch.
        if (!token.is_cancelled()) watch_.report_unreachable();
        return sent.error().to_app_error();
    }
    return std::move(sent).value();
}

Result<http::Response> SidecarClient::process_image(const ProcessImageRequest& r,
                                                    const rt::CancellationToken& token) const {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // Base64 grows the image by a third: kMaxProcessImageBytes, 50,328,576 bytes, becomes
    // 67,104,768 characters and leaves 4096 bytes below 64 MiB for the rest. The size is not
    // checked here, so keeping to that limit is up to the caller.
    body["image_data"] = base64_encode(r.image_bytes);
    body["studio_id"] = r.studio_id;
    body["event_id"] = r.event_id;
    body["photo_id"] = r.photo_id;
    return send(http::Request::post("/api/process-image").json(body).with_timeout(timeouts_.process_image), true,
                token);
}

Result<http::Response> SidecarClient::lost_photos(const rt::CancellationToken& token) const {
    return send(http::Request::get("/api/qdrant/lost-photos").with_timeout(timeouts_.status), true, token);
}

Result<http::Response> SidecarClient::ack_lost_photos(const std::vector<std::string>& photo_ids,
                                                      const rt::CancellationToken& token) const {
    // A list holding one pair whose first element is a string is read by the JSON library as an
    // object, so this gives {"photo_ids": [...]} and not a nested array.
    nlohmann::ordered_json body = {{"photo_ids", photo_ids}};
    return send(http::Request::post("/api/qdrant/lost-photos/ack").json(body).with_timeout(timeouts_.delete_calls),
                true, token);
}

// Uses the same path as process_image; the form body in place of JSON is what sets the two
// requests apart. No event or photo id is sent, and the timeout is its own, shorter by default.
Result<http::Response> SidecarClient::detect(std::string jpeg, const rt::CancellationToken& token) const {
    http::Form form;
    form.file("file", std::move(jpeg), "image.jpg", "image/jpeg");
    return send(http::Request::post("/api/process-image").form(std::move(form)).with_timeout(timeouts_.detect), true,
                token);
}

Result<http::Response> SidecarClient::delete_event(std::string_view event_id,
                                                   const rt::CancellationToken& token) const {
    // An empty id would address the collection itself.
    if (event_id.empty()) return AppError::validation("event id is empty");
    return send(
        http::Request::del("/api/qdrant/delete-event/" + std::string(event_id)).with_timeout(timeouts_.delete_calls),
        true, token);
}

Result<http::Response> SidecarClient::delete_photos(const std::vector<std::string>& photo_ids,
                                                    const rt::CancellationToken& token) const {
    // Too long a list is refused whole, not split: 500 ids go out in one request, 501 send
    // nothing. Callers with more must send them in batches.
    if (photo_ids.size() > kMaxDeletePhotoIds)
        return AppError::validation("delete-photos called with " + std::to_string(photo_ids.size()) + " ids; max is " +
                                    std::to_string(kMaxDeletePhotoIds));
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["photo_ids"] = photo_ids;
    return send(http::Request::post("/api/qdrant/delete-photos").json(body).with_timeout(timeouts_.delete_calls), true,
                token);
}

Result<http::Response> SidecarClient::clear_all(const rt::CancellationToken& token) const {
    return send(http::Request::del("/api/qdrant/clear-all").with_timeout(timeouts_.delete_calls), true, token);
}

// Gives back the undecoded answer; read_status extracts the figures from it.
Result<http::Response> SidecarClient::qdrant_status(const rt::CancellationToken& token) const {
    return send(http::Request::get("/api/qdrant/status").with_timeout(timeouts_.status), true, token);
}

Result<http::Response> SidecarClient::event_progress(std::string_view event_id,
                                                     const rt::CancellationToken& token) const {
    // Without this check the path would become "/events//progress", which names no event.
    if (event_id.empty()) return AppError::validation("event id is empty");
    return send(http::Request::get("/events/" + std::string(event_id) + "/progress").with_timeout(timeouts_.status),
                true, token);
}

// The HTTP status is not looked at: an error answer whose body is a JSON object without these keys
// yields the defaults, so callers must check the status themselves.
Result<VectorStoreStatus> SidecarClient::read_status(const http::Response& response) {
    VELDANA_TRY_ASSIGN(auto body, response.json());
    if (!body.is_object()) return AppError::unknown("sidecar status is not a JSON object");
    VectorStoreStatus out;
    auto count = [&](const char* key, std::uint64_t& field) {
        auto it = body.find(key);
        // A negative number, a fraction or a string leaves the default in place, so
        // vector_dimensions stays 512 unless an unsigned integer arrives.
        if (it != body.end() && it->is_number_unsigned()) field = it->get<std::uint64_t>();
    };
    count("points_count", out.points_count);
    count("indexed_vectors_count", out.indexed_vectors_count);
    count("segments_count", out.segments_count);
    count("vector_dimensions", out.vector_dimensions);
    if (auto it = body.find("status"); it != body.end() && it->is_string()) out.status = it->get<std::string>();
    return out;
}

} // namespace veldana::python_server
