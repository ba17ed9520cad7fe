/*
 * Assembles the application and runs its main loop. The builder collects plugins, hooks and
 * options; build() spends the context on a shared core, runs the set-up steps and hands an App the
 * router and bridge options. App::run() starts the bridge, then takes tasks and exit requests from
 * the core until an exit goes through. Other threads reach the loop through the core's mutex and
 * condition variable, signals through a polled flag.
 */
#include "shell/builder.hpp"

#include "logging/log.hpp"

#include <chrono>
#include <csignal>

namespace veldana::shell {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::builder";

// A signal handler can only leave a flag behind; the main loop polls it. This is
// the one process-wide value of the shell, as signals are process-wide.
volatile std::sig_atomic_t g_exit_signal = 0;

extern "C" void on_exit_signal(int) { g_exit_signal = 1; }

} // namespace

Builder::Builder(AppContext context) : context_(std::move(context)) {}

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::bridge(BridgeOptions options) {
    bridge_ = std::move(options);
    // Otherwise build() would replace these options with those from the environment.
    bridge_from_env_ = false;
    return *this;
}

Builder& Builder::without_bridge() {
    bridge_.reset();
    bridge_from_env_ = false;
    return *this;
}

Builder& Builder::exit_on_signals(bool on) {
    exit_on_signals_ = on;
    return *this;
}

Builder& Builder::command_threads(std::size_t n) {
    command_threads_ = n;
    return *this;
}

Result<std::unique_ptr<App>> Builder::build() {
    if (!context_) return AppError::shell(LowerError{"builder used twice", "BuilderUsed"});
    auto core = std::make_shared<AppCore>(std::move(*context_), command_threads_);
    context_.reset();
    AppHandle handle(core);
    // Before the plugin and set-up hooks, so that they find the states in place.
    for (const auto& put : pending_states_) put(handle);

    std::map<std::string, PluginCommand> commands;
    for (const auto& p : plugins_) {
        // Plugin "fs" with command "read" is entered as "plugin:fs|read". emplace keeps the first
        // entry when a name comes twice.
        for (const auto& [name, fn] : p.commands) commands.emplace("plugin:" + p.name + "|" + name, fn);
    }
    for (const auto& p : plugins_) {
        if (!p.setup) continue;
        // Plugins are set up in the order they were added, and the first failure ends the build.
        if (auto st = p.setup(handle); !st) {
            log::error(kTarget, "plugin set-up failed", {{"plugin", p.name}, {"error", st.error().display()}});
            return std::move(st).error();
        }
    }
    if (setup_) {
        if (auto st = setup_(handle); !st) return std::move(st).error();
    }
    std::optional<BridgeOptions> bridge = bridge_;
    if (bridge_from_env_) {
        auto opts = BridgeOptions::from_env();
        if (!opts) return std::move(opts).error();
        bridge = std::move(opts).value();
    }
    return std::make_unique<App>(handle, InvokeRouter(handle, handler_, std::move(commands)), std::move(bridge),
                                 exit_on_signals_);
}

App::App(AppHandle handle, InvokeRouter router, std::optional<BridgeOptions> bridge, bool exit_on_signals)
    : handle_(std::move(handle)), router_(std::move(router)), bridge_options_(std::move(bridge)),
      exit_on_signals_(exit_on_signals) {}

App::~App() {
    // The bridge's callback uses router_, so the bridge is stopped while the App's members still
    // exist.
    if (bridge_) bridge_->stop();
    handle_.core()->command_runtime.stop();
}

Result<int> App::run(RunEventHandler handler) {
    auto& core = *handle_.core();
    if (bridge_options_) {
        auto b = Bridge::start(handle_, [this](Invocation inv) { router_.route(std::move(inv)); }, *bridge_options_);
        if (!b) return std::move(b).error();
        bridge_ = std::move(b).value();
    }
    if (exit_on_signals_) {
        // Cleared before the handlers go in, so that a signal left from an earlier run does not
        // end this one.
        g_exit_signal = 0;
        std::signal(SIGINT, on_exit_signal);
        std::signal(SIGTERM, on_exit_signal);
    }
    if (handler) handler(handle_, RunEvent::ready());

    int code = 0;
    for (;;) {
        std::deque<std::function<void()>> tasks;
        std::optional<int> exit_request;
        {
            std::unique_lock lock(core.loop_mutex);
            // A signal handler cannot notify the condition variable, so the wait ends at least
            // every 100 ms to let the flag be looked at.
            core.loop_wake.wait_for(lock, std::chrono::milliseconds(100),
                                    [&] { return !core.main_tasks.empty() || core.exit_request.has_value(); });
            // Taken under the lock but run without it, so a task may itself post a task or call
            // exit(); what it posts waits for the next turn.
            tasks.swap(core.main_tasks);
            exit_request.swap(core.exit_request);
        }
        for (auto& t : tasks) t();
        // A request made through exit() goes first and keeps its code; a signal asks for exit with
        // code 0.
        if (!exit_request && exit_on_signals_ && g_exit_signal) {
            g_exit_signal = 0;
            exit_request = 0;
        }
        if (!exit_request) continue;
        const RunEvent ev = RunEvent::exit_requested(*exit_request);
        if (handler) handler(handle_, ev);
        // The request was already taken out of the core, so after a refusal the loop goes on until
        // a new one comes.
        if (ev.exit_prevented()) continue;
        code = *exit_request;
        break;
    }
    if (bridge_) bridge_->stop();
    if (handler) handler(handle_, RunEvent::exit());
    if (exit_on_signals_) {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
    return code;
}

} // namespace veldana::shell
