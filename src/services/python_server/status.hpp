#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/cancellation.hpp"
#include "rt/mutex.hpp"

// The sidecar's status record, the values the supervisor writes into it, and
// the cell that holds it.
namespace veldana::python_server {

// The record as the status command serializes it.
struct PythonServerInfo {
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> pid;
    std::string state; // "" until a supervisor writes the cell
    std::optional<std::string> last_error;
    // While "crashed": when the supervisor launches again, ms since the epoch.
    std::optional<std::int64_t> next_try_at;

    bool is_running() const { return state == "running"; }
    // {"port", "pid", "state", "last_error", "next_try_at"}, in this order.
    nlohmann::ordered_json to_json() const;
    bool operator==(const PythonServerInfo&) const = default;
};

// What a supervisor writes.
struct PythonServerStatus {
    enum class Kind { Stopped, Starting, Running, Crashed, FailedPermanent };
    Kind kind = Kind::Stopped;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::string reason;
    std::optional<std::int64_t> next_try_at; // Crashed: the next launch, ms since the epoch
    // The launch's secret, kept in the cell for the program's own calls; never
    // part of an event or of the serialized record.
    std::string secret;

    static PythonServerStatus stopped() { return {}; }
    static PythonServerStatus starting(std::uint16_t port, std::string secret) {
        return {Kind::Starting, port, 0, {}, {}, std::move(secret)};
    }
    static PythonServerStatus running(std::uint16_t port, std::uint32_t pid) {
        return {Kind::Running, port, pid, {}, {}, {}};
    }
    static PythonServerStatus crashed(std::string reason, std::optional<std::int64_t> next_try_at = std::nullopt) {
        return {Kind::Crashed, 0, 0, std::move(reason), next_try_at, {}};
    }
    static PythonServerStatus failed_permanent(std::string reason) {
        return {Kind::FailedPermanent, 0, 0, std::move(reason), {}, {}};
    }

    std::string_view state_text() const;
    // The "python-server-status" payload: "state" first, then the variant's keys.
    nlohmann::ordered_json event_payload() const;
};

// Wakes everyone who waits on any cell of one handle, so that a waiter keeps
// waiting across the handle's change of cell.
class StatusSignal {
public:
    void bump();
    std::uint64_t generation() const;
    // Waits until the generation differs from `seen`, the token is cancelled or
    // the deadline passes; the generation then.
    std::uint64_t wait_change(std::uint64_t seen, const rt::CancellationToken& token,
                              std::chrono::steady_clock::time_point deadline) const;

private:
    mutable rt::Mutex mutex_;
    mutable std::condition_variable_any cv_;
    std::uint64_t generation_ VELDANA_GUARDED_BY(mutex_) = 0;
};

// One supervisor's record. Written only by that supervisor; read by copying.
class StatusCell {
public:
    explicit StatusCell(std::shared_ptr<StatusSignal> signal = std::make_shared<StatusSignal>())
        : signal_(std::move(signal)) {}

    PythonServerInfo read() const;
    // The secret of the launch that wrote "starting" last; empty before.
    std::string secret() const;
    // Applies the status as the record's rules say (crashes keep port and pid).
    void apply(const PythonServerStatus& status);

private:
    std::shared_ptr<StatusSignal> signal_;
    mutable rt::Mutex mutex_;
    PythonServerInfo info_ VELDANA_GUARDED_BY(mutex_);
    std::string secret_ VELDANA_GUARDED_BY(mutex_);
};

} // namespace veldana::python_server
