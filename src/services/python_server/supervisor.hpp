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
// back-off and relaunch, until it is cancelled or fails for good.
namespace veldana::python_server::supervisor {

inline constexpr std::string_view kStatusEvent = "python-server-status";

// Delivers a window event to the front end.
using EmitFn = std::function<Status(std::string_view event, const nlohmann::ordered_json& payload)>;

struct SupervisorTimings {
    std::chrono::milliseconds health_deadline{60000};
    std::chrono::milliseconds health_poll{500};
    std::chrono::milliseconds health_request{2000};
    std::chrono::milliseconds backoff_start{500};
    std::chrono::milliseconds backoff_cap{30000};
    // How long the sidecar's last words may take to arrive after its exit.
    std::chrono::milliseconds exit_output{2000};
    // Consecutive failed launches and health waits beyond this end in a permanent failure.
    std::uint32_t max_failures = 4;
};

// Everything a supervisor needs from the program.
struct SupervisorContext {
    EmitFn emit; // none: the status is only written
    sidecar::LaunchSettings launch;
    port_finder::PortRange ports;
    std::filesystem::path reserved_ports_file = port_finder::kReservedPortsFile;
    SupervisorTimings timings;
};

// A fresh secret for one launch: 32 random bytes as hex.
std::string make_launch_secret();

// Writes the status into the cell, then emits it (a failed emit is logged).
void set_status(const SupervisorContext& context, StatusCell& cell, const PythonServerStatus& status);

// How a wait for health ended.
enum class HealthWait { Healthy, NotHealthy, Exited };

// Polls "/health" until a 2xx answer, the deadline, the cancellation or the
// exit of `child`, which is looked at before each request: a sidecar that
// refuses to start is seen at once, not at the deadline.
HealthWait wait_healthy(std::uint16_t port, rt::Child& child, const SupervisorTimings& timings,
                        const rt::CancellationToken& token);

// The supervisor task's body. On a permanent failure it cancels `token`, so
// that a later start spawns a new supervisor.
void supervise(const SupervisorContext& context, std::shared_ptr<StatusCell> cell, rt::CancellationToken token);

} // namespace veldana::python_server::supervisor
