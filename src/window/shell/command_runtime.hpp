#pragma once

#include "rt/cancellation.hpp"
#include "rt/executor.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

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
    std::mutex mutex_;
    std::unique_ptr<rt::Executor> executor_;
    bool stopped_ = false;
};

} // namespace veldana::shell
