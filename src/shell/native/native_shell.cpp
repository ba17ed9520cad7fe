/*
 * Runs the shell with real windows on GTK's main loop. A plugin creates the desktop while the
 * application is being built; the built App is then published to the page router, and only after
 * that do pages load. From there a 10 ms timer carries tasks and exit requests from the shared
 * core onto the GTK thread, until an exit request is accepted.
 */
#include "shell/native/native_shell.hpp"

#include "logging/log.hpp"
#include "shell/native/main_thread.hpp"
#include "shell/native/native_desktop.hpp"

#include <gtk/gtk.h>

#include <atomic>

namespace veldana::shell::native {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::native";

// The router, once the application is built; pages load only after that.
struct RouterSlot {
    // Null until the build has finished and again once the main loop has ended; calls arriving
    // then are rejected.
    std::atomic<const App*> app{nullptr};
};

// Lives on the stack of run while the timer holds a bare pointer to it, so pump removes its timer
// as it quits the loop.
struct Loop {
    AppHandle handle;
    RunEventHandler handler;
    int code = 0;
    bool exiting = false;
};

// Drains the application's main-thread queue and acts on an exit request, as
// the headless loop does.
gboolean pump(gpointer data) {
    auto* loop = static_cast<Loop*>(data);
    auto& core = *loop->handle.core();
    std::deque<std::function<void()>> tasks;
    std::optional<int> exit_request;
    {
        std::lock_guard lock(core.loop_mutex);
        // Work is taken out under the lock but run after it is released, so a task may queue more
        // tasks without deadlock; those wait for the next tick.
        tasks.swap(core.main_tasks);
        exit_request.swap(core.exit_request);
    }
    for (auto& t : tasks) t();
    if (!exit_request || loop->exiting) return G_SOURCE_CONTINUE;
    const RunEvent ev = RunEvent::exit_requested(*exit_request);
    if (loop->handler) loop->handler(loop->handle, ev);
    // The swap has already consumed the request, so a prevented exit is forgotten and needs a new
    // request.
    if (ev.exit_prevented()) return G_SOURCE_CONTINUE;
    loop->code = *exit_request;
    loop->exiting = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

} // namespace

bool display_available() {
    static const bool ok = gtk_init_check(nullptr, nullptr);
    return ok;
}

std::optional<Result<int>> run(Builder& builder, RunEventHandler handler) {
    // An empty optional means no display; a failed build comes back as an error inside it.
    if (!display_available()) return std::nullopt;
    bind_main_thread();

    auto slot = std::make_shared<RouterSlot>();
    auto desktop_slot = std::make_shared<std::shared_ptr<NativeDesktop>>();
    Plugin windows;
    windows.name = "native-windows";
    windows.setup = [slot, desktop_slot](const AppHandle& h) -> Status {
        auto desktop = NativeDesktop::create(h, [slot](Invocation inv) {
            if (const App* app = slot->app.load()) {
                app->invoke(std::move(inv));
            } else {
                inv.responder.reject("the application is still starting");
            }
        });
        h.manage<app::Desktop>(std::shared_ptr<app::Desktop>(desktop));
        *desktop_slot = desktop;
        return ok_status();
    };
    builder.plugin(std::move(windows)).without_bridge().exit_on_signals(false);

    auto built = builder.build();
    if (!built) return Result<int>(std::move(built).error());
    std::unique_ptr<App> app = std::move(built).value();
    slot->app = app.get();
    if (*desktop_slot) (*desktop_slot)->load_pages();
    log::info(kTarget, "native windows up");

    Loop loop{app->handle(), std::move(handler)};
    if (loop.handler) loop.handler(loop.handle, RunEvent::ready());
    g_timeout_add(10, pump, &loop);
    gtk_main();
    if (loop.handler) loop.handler(loop.handle, RunEvent::exit());
    // Cleared before the shutdown, because the App is destroyed when run returns.
    slot->app = nullptr;
    if (*desktop_slot) (*desktop_slot)->shutdown();
    main_loop_ended();
    return Result<int>(loop.code);
}

} // namespace veldana::shell::native
