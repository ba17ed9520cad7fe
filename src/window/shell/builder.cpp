/*
 * Assembles the application and runs its main loop. Builder collects the parts, and build()
 * consumes the context, installs the states, runs the set-up hooks and returns an App that has not
 * started yet. App::run starts either the front end or the bridge, then has pump called repeatedly
 * to run queued main-thread tasks and decide on exit requests. Other threads reach the loop
 * through the fields guarded by the core's loop_mutex, while a signal arrives through a flag or a
 * waiting thread.
 */
#include "shell/builder.hpp"

#include "logging/log.hpp"

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace veldana::shell {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::builder";

// A signal handler can only leave a flag behind; the main loop polls it. This is
// the one process-wide value of the shell, as signals are process-wide.
volatile std::sig_atomic_t g_exit_signal = 0;

extern "C" void on_exit_signal(int) { g_exit_signal = 1; }

// Turns SIGINT and SIGTERM into an exit request for as long as it lives.
class SignalWatch {
public:
    explicit SignalWatch(AppHandle app) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigset_t current;
        // With a null set this only reads the calling thread's mask. The waiter thread inherits
        // that mask, and sigtimedwait needs the signals blocked.
        pthread_sigmask(SIG_BLOCK, nullptr, &current);
        if (sigismember(&current, SIGINT) && sigismember(&current, SIGTERM)) {
            // Blocked everywhere by the caller: only a sigwait sees them.
            waiter_ = std::jthread([this, app](std::stop_token stop) {
                const timespec tick{0, 200'000'000};
                while (!stop.stop_requested()) {
                    // Returns after at most 200 ms without a signal, so a stop request is noticed
                    // soon and the destructor's join stays short.
                    if (sigtimedwait(&set_, nullptr, &tick) > 0) app.exit(0);
                }
            });
        } else {
            // Clears a signal left over from an earlier run, which would otherwise end this one at
            // once.
            g_exit_signal = 0;
            std::signal(SIGINT, on_exit_signal);
            std::signal(SIGTERM, on_exit_signal);
            handlers_ = true;
        }
    }
    ~SignalWatch() {
        if (handlers_) {
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGTERM, SIG_DFL);
        }
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    sigset_t set_;
    bool handlers_ = false;
    // Declared last so that it is destroyed first: its destructor requests the stop and joins
    // while set_, which the thread reads, still exists.
    std::jthread waiter_;
};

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
    // An explicit choice, here or in without_bridge, keeps build() from reading the environment.
    bridge_from_env_ = false;
    return *this;
}

Builder& Builder::without_bridge() {
    bridge_.reset();
    bridge_from_env_ = false;
    return *this;
}

Builder& Builder::frontend(FrontendFactory factory) {
    frontend_ = std::move(factory);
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
    // The context is moved out below, so a Builder can build once.
    if (!context_) return AppError::shell(LowerError{"builder used twice", "BuilderUsed"});
    auto core = std::make_shared<AppCore>(std::move(*context_), command_threads_);
    context_.reset();
    AppHandle handle(core);
    for (const auto& put : pending_states_) put(handle);

    std::map<std::string, PluginCommand> commands;
    for (const auto& p : plugins_) {
        // Command "read" of plugin "fs" becomes "plugin:fs|read". emplace keeps the first entry
        // when a name repeats.
        for (const auto& [name, fn] : p.commands) commands.emplace("plugin:" + p.name + "|" + name, fn);
    }
    // Set-ups run in the order of registration, after the pending states are in place and before
    // the application's own hook. The first failure ends the build.
    for (const auto& p : plugins_) {
        if (!p.setup) continue;
        if (auto st = p.setup(handle); !st) {
            log::error(kTarget, "plugin set-up failed", {{"plugin", p.name}, {"error", st.error().display()}});
            return std::move(st).error();
        }
    }
    if (setup_) {
        if (auto st = setup_(handle); !st) return std::move(st).error();
    }
    std::optional<BridgeOptions> bridge = bridge_;
    if (bridge_from_env_ && !frontend_) {
        auto opts = BridgeOptions::from_env();
        if (!opts) return std::move(opts).error();
        bridge = std::move(opts).value();
    }
    return std::make_unique<App>(handle, InvokeRouter(handle, handler_, std::move(commands)), std::move(bridge),
                                 frontend_, exit_on_signals_);
}

App::App(AppHandle handle, InvokeRouter router, std::optional<BridgeOptions> bridge, FrontendFactory frontend,
         bool exit_on_signals)
    : handle_(std::move(handle)), router_(std::move(router)), bridge_options_(std::move(bridge)),
      frontend_factory_(std::move(frontend)), exit_on_signals_(exit_on_signals) {}

App::~App() {
    // Calls stop coming in before the command runtime that serves them is stopped. This also
    // covers a run() that returned early with an error.
    if (bridge_) bridge_->stop();
    if (frontend_) frontend_->stop();
    handle_.core()->command_runtime.stop();
}

// Does one round of main-loop work; false means the loop should end, with exit_code_ set.
bool App::pump(const RunEventHandler& handler) {
    auto& core = *handle_.core();
    std::deque<std::function<void()>> tasks;
    std::optional<int> exit_request;
    {
        rt::MutexLock lock(core.loop_mutex);
        // Tasks are taken under the lock but run without it, so a task may queue another; that one
        // waits for the next round.
        tasks.swap(core.main_tasks);
        exit_request.swap(core.exit_request);
    }
    for (auto& t : tasks) t();
    if (!exit_request && g_exit_signal) {
        g_exit_signal = 0;
        exit_request = 0;
    }
    if (!exit_request) return true;
    const RunEvent ev = RunEvent::exit_requested(*exit_request);
    if (handler) handler(handle_, ev);
    // A prevented request is already consumed, so the loop goes on until a new one arrives.
    if (ev.exit_prevented()) return true;
    exit_code_ = *exit_request;
    return false;
}

Result<int> App::run(RunEventHandler handler) {
    auto& core = *handle_.core();
    // Captures this, so the bridge and front end must be stopped before router_ is destroyed.
    const InvokeFn invoke = [this](Invocation inv) { router_.route(std::move(inv)); };
    if (frontend_factory_) {
        auto made = frontend_factory_();
        if (!made) return std::move(made).error();
        frontend_ = std::move(made).value();
        if (auto st = frontend_->start(handle_, invoke); !st) return std::move(st).error();
        rt::MutexLock lock(core.loop_mutex);
        core.loop_waker = [f = frontend_.get()] { f->wake(); };
    } else if (bridge_options_) {
        auto b = Bridge::start(handle_, invoke, *bridge_options_);
        if (!b) return std::move(b).error();
        bridge_ = std::move(b).value();
        handle_.manage(BridgeOrigin{bridge_->origin()});
        if (bridge_options_->print_url) handle_.manage(BridgeAddress{bridge_->url()});
    }
    std::optional<SignalWatch> signals;
    if (exit_on_signals_) signals.emplace(handle_);
    if (handler) handler(handle_, RunEvent::ready());

    if (frontend_) {
        frontend_->run_loop([&] { return pump(handler); });
        rt::MutexLock lock(core.loop_mutex);
        // The waker holds a raw pointer to the front end, so it is removed once the loop has
        // ended.
        core.loop_waker = nullptr;
    } else {
        for (;;) {
            {
                rt::MutexLock lock(core.loop_mutex);
                // The timeout lets a caught signal through.
                core.loop_wake.wait_for(lock, std::chrono::milliseconds(100), [&]() VELDANA_REQUIRES(core.loop_mutex) {
                    return !core.main_tasks.empty() || core.exit_request.has_value();
                });
            }
            if (!pump(handler)) break;
        }
    }
    // Where handlers were installed, this restores the default action, so another Ctrl-C during a
    // slow shutdown ends the process.
    signals.reset();
    if (bridge_) bridge_->stop();
    if (frontend_) frontend_->stop();
    if (handler) handler(handle_, RunEvent::exit());
    return exit_code_;
}

} // namespace veldana::shell
