#include "app/setup.hpp"

#include "app/splash.hpp"
#include "app/tray.hpp"
#include "auth/service.hpp"
#include "background/deletion_queue.hpp"
#include "background/face_bootstrap.hpp"
#include "background/face_recovery.hpp"
#include "background/manager.hpp"
#include "commands/background.hpp"
#include "db/connection.hpp"
#include "logging/log.hpp"
#include "platform/paths.hpp"
#include "platform/power.hpp"
#include "python_server/client.hpp"
#include "python_server/server.hpp"
#include "rt/with_limit.hpp"
#include "shell/bridge.hpp"
#include "storage/r2_simple.hpp"

namespace veldana::app::setup {

namespace {

constexpr std::string_view kTarget = "veldana_lib";

// The bridge starts after the set-up hook: the origins wait for the shell's
// Ready event (bounded, so a shell that never reports ready still gets a sidecar).
std::vector<std::string> page_origins(const shell::AppHandle& app) {
    if (auto ready = app.state<ShellReady>()) ready->latch.wait_for(std::chrono::seconds(5));
    auto bridge = app.state<shell::BridgeOrigin>();
    if (!bridge) return {};
    std::vector<std::string> out{bridge->origin};
    const std::string prefix = "http://127.0.0.1:";
    if (bridge->origin.starts_with(prefix)) out.push_back("http://localhost:" + bridge->origin.substr(prefix.size()));
    return out;
}

rt::Executor& startup_waits(const shell::AppHandle& app) {
    app.manage(StartupWaits{}); // the first call's stays
    return *app.state<StartupWaits>()->threads;
}

} // namespace

python_server::supervisor::SupervisorContext supervisor_context(const shell::AppHandle& app) {
    python_server::supervisor::SupervisorContext context;
    // The sidecar's first start, or its first failed one, is the end of the
    // start-up's many log lines: the page's address is said again below them.
    auto announced = std::make_shared<std::once_flag>();
    context.emit = [app, announced](std::string_view event, const nlohmann::ordered_json& payload) {
        auto st = app.emit(event, payload);
        const std::string state = payload.is_object() ? payload.value("state", "") : "";
        if (event == python_server::supervisor::kStatusEvent && (state == "running" || state == "crashed")) {
            std::call_once(*announced, [&] {
                if (auto address = app.state<shell::BridgeAddress>()) address->announce();
            });
        }
        return st;
    };
    if (auto exe = platform::paths::current_exe()) context.launch.resource_dir = exe->parent_path();
    context.launch.page_origins = [app] { return page_origins(app); };
    context.launch.data_dir = platform::paths::app_data_dir() / "face-data";
    auto redactor = std::make_shared<diagnose::Redactor>();
    redactor->collect_from_environment();
    context.launch.redactor = std::move(redactor);
    return context;
}

Status setup_app(const shell::AppHandle& app_in, const SetupContext& context) {
    const shell::AppHandle app = app_in;

    app.manage(ShellReady{});
    // The supervisor first. Its holders take the watch, which follows every
    // later start, not the first start's cell.
    if (auto server = app.state<python_server::PythonServer>()) {
        log::info(kTarget, "starting python server supervisor");
        server->configure(supervisor_context(app));
        server->start_supervisor();
    }

    background::Sidecar sidecar;
    if (auto server = app.state<python_server::PythonServer>())
        sidecar = std::make_shared<const python_server::SidecarClient>(server->watch());

    if (context.database) {
        background::ManagerDeps deps;
        deps.db = context.database->database();
        deps.storage = app.state<storage::R2Storage>();
        deps.sidecar = sidecar;
        deps.emit = [app](std::string_view name, const shell::Json& payload, background::Reach reach) {
            switch (reach) {
            case background::Reach::Pages: return app.emit_to_pages(name, payload);
            case background::Reach::Program: return app.emit_to_listeners(name, payload);
            case background::Reach::Everyone: break;
            }
            return app.emit(name, payload);
        };
        // Read at each record: the window shows the jobs of whoever is signed in now, none when nobody is.
        deps.audience = [app](std::string_view owner) {
            auto auth = app.state<auth::AuthService>();
            auto user = auth ? auth->current_session() : std::nullopt;
            return user && commands::queue_scope(*user).covers(std::string(owner));
        };
        deps.keep_awake = std::make_shared<platform::power::KeepAwake>();
        deps.store_notice = context.store_notice;
        // Clean-up queued by deletions, also what an earlier run left: taken up
        // before anything of this run writes an object.
        background::SweeperDeps sweeper_deps{context.database->database(), app.state<storage::R2Storage>(), sidecar};
        auto sweeper = background::DeletionSweeper::start(std::move(sweeper_deps));
        app.manage(sweeper);
        deps.wake_cleanup = [weak = std::weak_ptr<background::DeletionSweeper>(sweeper)] {
            if (auto s = weak.lock()) s->wake();
        };
        background::ManagerOptions options;
        options.snapshot_path = platform::paths::app_data_dir() / "queues" / "queue.json";
        auto manager = background::BackgroundManager::start(std::move(deps), std::move(options));
        app.manage(manager);
        // Each time the sidecar is back: what its absence or a damaged vector store left undone.
        app.manage(background::FaceRecovery::start(context.database->database(), manager, sidecar));
        if (context.runtime) {
            auto database = *context.database;
            startup_waits(app).spawn([database, manager](const rt::CancellationToken& token) {
                background::run_face_bootstrap(database.database(), *manager, token);
            });
        }
    }

    // Headless there is no tray by design, which is no failure to report.
    if (app.state<shell::Desktop>()) {
        if (auto st = tray::install_tray(app); !st) {
            log::warn(kTarget, "tray install failed", {{"error", st.error().display()}});
        }
    }

    if (context.runtime) {
        startup_waits(app).spawn([app](const rt::CancellationToken& token) { splash::run_splash(app, token); });
    }

    if (auto main = shell::find_window(app, "main")) {
        std::weak_ptr<shell::Window> weak = main;
        main->on_window_event([weak](const shell::WindowEvent& e) {
            if (auto w = weak.lock()) on_main_window_event(*w, e);
        });
    }
    return ok_status();
}

void on_main_window_event(shell::Window& main, const shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEvent::Kind::CloseRequested) return;
    (void)main.hide();
    event.prevent_close();
}

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
    if (event.kind() == shell::RunEvent::Kind::Ready) {
        if (auto ready = app.state<ShellReady>()) ready->latch.cancel();
        return;
    }
    if (event.kind() == shell::RunEvent::Kind::Exit) {
        // The sidecar ends with the program; a crash is covered by its
        // parent-death signal.
        if (auto server = app.state<python_server::PythonServer>()) {
            if (!server->shutdown(kSidecarStopLimit))
                log::warn(kTarget, "python server did not stop within the exit limit");
        }
        // The process ends without destructors: closed here, the store's main file
        // holds every write, and a copy of it alone is a whole backup.
        if (auto database = app.state<db::DatabaseConnection>()) {
            if (auto closed = database->close(); !closed)
                log::warn(kTarget, "database could not be closed cleanly", {{"error", closed.error().display()}});
        }
        return;
    }
    if (event.kind() != shell::RunEvent::Kind::ExitRequested) return;
    // The sweeper is asked to stop, not waited for: a call of its in flight
    // must not eat into the flush's time.
    auto sweeper = app.state<background::DeletionSweeper>();
    if (sweeper) sweeper->request_stop();
    if (auto recovery = app.state<background::FaceRecovery>()) recovery->request_stop();
    if (auto manager = app.state<background::BackgroundManager>()) {
        // A save that takes longer is dropped, not waited for.
        const auto flushed = rt::run_with_limit(
            [manager] {
                manager->shutdown();
                return true;
            },
            kShutdownFlushLimit);
        if (!flushed)
            log::warn(kTarget, "snapshot flush on shutdown timed out; the exit goes on without it",
                      {{"limit_ms",
                        static_cast<std::int64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownFlushLimit).count())}});
    }
    if (sweeper && !sweeper->stop_within(kSweeperStopLimit))
        log::warn(kTarget, "deletion sweeper did not stop within the exit limit; leaving it");
}

} // namespace veldana::app::setup
