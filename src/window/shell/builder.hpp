#pragma once

#include "error/result.hpp"
#include "shell/app_context.hpp"
#include "shell/app_handle.hpp"
#include "shell/bridge.hpp"
#include "shell/plugin.hpp"
#include "shell/router.hpp"
#include "shell/run_event.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The window shell's entry: build an application from its context, states,
// plugins, dispatcher and set-up hook, then run it until it exits.
//
//   auto app = shell::Builder(shell::build_app_context(shell::embedded_asset_store()))
//                  .manage(config)
//                  .plugin(store_plugin())
//                  .invoke_handler(dispatcher.handler())
//                  .setup([](const shell::AppHandle& h) { ...; return ok_status(); })
//                  .build();
//   int code = app->run([](const shell::AppHandle& h, const shell::RunEvent& e) { ... });
namespace veldana::shell {

using SetupHook = std::function<Status(const AppHandle&)>;

// A user interface over the core that runs the main thread's event loop: the
// native windows. Without one the application runs headless on the bridge.
class Frontend {
public:
    virtual ~Frontend() = default;
    // Starts serving pages; their calls go to `invoke`.
    virtual Status start(const AppHandle& app, InvokeFn invoke) = 0;
    // Runs the platform's loop on the calling (main) thread. `pump` runs the
    // queued main-thread tasks and any exit request; call it after each `wake`.
    // Once it returns false the application exits and the loop must return.
    virtual void run_loop(const std::function<bool()>& pump) = 0;
    // From any thread: have `pump` called soon on the main thread.
    virtual void wake() = 0;
    // After the loop returned: stop serving.
    virtual void stop() = 0;
};
using FrontendFactory = std::function<Result<std::unique_ptr<Frontend>>()>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

class App {
public:
    App(AppHandle handle, InvokeRouter router, std::optional<BridgeOptions> bridge, FrontendFactory frontend,
        bool exit_on_signals);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const AppHandle& handle() const { return handle_; }

    // Hands one invocation from a page to the router (the transports call this).
    void invoke(Invocation invocation) const { router_.route(std::move(invocation)); }

    // Serves the interface and runs the main loop on the calling thread until an
    // exit request goes through; returns its code. With a front end its loop
    // runs the main thread; otherwise the browser bridge serves the pages.
    Result<int> run(RunEventHandler handler);

    // The bridge while `run` serves it.
    const Bridge* bridge() const { return bridge_.get(); }

private:
    // One round of the main loop: main-thread tasks, then an exit request; false
    // once an exit went through.
    bool pump(const RunEventHandler& handler);

    AppHandle handle_;
    InvokeRouter router_;
    std::optional<BridgeOptions> bridge_options_;
    FrontendFactory frontend_factory_;
    bool exit_on_signals_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<Frontend> frontend_;
    int exit_code_ = 0;
};

class Builder {
public:
    explicit Builder(AppContext context);

    template <typename T>
    Builder& manage(std::shared_ptr<T> value) {
        pending_states_.push_back([value](const AppHandle& h) { h.manage<T>(value); });
        return *this;
    }
    template <typename T>
    Builder& manage(T value) {
        return manage<T>(std::make_shared<T>(std::move(value)));
    }

    Builder& plugin(Plugin plugin);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);
    // Where the headless interface listens; BridgeOptions::from_env() by default.
    Builder& bridge(BridgeOptions options);
    // No bridge at all (tests that drive App::invoke directly).
    Builder& without_bridge();
    // Native windows in place of the bridge.
    Builder& frontend(FrontendFactory factory);
    // SIGINT and SIGTERM become an exit request with code 0 while `run` runs (on
    // by default). Where the caller has blocked them for every thread, a thread
    // of the shell waits for them; otherwise a handler catches them.
    Builder& exit_on_signals(bool on);
    Builder& command_threads(std::size_t n);

    // Registers the states and plugins, then runs the plugins' and the
    // application's set-up hooks; a failing hook fails the build.
    Result<std::unique_ptr<App>> build();

private:
    std::optional<AppContext> context_;
    std::vector<std::function<void(const AppHandle&)>> pending_states_;
    std::vector<Plugin> plugins_;
    InvokeHandler handler_;
    SetupHook setup_;
    std::optional<BridgeOptions> bridge_;
    FrontendFactory frontend_;
    bool bridge_from_env_ = true;
    bool exit_on_signals_ = true;
    std::size_t command_threads_ = 8;
};

} // namespace veldana::shell
