#pragma once

#include "error/result.hpp"
#include "python_server/port_finder.hpp"
#include "python_server/sidecar.hpp"
#include "python_server/status.hpp"
#include "rt/cancellation.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

// The loop that keeps one sidecar alive: port, launch, health wait, watch,
// back-off and relaunch, until it is cancelled. It never gives up: a sidecar
// that cannot start now may start later (a model file put back, a port freed,
// a machine with memory again), so past a streak of failures it only waits longer.
namespace veldana::python_server::supervisor {

inline constexpr std::string_view kStatusEvent = "python-server-status";

// Delivers a window event to the front end.
using EmitFn = std::function<Status(std::string_view event, const nlohmann::ordered_json& payload)>;

struct SupervisorTimings {
    std::chrono::milliseconds health_deadline{60000};
    std::chrono::milliseconds health_poll{500};
    std::chrono::milliseconds health_request{2000};
    // How often an external sidecar that answered is asked again.
    std::chrono::milliseconds external_check{5000};
    std::chrono::milliseconds backoff_start{500};
    std::chrono::milliseconds backoff_cap{30000};
    // Past `max_failures` consecutive failures the back-off doubles up to this.
    std::chrono::milliseconds retry_cap{300000};
    // How long the sidecar's last words may take to arrive after its exit.
    std::chrono::milliseconds exit_output{2000};
    // Consecutive failed launches and health waits beyond this are a streak: the
    // reason then names its length and kind, and the back-off grows to `retry_cap`.
    std::uint32_t max_failures = 4;
};

// Everything a supervisor needs from the program.
struct SupervisorContext {
    EmitFn emit; // none: the status is only written
    sidecar::LaunchSettings launch;
    port_finder::PortRange ports;
    std::filesystem::path reserved_ports_file = port_finder::kReservedPortsFile;
    SupervisorTimings timings;
    // Tests: called with the port chosen, before the launch that tries it.
    std::function<void(std::uint16_t)> port_chosen;
};

// A fresh secret for one launch: 32 random bytes as hex.
std::string make_launch_secret();

// Writes the status into the cell, then emits it (a failed emit is logged).
void set_status(const SupervisorContext& context, StatusCell& cell, const PythonServerStatus& status);

// How a wait for health ended.
enum class HealthWait { Healthy, NotHealthy, Exited };

// The port the child says it holds, read from its port pipe; nothing when it
// exited (or closed the pipe and exited), the deadline passed or the token was
// cancelled first, with how the wait ended in `ended`.
std::optional<std::uint16_t> wait_reported_port(sidecar::SpawnedSidecar& child, const SupervisorTimings& timings,
                                                const rt::CancellationToken& token, HealthWait& ended);

// Polls "/health" until a 2xx answer, the deadline, the cancellation or the
// exit of `child`, which is looked at before each request: a sidecar that
// refuses to start is seen at once, not at the deadline.
HealthWait wait_healthy(std::uint16_t port, rt::Child& child, const SupervisorTimings& timings,
                        const rt::CancellationToken& token);

// The supervisor task's body; it ends only when `token` is cancelled.
void supervise(const SupervisorContext& context, std::shared_ptr<StatusCell> cell, rt::CancellationToken token);

} // namespace veldana::python_server::supervisor
