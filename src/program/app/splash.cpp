/*
 * Polls a status reader until it gives "running" or the deadline passes, waits out the rest of the
 * minimum time, then swaps the two windows. Cancelling the token during either wait ends the task
 * with both windows left as they are.
 */
#include "app/splash.hpp"

#include "logging/log.hpp"
#include "python_server/server.hpp"
#include "rt/sleep.hpp"
#include "shell/desktop.hpp"

namespace veldana::app::splash {

namespace {

constexpr std::string_view kTarget = "veldana_lib::app::splash";

// The status handle of the managed sidecar handle, taken once under its lock.
StatusReader sidecar_status(const shell::AppHandle& app) {
    auto server = app.state<python_server::PythonServer>();
    // With an empty reader the poll can never succeed, so the splash stays until the deadline.
    if (!server) return {};
    // The watch reads whichever cell is current, so a restart during the
    // splash is followed.
    return [watch = server->watch()] { return watch.current().state; };
}

} // namespace

void run_splash(const shell::AppHandle& app, const rt::CancellationToken& token) {
    run_splash_with(app, sidecar_status(app), SplashTimings{}, token);
}

void run_splash_with(const shell::AppHandle& app, StatusReader status, SplashTimings timings,
                     const rt::CancellationToken& token) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto deadline = start + timings.deadline;
    for (;;) {
        if (status && status() == "running") break;
        // Looked at once per poll, so with the defaults the splash can outlast its 8000 ms by
        // about one 100 ms step.
        if (clock::now() > deadline) {
            log::info(kTarget, "splash: deadline reached without python ready; showing UI anyway");
            break;
        }
        if (!rt::sleep_for(timings.poll, token)) return;
    }
    const auto elapsed = clock::now() - start;
    // With the defaults, "running" seen after 200 ms leaves 300 ms to wait; after 500 ms or more
    // there is no wait.
    if (elapsed < timings.minimum && !rt::sleep_for(timings.minimum - elapsed, token)) return;

    if (auto splash = shell::find_window(app, "splash")) (void)splash->close();
    if (auto main = shell::find_window(app, "main")) shell::show_and_focus(*main, false);
}

} // namespace veldana::app::splash
