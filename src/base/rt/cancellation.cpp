#include "rt/cancellation.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace veldana::rt {

struct CancellationToken::State {
    std::stop_source source;
    // Keeps the parent's state alive and forwards its cancellation to this one.
    std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
    auto st = std::make_shared<State>();
    // The callback holds a copy of the child's source, not the child's state, so
    // the parent never keeps a child alive.
    st->parent_link.emplace(state_->source.get_token(), [src = st->source]() mutable { src.request_stop(); });
    return CancellationToken(std::move(st));
}

void CancellationToken::cancel() const { state_->source.request_stop(); }

bool CancellationToken::is_cancelled() const { return state_->source.stop_requested(); }

std::stop_token CancellationToken::stop_token() const { return state_->source.get_token(); }

std::unique_ptr<CancelCallback> CancellationToken::on_cancel(std::function<void()> fn) const {
    return std::make_unique<CancelCallback>(state_->source.get_token(), std::move(fn));
}

void CancellationToken::wait() const {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop_token(), [] { return false; });
}

bool CancellationToken::wait_for(std::chrono::steady_clock::duration timeout) const {
    return wait_until(std::chrono::steady_clock::now() + timeout);
}

bool CancellationToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop_token(), deadline, [] { return false; });
    return is_cancelled();
}

} // namespace veldana::rt
