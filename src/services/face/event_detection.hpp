#pragma once

#include "bson/object_id.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "face/detection.hpp"
#include "python_server/server.hpp"
#include "rt/cancellation.hpp"
#include "storage/r2_simple.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Face detection over the photos of one event, one photo after another, with a
// "face-processing" event for each step.
namespace veldana::face::event_detection {

inline constexpr std::string_view kProgressEvent = "face-processing";

// Delivers one "face-processing" payload; a failure is ignored.
using EmitFn = std::function<void(const nlohmann::ordered_json& payload)>;

struct FaceDetectionResult {
    std::string message;
    std::uint64_t faces_detected = 0;
    // {"success": true, "message", "faces_detected"}
    nlohmann::ordered_json to_json() const;
};

struct RunOptions {
    bool force_reprocess = false;
    std::chrono::milliseconds pause{10}; // between photos
    // Where a photo's stored object is read when neither its URL nor its local
    // file can be; none leaves those photos failed.
    const storage::R2Storage* storage = nullptr;
};

// Detects the faces of the event's photos (unprocessed ones unless forced),
// each read from its URL, else its local file, else its stored object.
// A photo that cannot be loaded or detected is reported and left unchanged;
// a database failure ends the run, the photos done before keep their faces.
Result<FaceDetectionResult> detect_faces_in_event(const db::Database& db, const bson::ObjectId& event,
                                                  const detection::FaceDetector& detector,
                                                  const python_server::StatusWatch& sidecar, const EmitFn& emit,
                                                  RunOptions options, const rt::CancellationToken& token = {});

} // namespace veldana::face::event_detection
