/*
 * Leaves exit requests and tasks in the shared core under `loop_mutex`, then wakes the main loop
 * to act on them on its own thread.
 */
#include "shell/app_handle.hpp"

#include <thread>

namespace veldana::shell {

AppCore::AppCore(AppContext ctx, std::size_t command_threads)
    : context(std::move(ctx)), command_runtime(command_threads) {}

void AppHandle::exit(int code) const {
    {
        std::lock_guard lock(core_->loop_mutex);
        // Replaces an earlier request that the loop has not taken yet.
        core_->exit_request = code;
    }
    core_->loop_wake.notify_all();
}

void AppHandle::run_on_main_thread(std::function<void()> task) const {
    {
        std::lock_guard lock(core_->loop_mutex);
        core_->main_tasks.push_back(std::move(task));
    }
    core_->loop_wake.notify_all();
}

} // namespace veldana::shell
