#pragma once

#include "rt/cancellation.hpp"
#include "shell/app_handle.hpp"

#include <chrono>
#include <functional>
#include <string>

// The splash task: keeps "splash" up until the sidecar reports "running", at
// most until the deadline and at least for the minimum, then closes it and
// shows and focuses "main".
namespace veldana::app::splash {

struct SplashTimings {
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds deadline{8000};
    std::chrono::milliseconds minimum{500};
};

// Reads the sidecar status record's `state` under the record's own lock.
using StatusReader = std::function<std::string()>;

// The task as the set-up hook starts it: the status handle comes from the
// managed sidecar handle when there is one.
void run_splash(const shell::AppHandle& app, const rt::CancellationToken& token = {});

// The same with the status reader given (empty: no status handle).
void run_splash_with(const shell::AppHandle& app, StatusReader status, SplashTimings timings = {},
                     const rt::CancellationToken& token = {});

} // namespace veldana::app::splash
