#include "shell/command_runtime.hpp"

namespace veldana::shell {

CommandRuntime::CommandRuntime(std::size_t threads) : thread_count_(threads == 0 ? 1 : threads) {}

CommandRuntime::~CommandRuntime() { stop(); }

void CommandRuntime::spawn(Task task) {
    rt::MutexLock lock(mutex_);
    if (stopped_) return; // the task and its responder are dropped: the call is rejected
    if (!executor_) executor_ = std::make_unique<rt::Executor>("shell-commands", thread_count_);
    // The handle is dropped at once: the task is detached.
    (void)executor_->spawn([task = std::move(task)](const rt::CancellationToken& token) { task(token); });
}

void CommandRuntime::stop() {
    std::unique_ptr<rt::Executor> executor;
    {
        rt::MutexLock lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        executor = std::move(executor_);
    }
    if (executor) executor->shutdown();
}

} // namespace veldana::shell
