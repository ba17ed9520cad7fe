#pragma once

#include "config/config.hpp"
#include "db/connection.hpp"
#include "error/result.hpp"
#include "face/detection.hpp"
#include "face/matching.hpp"

// The application's start-up: data folders, logging, the runtime, the
// long-lived services and their initialisation, then the window shell.
namespace veldana::lib {

inline constexpr std::string_view kTarget = "veldana_lib";

// The five long-lived services built by setup_services, in registration order.
struct Services {
    config::Config config;
    db::DatabaseConnection database;
    // R2Storage joins here when the object-store client lands.
    face::detection::FaceDetector face_detector;
    face::matching::FaceRecognizer face_recognizer;
};

// Configuration, database connection with its indexes, the R2 client and the
// face clients, with their log lines. Only the index step's failure is
// tolerated (a warning).
Result<Services> setup_services();

// The index set of "people", "photos" and "events": one createIndexes per
// collection in that order; the first failure skips the rest.
Status create_indexes(const db::DatabaseConnection& connection);

// Brings the application up and never returns.
[[noreturn]] void run();

} // namespace veldana::lib
