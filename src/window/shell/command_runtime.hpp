#pragma once

#include "rt/cancellation.hpp"
#include "rt/executor.hpp"
#include "rt/mutex.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace veldana::shell {

// The shell's own runtime for command tasks, separate from the program's: an
// rt::Executor created at the first spawn. Tasks still queued when it stops are
// dropped; their responders then reject the calls.
class CommandRuntime {
public:
    using Task = std::function<void(const rt::CancellationToken&)>;

    explicit CommandRuntime(std::size_t threads);
    ~CommandRuntime();
    CommandRuntime(const CommandRuntime&) = delete;
    CommandRuntime& operator=(const CommandRuntime&) = delete;

    // Detached: nobody waits for the task; it settles its promise itself. The
    // token is cancelled when the runtime stops.
    void spawn(Task task);
    void stop();

private:
    std::size_t thread_count_;
    rt::Mutex mutex_;
    std::unique_ptr<rt::Executor> executor_ VELDANA_GUARDED_BY(mutex_);
    bool stopped_ VELDANA_GUARDED_BY(mutex_) = false;
};

} // namespace veldana::shell
