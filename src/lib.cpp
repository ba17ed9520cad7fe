/*
 * Takes the process from bare start to a running shell and then ends it. Control runs straight
 * down run: signal mask, instance check, folders, logging, executor, services, database
 * initialisation, command registration, then the builder and the shell call that yields the exit
 * code. setup_services returns the services as one value; run reads its members first and moves
 * them into the builder last, so those steps cannot be reordered freely. A failed data folder,
 * index or auth and branding set-up is only reported, while a failure in configuration,
 * connection, logging or command registration ends the process.
 */
#include "lib.hpp"

#include "auth/init.hpp"
#include "commands/auth.hpp"
#include "commands/covers.hpp"
#include "commands/events.hpp"
#include "commands/branding.hpp"
#include "commands/invoices.hpp"
#include "commands/r2_usage.hpp"
#include "commands/stats.hpp"
#include "commands/maintenance.hpp"
#include "commands/files.hpp"
#include "commands/photos.hpp"
#include "commands/background.hpp"
#include "app/launch.hpp"
#include "commands/dispatch.hpp"
#include "http/guarded_server.hpp"
#include "commands/faces.hpp"
#include "commands/python_server.hpp"
#include "python_server/server.hpp"
#include "shell/builder.hpp"
#include "shell/csp.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/store.hpp"

#include "logging/init.hpp"
#include "logging/log.hpp"
#include "logging/panic.hpp"
#include "platform/paths.hpp"
#include "rt/executor.hpp"
#include "state/app_guards.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace veldana::lib {

namespace {

using bson::Document;

// One collection name with the indexes that go to it in a single create_indexes call.
struct CollectionIndexes {
    const char* collection;
    std::vector<db::IndexModel> indexes;
};

// The helpers differ in what they write into the options: plain leaves them at their defaults,
// while unique sets the flag explicitly, even when it is false as for the two photo keys.
std::vector<CollectionIndexes> index_set() {
    auto plain = [](Document keys) { return db::IndexModel{std::move(keys), {}}; };
    auto unique = [](Document keys, bool is_unique) {
        db::IndexModel m{std::move(keys), {}};
        m.options.unique = is_unique;
        return m;
    };
    // The partial filter keeps events without the token out of the index, so many of them can
    // coexist; a plain unique index would treat each missing token as null and accept only one. A
    // token stored as an explicit null still counts as existing, so two such events would collide.
    auto unique_when_present = [](const char* field) {
        db::IndexModel m{Document{{field, 1}}, {}};
        m.options.unique = true;
        m.options.partial_filter_expression = Document{{field, Document{{"$exists", true}}}};
        return m;
    };
    return {
        {"people", {unique(Document{{"uuid", 1}}, true), plain(Document{{"name", "text"}})}},
        {"photos",
         {unique(Document{{"hash", 1}}, false), unique(Document{{"r2_key", 1}}, false),
          plain(Document{{"uploaded_at", -1}}), plain(Document{{"is_processed", 1}}), plain(Document{{"tags", 1}})}},
        {"events",
         {plain(Document{{"date", -1}}), plain(Document{{"name", "text"}, {"description", "text"}}),
          plain(Document{{"tags", 1}}), unique_when_present("share_token"), unique_when_present("view_all_token")}},
    };
}

// Prints the warning of a failed data folder; the rest of the list is skipped.
void create_data_dirs() {
    auto app_data = platform::paths::app_data_dir();
    for (const auto& dir : {platform::paths::log_dir(), app_data / "queues", app_data / "branding"}) {
        std::error_code ec;
        // The error_code overload reports failure without throwing, and a folder that already
        // exists is no error, so a repeated start passes through here unchanged.
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            std::string msg = "warning: failed to create app data dirs: " + ec.message() + " (os error " +
                              std::to_string(ec.value()) + ")\n";
            std::fputs(msg.c_str(), stderr);
            return;
        }
    }
}

// The default argument is evaluated where fatal is called, so the panic names the failing step in
// run and not this helper.
[[noreturn]] void fatal(std::string_view what, const AppError& error,
                        std::source_location where = std::source_location::current()) {
    logging::panic(std::string(what) + ": " + error.debug(), where);
}

} // namespace

std::filesystem::path shell_data_dir(std::string_view identifier) {
    // The shell keeps its own files (the key-value stores) in the per-user data
    // folder named after the application identifier, apart from the program's own.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    // An empty XDG_DATA_HOME counts as unset. With XDG_DATA_HOME=/data and the identifier "app"
    // the result is /data/app; with only HOME=/home/u it is /home/u/.local/share/app.
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
    }
    return base / std::string(identifier);
}

// The groups register in sequence and the first failure is returned at once, leaving the later
// groups unregistered. run treats that as fatal, so the shell does not start with a partial
// registry.
Status register_commands(commands::Registry& registry) {
    VELDANA_TRY(commands::register_auth(registry));
    VELDANA_TRY(commands::register_events(registry));
    VELDANA_TRY(commands::register_branding(registry));
    VELDANA_TRY(commands::register_r2_usage(registry));
    VELDANA_TRY(commands::register_invoices(registry));
    VELDANA_TRY(commands::register_stats(registry));
    VELDANA_TRY(commands::register_maintenance(registry));
    VELDANA_TRY(commands::register_photos(registry));
    VELDANA_TRY(commands::register_covers(registry));
    VELDANA_TRY(commands::register_files(registry));
    VELDANA_TRY(commands::register_python_server(registry));
    VELDANA_TRY(commands::register_faces(registry));
    VELDANA_TRY(commands::register_background(registry));
    return ok_status();
}

namespace {

// An ordinary key carries a direction number, a text key the string "text". One such key is
// enough, so the compound name and description index of events counts as a text index too.
bool is_text_index(const db::IndexModel& index) {
    for (const auto& key : index.keys)
        if (key.value.is_string() && key.value.as_string() == "text") return true;
    return false;
}

// Recognises the refusal by its wording, and both fragments must occur. If the store's message
// changes, the retry in create_indexes no longer happens and the refusal is returned as an
// ordinary error.
bool refuses_text_indexes(const AppError& e) {
    return e.text().find("unsupported by the embedded store") != std::string::npos &&
           e.text().find("text") != std::string::npos;
}

// The generated context is built on a short-lived thread with an 8 MiB stack;
// the caller waits for it.
shell::AppContext build_context_on_large_stack() {
    // Lives on the caller's stack and is shared with the thread by pointer; that holds because the
    // caller joins the thread before it reads the fields or returns.
    struct Job {
        std::optional<shell::AppContext> context;
        bool failed = false;
    } job;
    // The lambda captures nothing, since pthread_create needs a plain function pointer; the job
    // therefore arrives through the void pointer.
    auto body = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
            j->context = shell::build_app_context(shell::embedded_asset_store());
        } catch (...) {
            // An exception must not leave the thread's start function, which would terminate the
            // program, so it is reduced to a flag that the caller checks after the join.
            j->failed = true;
        }
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_t thread;
    // The chain stops at the first call that fails, so the thread is started only with the larger
    // stack in place: 8u << 20 is 8,388,608 bytes.
    bool created = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, 8u << 20) == 0 &&
                   pthread_create(&thread, &attr, body, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!created) logging::panic("unable to create thread with 8MiB stack");
    // The join also orders memory: what the thread wrote into job is visible to the checks that
    // follow.
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        std::fputs("the generated application context panicked while it was built\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

} // namespace

Status create_indexes(const db::DatabaseConnection& connection) {
    for (const auto& entry : index_set()) {
        auto collection = connection.database().collection(entry.collection);
        auto created = collection.create_indexes(entry.indexes);
        // Only a refusal of text indexes leads to a second attempt; other errors keep their first
        // result. For people the retry sends just the uuid index, for events four of the five.
        if (!created && refuses_text_indexes(created.error())) {
            // The embedded store has no text indexes and nothing queries them; the
            // rest of the set, the unique token indexes above all, must still exist.
            std::vector<db::IndexModel> rest;
            for (const auto& index : entry.indexes)
                if (!is_text_index(index)) rest.push_back(index);
            created = collection.create_indexes(rest);
        }
        // Judges the retry when there was one, because its result replaced the first. Returning
        // here leaves the later collections without their indexes.
        if (!created) return std::move(created).error();
    }
    return ok_status();
}

Result<Services> setup_services() {
    log::info(kTarget, "setting up application services");
    // Configuration comes first because the connection, the storage settings and both face clients
    // take their values from it.
    VELDANA_TRY_ASSIGN(auto config, config::Config::from_env());
    log::info(kTarget, "configuration loaded");

    VELDANA_TRY_ASSIGN(auto database, db::DatabaseConnection::connect(config.mongodb_uri, config.mongodb_db_name,
                                                                       platform::paths::app_data_dir()));
    // A failure is logged and start-up goes on, so the code that follows cannot count on the
    // unique token indexes being there.
    if (auto st = create_indexes(database); !st)
        log::warn(kTarget, "could not create indexes (they may already exist): " + st.error().debug());
    log::info(kTarget, "database connection established");

    storage::r2_simple::R2Storage r2(storage::r2_simple::R2Settings{
        config.r2_endpoint, config.r2_path_style, config.r2_access_key_id, config.r2_secret_access_key,
        config.r2_bucket_name, config.r2_region, storage::r2_simple::public_url_setting()});
    log::info(kTarget, "R2 storage connection established");

    VELDANA_TRY_ASSIGN(auto detector, face::detection::FaceDetector::create(config.onnx_detection_model_path));
    auto recognizer = face::matching::FaceRecognizer::create(config.onnx_recognition_model_path);
    log::info(kTarget, "face detection and recognition clients initialized");
    log::info(kTarget, "application setup complete");
    // The configuration is moved only here, after the last read of its fields; moving it earlier
    // would hand emptied strings to the clients above.
    return Services{std::move(config), std::move(database), std::move(r2), std::move(detector),
                    std::move(recognizer)};
}

// The stages depend on one another, so a new step belongs after what it needs: logging needs the
// folders, the services log their progress, and the builder takes the services over at the end.
void run(const app::launch::NativeRunner& native) {
    // Blocked before any thread exists, so that every thread inherits the mask
    // and only the shell's signal thread sees the stop signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    app::launch::route_stop_signals();
    // A closed standard output or a peer that hung up must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    http::return_large_blocks_at_once();
    logging::install_terminate_handler();

    // A second start hands over before it touches anything of the first's.
    auto instance = shell::plugins::single_instance::check_instance(shell::kIdentifier, platform::paths::app_data_dir());
    if (instance.handed_over) {
        // _Exit flushes no streams and runs no destructors, so buffered standard output is flushed
        // by hand first.
        std::fflush(stdout);
        std::_Exit(0);
    }

    create_data_dirs();

    // Runs after create_data_dirs, which makes the log folder.
    auto guard = logging::init_logging();
    if (!guard) {
        std::string msg = "FATAL: failed to initialize logging: " + guard.error().text() + "\n";
        // The log does not exist yet, so standard error is the only place left for this message.
        std::fputs(msg.c_str(), stderr);
        std::exit(1);
    }

    // The program's own runtime: one worker per core. It lives until the
    // process ends; the set-up hook's tasks run on it.
    std::shared_ptr<rt::Executor> runtime;
    try {
        // hardware_concurrency may return 0 when the count is unknown; max turns that into one
        // worker, while a count of 8 gives eight.
        runtime = std::make_shared<rt::Executor>("veldana-rt", std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
        logging::panic(std::string("failed to create the asynchronous runtime: ") + e.what());
    }

    auto services = setup_services();
    if (!services) fatal("Failed to setup application", services.error());

    // A reference into services, to be used only before services->database is moved into the
    // builder further down.
    const db::Database& database = services->database.database();
    auto auth_service = std::make_shared<auth::AuthService>(database);
    auto branding_service = std::make_shared<branding::BrandingService>(database, services->r2);
    // A failure here does not stop the start: the error is logged and the same two service objects
    // are still handed to the shell.
    if (auto st = auth::init_auth_and_migrations(*auth_service, *branding_service, database,
                                                 auth::default_account_from_env());
        !st) {
        log::error(kTarget, "auth/migrations setup failed; continuing in degraded state",
                   {{"error", st.error().display()}});
    }

    // The set-up hook starts its supervisor.
    auto python_server = std::make_shared<python_server::PythonServer>();
    auto context = build_context_on_large_stack();
    // Needs the storage client's public address, so it must come before services->r2 is moved
    // away. The store folder on the next line likewise reads context.identifier before the builder
    // takes the context.
    context.csp = shell::with_image_origin(context.csp, services->r2.public_base_url());
    auto stores = std::make_shared<shell::plugins::store::StoreCollection>(shell_data_dir(context.identifier));
    auto registry = std::make_shared<commands::Registry>();
    if (auto st = register_commands(*registry); !st) fatal("Failed to register commands", st.error());

    // Filled while services->database still holds the connection; after the move into the builder
    // that object is only a moved-from shell.
    app::setup::SetupContext setup_context{runtime, services->database};
    // Takes over the log guard. The builder shares ownership, and this function keeps its own
    // pointer so that it can release the guard after the shell has returned.
    auto guards = std::make_shared<state::AppGuards>(std::move(guard).value());
    shell::Builder builder(std::move(context));
    builder.manage(std::make_shared<config::Config>(std::move(services->config)))
        .manage(std::make_shared<db::DatabaseConnection>(std::move(services->database)))
        .manage(std::make_shared<storage::r2_simple::R2Storage>(std::move(services->r2)))
        .manage(std::make_shared<face::detection::FaceDetector>(std::move(services->face_detector)))
        .manage(std::make_shared<face::matching::FaceRecognizer>(std::move(services->face_recognizer)))
        .manage(auth_service)
        .manage(branding_service)
        .manage(guards)
        .manage(python_server);
    // The plugins, the dispatcher, the set-up hook and the choice of windows or
    // the browser bridge.
    auto code = app::launch::run_shell(std::move(builder), registry, std::move(setup_context), native, stop_signals,
                                       std::move(instance.claim), std::move(stores));
    if (!code) fatal("error while running application", code.error());
    const int exit_code = *code;
    // The writer thread drains the log before the process ends.
    guards->log_guard.release();
    std::fflush(stdout);
    // No destructors run from here on, neither those of the locals above nor of statics, so
    // whatever must happen at the end has to be done explicitly before this line.
    std::_Exit(exit_code);
}

} // namespace veldana::lib
