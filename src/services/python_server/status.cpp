/*
 * Keeps a server's current state in a locked record and renders it as JSON, either as the full
 * record or as a smaller event. A write through apply() changes the record first and then bumps
 * the shared signal, while readers take copies. To miss no change, a waiter takes generation()
 * before it reads the cell and passes that number to wait_change().
 */
#include "python_server/status.hpp"

namespace veldana::python_server {

nlohmann::ordered_json PythonServerInfo::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // An empty optional becomes null, so the key is present in every state.
    out["port"] = port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json(nullptr);
    out["pid"] = pid ? nlohmann::ordered_json(*pid) : nlohmann::ordered_json(nullptr);
    out["state"] = state;
    out["last_error"] = last_error ? nlohmann::ordered_json(*last_error) : nlohmann::ordered_json(nullptr);
    out["next_try_at"] = next_try_at ? nlohmann::ordered_json(*next_try_at) : nlohmann::ordered_json(nullptr);
    return out;
}

std::string_view PythonServerStatus::state_text() const {
    switch (kind) {
    case Kind::Stopped: return "stopped";
    case Kind::Starting: return "starting";
    case Kind::Running: return "running";
    case Kind::Crashed: return "crashed";
    case Kind::FailedPermanent: return "failed_permanent";
    }
    return "stopped";
}

nlohmann::ordered_json PythonServerStatus::event_payload() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["state"] = state_text();
    switch (kind) {
    case Kind::Stopped: break;
    case Kind::Starting: out["port"] = port; break;
    case Kind::Running:
        out["port"] = port;
        out["pid"] = pid;
        break;
    case Kind::Crashed:
        out["reason"] = reason;
        // Left out when there is no next launch time, where to_json() writes null.
        if (next_try_at) out["next_try_at"] = *next_try_at;
        break;
    case Kind::FailedPermanent: out["reason"] = reason; break;
    }
    return out;
}

void StatusSignal::bump() {
    {
        rt::MutexLock lock(mutex_);
        ++generation_;
    }
    cv_.notify_all();
}

std::uint64_t StatusSignal::generation() const {
    rt::MutexLock lock(mutex_);
    return generation_;
}

std::uint64_t StatusSignal::wait_change(std::uint64_t seen, const rt::CancellationToken& token,
                                        std::chrono::steady_clock::time_point deadline) const {
    rt::MutexLock lock(mutex_);
    // The predicate is tested before sleeping: with seen 4 and generation_ 5 it returns 5 at once.
    // A result equal to seen means the deadline or a cancellation ended the wait.
    cv_.wait_until(lock, token.stop_token(), deadline, [&]() VELDANA_REQUIRES(mutex_) { return generation_ != seen; });
    return generation_;
}

PythonServerInfo StatusCell::read() const {
    rt::MutexLock lock(mutex_);
    return info_;
}

std::string StatusCell::secret() const {
    rt::MutexLock lock(mutex_);
    return secret_;
}

void StatusCell::apply(const PythonServerStatus& status) {
    {
        rt::MutexLock lock(mutex_);
        info_.state = std::string(status.state_text());
        // Any status but Crashed drops an earlier launch time.
        info_.next_try_at = status.kind == PythonServerStatus::Kind::Crashed ? status.next_try_at : std::nullopt;
        switch (status.kind) {
        case PythonServerStatus::Kind::Stopped:
            info_.port.reset();
            info_.pid.reset();
            info_.last_error.reset();
            secret_.clear();
            break;
        case PythonServerStatus::Kind::Starting:
            info_.port = status.port;
            info_.pid.reset();
            info_.last_error.reset();
            // An empty secret here also wipes the one from the previous launch.
            secret_ = status.secret;
            break;
        case PythonServerStatus::Kind::Running:
            info_.port = status.port;
            info_.pid = status.pid;
            info_.last_error.reset();
            // secret_ stays as Starting left it, because running() carries an empty one.
            break;
        case PythonServerStatus::Kind::Crashed:
        case PythonServerStatus::Kind::FailedPermanent: info_.last_error = status.reason; break;
        }
    }
    // Bumped after the cell's lock is released, so a woken waiter finds the record complete and
    // the two mutexes are never held together.
    signal_->bump();
}

} // namespace veldana::python_server
