/*
 * Assembles the application from its parts and owns the process from the first signal mask to the
 * exit code. run secures the data folder, settles whether another instance holds it, starts
 * logging and the executor, and only then calls setup_services, whose result feeds the database
 * initialisation, the security policy, the set-up context and finally the builder. The steps share
 * that one Services value, which is read first and moved out last. Problems that leave something
 * usable are reported and start-up continues; the others leave through fatal, refuse_damaged_store
 * or a direct exit, each with its message written beforehand.
 */
#include "app/composition_root.hpp"

#include "commands/auth.hpp"
#include "commands/background.hpp"
#include "commands/branding.hpp"
#include "commands/covers.hpp"
#include "commands/dispatch.hpp"
#include "commands/events.hpp"
#include "commands/faces.hpp"
#include "commands/files.hpp"
#include "commands/invoices.hpp"
#include "commands/maintenance.hpp"
#include "commands/photos.hpp"
#include "commands/python_server.hpp"
#include "commands/r2_usage.hpp"
#include "commands/stats.hpp"
#include "db/empty_store.hpp"
#include "db/indexes.hpp"
#include "db/store/error.hpp"
#include "http/guarded_server.hpp"
#include "python_server/server.hpp"
#include "shell/builder.hpp"
#include "shell/csp.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/store.hpp"
#include "shell/ui_mode.hpp"

#include "logging/init.hpp"
#include "logging/log.hpp"
#include "logging/panic.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "platform/signals.hpp"
#include "rt/executor.hpp"
#include "rt/stack_thread.hpp"
#include "state/app_guards.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

namespace veldana::app::composition_root {

namespace {

// Prints the warning of a failed data folder; the rest of the list is skipped.
// Then the folder is made private, with whatever an earlier version or the
// umask left readable to others.
void create_data_dirs() {
    auto app_data = platform::paths::app_data_dir();
    for (const auto& dir : {platform::paths::log_dir(), app_data / "queues", app_data / "branding"}) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            std::string msg = "warning: failed to create app data dirs: " + ec.message() + " (os error " +
                              std::to_string(ec.value()) + ")\n";
            std::fputs(msg.c_str(), stderr);
            // Leaves the loop rather than the function, because the folders that do exist must
            // still be made private below.
            break;
        }
    }
    // Comes after the loop so that the folders just created are covered as well.
    platform::private_files::make_tree_private(app_data);
}

// A damaged database is a condition a desktop program meets (power loss, a
// failing disk, a bad copy), not a fault of the program: one sentence in the
// log, on standard error and, on a display, in a message box.
[[noreturn]] void refuse_damaged_store(const std::string& sentence, logging::WorkerGuard log_guard,
                                       const launch::NativeAlert& alert) {
    log::error(kTarget, sentence);
    std::fputs((sentence + "\n").c_str(), stderr);
    std::fflush(stderr);
    // The box needs both a callback from the executable and a display; without either, the log and
    // standard error carry the sentence alone.
    if (alert && !shell::headless_ui()) alert("Veldana cannot start", sentence);
    // Must follow the log line above: _Exit runs no destructors, so the guard would otherwise not
    // be released and the sentence could be missing from the log.
    log_guard.release();
    std::fflush(stdout);
    std::_Exit(kDamagedStoreExitCode);
}

// Does not return, which is why run can use the value of a Result directly after the check that
// calls this.
[[noreturn]] void fatal(std::string_view what, const AppError& error,
                        logging::CallSite where = logging::CallSite::current()) {
    logging::panic(std::string(what) + ": " + error.debug(), where);
}

} // namespace

// Stops at the first group that fails and returns its error; groups registered before it stay in
// the registry, which run then abandons by ending the process.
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

// The generated context is built on a short-lived thread with an 8 MiB stack;
// the caller waits for it.
shell::AppContext build_context_on_large_stack() {
    // Both locals are captured by reference and written on the other thread, which is sound only
    // because the call below returns after that thread has finished.
    std::optional<shell::AppContext> context;
    bool failed = false;
    bool ran = rt::stack_thread::run_with_stack(8u << 20, [&] {
        try {
            // Exceptions are caught inside the thread and become a flag, since one that escaped a
            // thread's function would terminate the program without the message below.
            context = shell::build_app_context(shell::embedded_asset_store());
        } catch (...) {
            failed = true;
        }
    });
    // Separates two failures: here the thread did not start, so nothing was built; the next check
    // covers a build that started and threw.
    if (!ran) logging::panic("unable to create thread with 8MiB stack");
    if (failed || !context) {
        std::fputs("the generated application context panicked while it was built\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*context);
}

} // namespace

Result<Services> setup_services() {
    log::info(kTarget, "setting up application services");
    VELDANA_TRY_ASSIGN(auto config, config::Config::from_env());
    log::info(kTarget, "configuration loaded");

    // A failed connection returns its error unchanged, so that run can tell a damaged store from
    // other causes.
    VELDANA_TRY_ASSIGN(auto database, db::DatabaseConnection::connect(config.mongodb_uri, config.mongodb_db_name,
                                                                      platform::paths::app_data_dir()));
    // Taken before the indexes are created, because creating an index also creates a missing
    // collection and would alter the store that this report looks at.
    auto store_notice = db::empty_store::report_if_empty(database.database(), platform::paths::app_data_dir());
    // An index failure costs a warning only; the connection is still returned and used.
    if (auto st = db::indexes::create_indexes(database); !st)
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
    // The moves come last because the storage settings and the face clients above read fields of
    // config. The notice travels along so that run can pass it to the set-up context.
    return Services{std::move(config),   std::move(database),   std::move(r2),
                    std::move(detector), std::move(recognizer), std::move(store_notice)};
}

// Runs both initialisations even when the first fails, so an auth problem does not leave branding
// uninitialised.
Status init_database(const auth::AuthService& auth, const branding::BrandingService& branding, const db::Database& db,
                     const auth::DefaultAccount& account) {
    Status auth_ready = auth::init_auth_and_migrations(auth, db, account);
    Status branding_ready = branding.init();
    // The auth error wins: if both steps fail, the caller sees only that one; if only branding
    // fails, its error is returned.
    return auth_ready ? branding_ready : auth_ready;
}

// Each early exit below happens before the resources of the next stage exist, so moving a stage
// means checking which exit path now has to clean up after it.
void run(const launch::NativeRunner& native, const launch::NativeAlert& alert) {
    // Blocked before any thread exists, so that every thread inherits the mask
    // and only the shell's signal thread sees the stop signals.
    const sigset_t stop_signals = platform::signals::block_stop_signals();
    platform::signals::ignore_broken_pipes();
    http::return_large_blocks_at_once();
    logging::install_terminate_handler();

    // Passwords, tokens and face vectors go only into a folder of this user's own.
    if (auto own = platform::private_files::create_private_folder(platform::paths::app_data_dir());
        !own && own.error().is(AppError::Variant::Config)) {
        std::fputs((own.error().text() + "\n").c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    // A second start hands over before it touches anything of the first's.
    auto instance =
        shell::plugins::single_instance::check_instance(shell::kIdentifier, platform::paths::app_data_dir());
    // The check has three outcomes: handed over ends with 0, another instance running without a
    // hand-over ends with 101 and an explanation, and otherwise this process goes on and later
    // passes its claim to the shell.
    if (instance.handed_over) {
        std::fflush(stdout);
        std::_Exit(0);
    }
    if (instance.another_running) {
        const std::string text =
            shell::plugins::single_instance::another_instance_text(platform::paths::app_data_dir()) + "\n";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }

    create_data_dirs();

    // Needs the log folder from create_data_dirs. The guard is held until the end or given to
    // refuse_damaged_store.
    auto guard = logging::init_logging();
    if (!guard) {
        std::string msg = "FATAL: failed to initialize logging: " + guard.error().text() + "\n";
        std::fputs(msg.c_str(), stderr);
        std::exit(1);
    }

    // The program's own runtime: one worker per core. It lives until the
    // process ends; the set-up hook's tasks run on it.
    std::shared_ptr<rt::Executor> runtime;
    try {
        // A count of 0 means that the number of cores is unknown, and max raises it to one worker.
        runtime = std::make_shared<rt::Executor>("veldana-rt", std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
        logging::panic(std::string("failed to create the asynchronous runtime: ") + e.what());
    }

    auto services = setup_services();
    // Tested before the general case, since fatal would report a damaged store as a panic. Neither
    // branch returns, so from here on services holds a value.
    if (!services && db::is_damaged_store(services.error()))
        refuse_damaged_store(services.error().text(), std::move(guard).value(), alert);
    if (!services) fatal("Failed to setup application", services.error());

    // Refers into services, so its uses must stay above the move of services->database into the
    // builder.
    const db::Database& database = services->database.database();
    auto auth_service = std::make_shared<auth::AuthService>(database);
    auto branding_service = std::make_shared<branding::BrandingService>(database, services->r2);
    // A failure is logged and the start goes on with the same service objects.
    if (auto st = init_database(*auth_service, *branding_service, database, auth::default_account_from_env()); !st) {
        log::error(kTarget, "auth/migrations setup failed; continuing in degraded state",
                   {{"error", st.error().display()}});
    }

    // The set-up hook starts its supervisor.
    auto python_server = std::make_shared<python_server::PythonServer>();
    auto context = build_context_on_large_stack();
    // Reads the public address from services->r2, which is still in place here and moved away
    // further down.
    context.csp = shell::with_image_origin(context.csp, services->r2.public_base_url());
    auto stores =
        std::make_shared<shell::plugins::store::StoreCollection>(platform::paths::shell_data_dir(context.identifier));
    auto registry = std::make_shared<commands::Registry>();
    if (auto st = register_commands(*registry); !st) fatal("Failed to register commands", st.error());

    // Must be filled before the builder takes the connection, or the set-up hook would receive a
    // moved-from one.
    setup::SetupContext setup_context{runtime, services->database, services->store_notice};
    auto guards = std::make_shared<state::AppGuards>(state::AppGuards{std::move(guard).value()});
    shell::Builder builder(std::move(context));
    // From here the members of services are moved out one by one; nothing after this chain may
    // read them.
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
    auto code = launch::run_shell(std::move(builder), registry, std::move(setup_context), native, stop_signals,
                                  std::move(instance.claim), std::move(stores));
    if (!code) fatal("error while running application", code.error());
    // The code is copied out first, then the guard is released and standard output flushed,
    // because _Exit does neither.
    const int exit_code = *code;
    // The writer thread drains the log before the process ends.
    guards->log_guard.release();
    std::fflush(stdout);
    std::_Exit(exit_code);
}

} // namespace veldana::app::composition_root
