/*
 * Fills the caller's builder with the plugins, the command handler, the set-up hook and one
 * run-event callback, then runs it. The native runner is tried first, and the browser bridge's app
 * is built only when that gives nothing back. Both get the same callback, which passes each event
 * to setup and, at Ready, picks up the restart request that is looked at after the run has ended.
 */
#include "app/launch.hpp"

#include "logging/log.hpp"
#include "platform/paths.hpp"
#include "platform/signals.hpp"
#include "shell/desktop.hpp"
#include "shell/plugins/dialog.hpp"
#include "shell/plugins/fs.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/process.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/store_plugin.hpp"
#include "shell/plugins/updater.hpp"
#include "shell/ui_mode.hpp"

#include <atomic>
#include <cstdlib>
#include <pthread.h>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace veldana::app::launch {

namespace {

constexpr std::string_view kLaunchTarget = "veldana_lib::app::launch";

// The stop signals are blocked in every thread; one thread takes them and
// asks the application to exit, which runs the shutdown flush.
shell::Plugin stop_signal_plugin(sigset_t signals) {
    shell::Plugin p;
    p.name = "stop-signals";
    p.setup = [signals](const shell::AppHandle& app) -> Status {
        platform::signals::route_stop_signals();
        // The thread is detached and holds its own copies of the handle and the signal set, so it
        // can go on waiting after this hook has returned. A failing sigwait ends it; after a
        // signal it waits for the next one.
        std::thread([app, signals] {
            for (;;) {
                int sig = 0;
                if (sigwait(&signals, &sig) != 0) return;
                log::info(kLaunchTarget, "stop signal received; shutting down", {{"signal", sig}});
                app.exit(0);
            }
        }).detach();
        return ok_status();
    };
    return p;
}

} // namespace

Result<int> run_shell(shell::Builder builder, std::shared_ptr<const commands::Registry> registry,
                      setup::SetupContext context, const NativeRunner& native, const sigset_t& stop_signals,
                      std::shared_ptr<shell::plugins::single_instance::Claim> instance,
                      std::shared_ptr<shell::plugins::store::StoreCollection> stores) {
    builder.plugin(shell::plugins::single_instance::single_instance_plugin(
        platform::paths::app_data_dir(),
        [](const shell::AppHandle& app, std::vector<std::string>, std::string) {
            auto main = shell::find_window(app, "main");
            log::info(kLaunchTarget, "another start handed over; bringing the main window forward",
                      {{"window", main != nullptr}});
            if (main) shell::show_and_focus(*main, true);
        },
        std::move(instance)));
    builder.plugin(stop_signal_plugin(stop_signals));
    builder.plugin(shell::plugins::store::store_plugin(std::move(stores)));
    builder.plugin(shell::plugins::opener::opener_plugin());
    builder.plugin(shell::plugins::dialog::dialog_plugin());
    builder.plugin(shell::plugins::fs::fs_plugin());
    builder.plugin(shell::plugins::updater::updater_plugin());
    builder.plugin(shell::plugins::process::process_plugin());
    builder.invoke_handler(commands::Dispatcher(std::move(registry)).handler());
    builder.setup([context](const shell::AppHandle& app) { return setup::setup_app(app, context); });
    // The stop-signals plugin already turns them into an exit request, so the shell is told not to
    // act on them itself.
    builder.exit_on_signals(false);

    shell::RunEventHandler on_event = [](const shell::AppHandle& app, const shell::RunEvent& e) {
        setup::on_run_event(app, e);
    };
    // A shared slot, because the handler is copied when it is handed on: whichever copy sees Ready
    // fills the slot that is read below. It stays null when Ready never came.
    auto restart_wanted = std::make_shared<std::shared_ptr<shell::plugins::process::RestartRequest>>();
    auto handler = [on_event, restart_wanted](const shell::AppHandle& app, const shell::RunEvent& e) {
        if (e.kind() == shell::RunEvent::Kind::Ready) {
            *restart_wanted = app.state<shell::plugins::process::RestartRequest>();
        }
        on_event(app, e);
    };

    // Empty means that no front end has run yet. A failed run is a value too, so an error from the
    // native shell is returned and does not lead to the bridge.
    std::optional<Result<int>> code;
    if (native && !shell::headless_ui()) {
        log::info(kLaunchTarget, "starting the native window shell");
        // The builder goes in by reference and is still needed for the build below when no display
        // could be opened.
        code = native(builder, handler);
        if (!code) log::warn(kLaunchTarget, "no display could be opened; serving the browser bridge instead");
    }
    if (!code) {
        auto app = builder.build();
        if (!app) return std::move(app).error();
        code = app.value()->run(handler);
    }
    // Tests the Result and not the number in it, so an exit code of 0 passes, while a failed run
    // is returned even if a restart was asked for.
    if (*code && *restart_wanted && (*restart_wanted)->requested)
        shell::plugins::process::restart_process((*restart_wanted)->program);
    return std::move(*code);
}

} // namespace veldana::app::launch
