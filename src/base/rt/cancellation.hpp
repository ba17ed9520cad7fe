#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace veldana::rt {

// Runs its function once when the token it was registered on is cancelled (at
// once, on the registering thread, if it already was). Destroying it unregisters
// the function and waits for a run in progress on another thread.
using CancelCallback = std::stop_callback<std::function<void()>>;

// A shared cancellation flag built on std::stop_source. Copies share the flag.
// A child is cancelled with its parent (and its parent's ancestors) but cancelling
// a child leaves the parent untouched. Every blocking wait of the kit takes one.
class CancellationToken {
public:
    // A fresh root token, not cancelled.
    CancellationToken();

    // A token cancelled when this one is, and cancellable on its own.
    CancellationToken child() const;

    // Idempotent; wakes every wait on this token and its children.
    void cancel() const;
    bool is_cancelled() const;

    // The standard token, for std::condition_variable_any and std::jthread waits.
    std::stop_token stop_token() const;

    // Registers fn to run on cancellation; keep the returned object alive as long
    // as fn may run.
    [[nodiscard]] std::unique_ptr<CancelCallback> on_cancel(std::function<void()> fn) const;

    // Blocks until cancelled.
    void wait() const;
    // Blocks until cancelled or the time is up; true when cancelled.
    bool wait_for(std::chrono::steady_clock::duration timeout) const;
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace veldana::rt
