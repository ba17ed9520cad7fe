#pragma once

#include "db/connection.hpp"
#include "error/result.hpp"
#include "python_server/supervisor.hpp"
#include "rt/executor.hpp"
#include "shell/app_handle.hpp"
#include "shell/desktop.hpp"
#include "shell/run_event.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The shell's set-up hook and run-event callback: everything that runs beside
// the window for the life of the process starts here, and an exit request
// flushes the job queues' snapshot within a time limit.
namespace veldana::app::setup {

// What the run function hands the hook besides the application.
struct SetupContext {
    std::shared_ptr<rt::Executor> runtime;          // the program's own runtime
    std::optional<db::DatabaseConnection> database; // none in tests of the shell alone
    std::optional<std::string> store_notice{};      // the database found empty after an earlier run
};

inline constexpr std::chrono::seconds kShutdownFlushLimit{5};
// How long the exit waits for the sidecar to be stopped.
inline constexpr std::chrono::seconds kSidecarStopLimit{3};
// How long the exit waits, after the flush, for the deletion sweeper's thread.
inline constexpr std::chrono::seconds kSweeperStopLimit{2};

// Threads for the start-up tasks that wait for seconds (the face bootstrap's
// delay and its enqueues, the splash's poll). The runtime's pool has one worker
// per core: on one or two cores such waits would hold all of it, and the exit
// flush could not start.
struct StartupWaits {
    std::shared_ptr<rt::Executor> threads = std::make_shared<rt::Executor>("veldana-waits", 2);
};

// Set at the shell's Ready event, once the browser bridge (if any) listens.
struct ShellReady {
    rt::CancellationToken latch; // cancelled = ready
};

// The supervisor's view of this application: status events to the pages, the
// sidecar beside the executable, the bridge's origin, its data folder and the
// secrets to mask in its output.
python_server::supervisor::SupervisorContext supervisor_context(const shell::AppHandle& app);

// Runs once on the main thread after the windows exist; always succeeds.
Status setup_app(const shell::AppHandle& app, const SetupContext& context);

// Acts on the exit request only: the bounded flush, then the exit goes ahead.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

// Turns the main window's close request into hiding it.
void on_main_window_event(shell::Window& main, const shell::WindowEvent& event);

} // namespace veldana::app::setup
