#include "app/setup.hpp"

#include "app/splash.hpp"
#include "app/tray.hpp"
#include "logging/log.hpp"

#include <condition_variable>
#include <mutex>

namespace veldana::app::setup {

namespace {

constexpr std::string_view kTarget = "veldana_lib";

} // namespace

Status setup_app(const shell::AppHandle& app_in, const SetupContext& context) {
    const shell::AppHandle app = app_in;

    // Seam: the sidecar supervisor. Lock the managed PythonServer, log
    // "starting python server supervisor", call start_supervisor (an error
    // text logs "python supervisor failed to spawn" with `error`), then take
    // the status handle; the start installs a fresh record, so only now.

    // Seam: BackgroundManager::start with the application, the database, the
    // R2 client and the status handle, managed as BackgroundManager; then the
    // wake notification, run_deletion_sweeper as a task and DeletionSweeper
    // managed; then run_face_bootstrap as a task.

    // Headless there is no tray by design, which is no failure to report.
    if (app.state<Desktop>()) {
        if (auto st = tray::install_tray(app); !st) {
            log::warn(kTarget, "tray install failed", {{"error", st.error().display()}});
        }
    }

    if (context.runtime) {
        context.runtime->spawn([app](const rt::CancellationToken& token) { splash::run_splash(app, token); });
    }

    if (auto main = find_window(app, "main")) {
        std::weak_ptr<Window> weak = main;
        main->on_window_event([weak](const WindowEvent& e) {
            if (auto w = weak.lock()) on_main_window_event(*w, e);
        });
    }
    return ok_status();
}

void on_main_window_event(Window& main, const WindowEvent& event) {
    if (event.kind() != WindowEvent::Kind::CloseRequested) return;
    (void)main.hide();
    event.prevent_close();
}

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event, rt::Executor* runtime) {
    if (event.kind() != shell::RunEvent::Kind::ExitRequested) return;
    (void)app;
    if (!runtime) return;
    // Seam: with BackgroundManager managed, block on the runtime for its
    // shutdown (log, build_snapshot, save_snapshot) bounded by
    // kShutdownFlushLimit; without it there is nothing to flush.
}

bool block_on_with_limit(rt::Executor& runtime, std::function<void()> work, std::chrono::milliseconds limit) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    const auto until = std::chrono::steady_clock::now() + limit;
    runtime.spawn([done, work = std::move(work)] {
        work();
        {
            std::lock_guard lock(done->mutex);
            done->done = true;
        }
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mutex);
    return done->cv.wait_until(lock, until, [&] { return done->done; });
}

} // namespace veldana::app::setup
