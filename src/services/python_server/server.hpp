#pragma once

#include "python_server/status.hpp"
#include "python_server/supervisor.hpp"
#include "rt/cancellation.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The managed handle of the sidecar: its supervisor's status cell and token,
// and the watch through which every holder follows whichever cell is current.
namespace veldana::python_server {

// Where the program's own calls go: the sidecar's base URL and the secret its
// processing and destructive endpoints want.
struct SidecarEndpoint {
    std::string base_url; // "http://127.0.0.1:{port}", or PYTHON_SERVER_URL
    std::string secret;   // empty: send none
    std::optional<std::uint16_t> port;
};

// An external sidecar named by PYTHON_SERVER_URL (with VELDANA_SIDECAR_SECRET
// as its secret), read once when the handle is made.
struct ExternalSidecar {
    std::string base_url;
    std::string secret;
    static std::optional<ExternalSidecar> from_env();
};

class PythonServer;

// A cheap, copyable view of a handle's current status. It follows the handle
// through stop, start and restart: every read goes to the cell that the latest
// start installed, never to a copy taken earlier.
class StatusWatch {
public:
    StatusWatch() = default;

    PythonServerInfo current() const;
    // The endpoint for the program's calls: the external sidecar when one is
    // named, else the current record's port (also while "starting" or
    // "crashed"); none while the record holds no port.
    std::optional<SidecarEndpoint> endpoint() const;
    // Waits until the current record is "running", the token is cancelled or
    // the time is up; the record then.
    PythonServerInfo wait_running(const rt::CancellationToken& token, std::chrono::milliseconds limit) const;
    // Waits until the current record satisfies `pred` (or token/limit); the record then.
    PythonServerInfo wait_until(const std::function<bool(const PythonServerInfo&)>& pred,
                                const rt::CancellationToken& token, std::chrono::milliseconds limit) const;

    // Whether the sidecar the program's calls go to can take them: the
    // supervised one's record says "running", or the external one answered
    // its last health probe.
    bool healthy() const;
    // True while a watched sidecar is not healthy: calls to it would fail in a
    // millisecond, so work for it waits instead.
    bool reports_down() const { return shared_ && !healthy(); }
    // Waits until healthy() is `wanted`, the token is cancelled or the time is up; healthy() then.
    bool wait_health(bool wanted, const rt::CancellationToken& token, std::chrono::milliseconds limit) const;
    // A call to the external sidecar could not reach it: it counts as down
    // until its next probe answers, which is made at once.
    void report_unreachable() const;

    bool valid() const { return shared_ != nullptr; }

private:
    friend class PythonServer;
    struct Shared;
    explicit StatusWatch(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<const Shared> shared_;
};

class PythonServer {
public:
    explicit PythonServer(supervisor::SupervisorContext context = {},
                          std::optional<ExternalSidecar> external = ExternalSidecar::from_env());
    // Stops every supervisor and waits for them, so the sidecar ends with the program.
    ~PythonServer();
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;

    // The context of later starts (the set-up hook gives the application's).
    void configure(supervisor::SupervisorContext context);

    // Starts a supervisor unless one runs (then logs and changes nothing).
    // Each start installs a new cell; false when one was running already.
    bool start_supervisor();
    // Cancels the running supervisor, if any; the cell stays.
    void stop();
    // stop, a pause of `pause` (cut short by the token), then start.
    bool restart(const rt::CancellationToken& token, std::chrono::milliseconds pause = std::chrono::milliseconds(500));
    // Cancels every supervisor and waits at most `limit` for them to kill
    // their sidecars; true when all ended in time.
    bool shutdown(std::chrono::milliseconds limit);

    PythonServerInfo status() const { return watch().current(); }
    StatusWatch watch() const { return StatusWatch(shared_); }
    // The cell that the latest start installed.
    std::shared_ptr<StatusCell> current_cell() const;
    bool supervisor_running() const;

private:
    struct Run {
        rt::CancellationToken token;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };
    void reap_finished_locked() VELDANA_REQUIRES(mutex_);

    std::shared_ptr<StatusWatch::Shared> shared_;
    mutable rt::Mutex mutex_;
    supervisor::SupervisorContext context_ VELDANA_GUARDED_BY(mutex_);
    std::optional<rt::CancellationToken> token_ VELDANA_GUARDED_BY(mutex_);
    std::vector<std::unique_ptr<Run>> runs_ VELDANA_GUARDED_BY(mutex_);
    // Probes an external sidecar's "/health" for as long as the handle lives.
    std::jthread external_probe_;
};

// The handle as the rest of the program holds it.
using PythonServerHandle = std::shared_ptr<PythonServer>;

} // namespace veldana::python_server
