#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veldana::shell {

// The shell's own runtime for command tasks, separate from the program's. Its
// threads start at the first spawn. Tasks still queued when it stops are
// dropped; their responders then reject the calls.
class CommandRuntime {
public:
    explicit CommandRuntime(std::size_t threads);
    ~CommandRuntime();
    CommandRuntime(const CommandRuntime&) = delete;
    CommandRuntime& operator=(const CommandRuntime&) = delete;

    // Detached: nobody waits for the task; it settles its promise itself.
    void spawn(std::function<void()> task);
    void stop();

private:
    void worker(std::stop_token stop);

    std::size_t thread_count_;
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::jthread> threads_;
    bool stopped_ = false;
};

} // namespace veldana::shell
