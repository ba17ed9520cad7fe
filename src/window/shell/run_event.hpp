#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace veldana::shell {

// What the run-event callback hears: the loop is ready, an exit was requested
// (with its code; the callback may keep the application running), or the
// application is exiting.
class RunEvent {
public:
    enum class Kind { Ready, ExitRequested, Exit };

    static RunEvent ready() { return RunEvent(Kind::Ready, std::nullopt); }
    static RunEvent exit_requested(std::optional<int> code) { return RunEvent(Kind::ExitRequested, code); }
    static RunEvent exit() { return RunEvent(Kind::Exit, std::nullopt); }

    Kind kind() const { return kind_; }
    // The requested exit code; none when the request carries no code.
    std::optional<int> code() const { return code_; }
    // ExitRequested only: the application keeps running.
    void prevent_exit() const { prevented_->store(true); }
    bool exit_prevented() const { return prevented_->load(); }

private:
    RunEvent(Kind k, std::optional<int> code)
        : kind_(k), code_(code), prevented_(std::make_shared<std::atomic<bool>>(false)) {}

    Kind kind_;
    std::optional<int> code_;
    std::shared_ptr<std::atomic<bool>> prevented_;
};

} // namespace veldana::shell
