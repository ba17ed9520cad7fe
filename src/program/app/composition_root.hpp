#pragma once

#include "app/launch.hpp"
#include "auth/init.hpp"
#include "auth/service.hpp"
#include "branding/service.hpp"
#include "commands/dispatch.hpp"
#include "config/config.hpp"
#include "db/connection.hpp"
#include "error/result.hpp"
#include "face/detection.hpp"
#include "face/matching.hpp"
#include "storage/r2_simple.hpp"

// The composition root: builds the long-lived services in start-up order and
// hands them to the window shell. It composes and decides nothing else.
namespace veldana::app::composition_root {

inline constexpr std::string_view kTarget = "veldana_lib";
// The exit code of a start refused because the database file is damaged (README).
inline constexpr int kDamagedStoreExitCode = 3;

// The five long-lived services built by setup_services, in registration order.
struct Services {
    config::Config config;
    db::DatabaseConnection database;
    storage::r2_simple::R2Storage r2;
    face::detection::FaceDetector face_detector;
    face::matching::FaceRecognizer face_recognizer;
    // What the start said of a database found empty after an earlier run.
    std::optional<std::string> store_notice;
};

// Configuration, database connection with its indexes, the R2 client and the
// face clients, with their log lines. Only the index step's failure is
// tolerated (a warning).
Result<Services> setup_services();

// Auth's indexes, the default account and the migrations, and branding's
// index. Branding needs nothing of the auth steps and they nothing of it: a
// failure of either is returned, the other still runs.
Status init_database(const auth::AuthService& auth, const branding::BrandingService& branding, const db::Database& db,
                     const auth::DefaultAccount& account);

// Every command group's bodies, registered by name.
Status register_commands(commands::Registry& registry);

// Brings the application up and never returns. `native` is the executable's
// native window shell and `alert` its message box, when it has them.
[[noreturn]] void run(const launch::NativeRunner& native = {}, const launch::NativeAlert& alert = {});

} // namespace veldana::app::composition_root
