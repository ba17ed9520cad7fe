/*
 * Hands exit requests and tasks from any thread to the main loop. Each is stored under the loop's
 * mutex, then the loop is woken.
 */
#include "shell/app_handle.hpp"

namespace veldana::shell {

AppCore::AppCore(AppContext ctx, std::size_t command_threads)
    : context(std::move(ctx)), command_runtime(command_threads) {}

namespace {

void wake(AppCore& core) {
    std::function<void()> waker;
    {
        rt::MutexLock lock(core.loop_mutex);
        // Copied out and called after unlocking, so the waker may take the same mutex itself.
        waker = core.loop_waker;
    }
    core.loop_wake.notify_all();
    if (waker) waker();
}

} // namespace

void AppHandle::exit(int code) const {
    {
        rt::MutexLock lock(core_->loop_mutex);
        // Replaces an earlier request the loop has not yet taken.
        core_->exit_request = code;
    }
    wake(*core_);
}

void AppHandle::run_on_main_thread(std::function<void()> task) const {
    {
        rt::MutexLock lock(core_->loop_mutex);
        core_->main_tasks.push_back(std::move(task));
    }
    wake(*core_);
}

} // namespace veldana::shell
