#pragma once

#include "app/launch.hpp"
#include "commands/dispatch.hpp"
#include "config/config.hpp"
#include "db/connection.hpp"
#include "error/result.hpp"
#include "face/detection.hpp"
#include "face/matching.hpp"
#include "storage/r2_simple.hpp"

// The application's start-up: data folders, logging, the runtime, the
// long-lived services and their initialisation, then the window shell.
namespace veldana::lib {

inline constexpr std::string_view kTarget = "veldana_lib";

// The five long-lived services built by setup_services, in registration order.
struct Services {
    config::Config config;
    db::DatabaseConnection database;
    storage::r2_simple::R2Storage r2;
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

// The folder of the shell's own files (the key-value stores) for this identifier.
std::filesystem::path shell_data_dir(std::string_view identifier);

// Every command group's bodies, registered by name.
Status register_commands(commands::Registry& registry);

// Brings the application up and never returns. `native` is the executable's
// native window shell, when it has one.
[[noreturn]] void run(const app::launch::NativeRunner& native = {});

} // namespace veldana::lib
