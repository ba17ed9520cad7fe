#include "python_server/supervisor.hpp"

#include "http/client.hpp"
#include "logging/log.hpp"
#include "rt/sleep.hpp"

#include <openssl/rand.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <random>

namespace veldana::python_server::supervisor {

namespace {

constexpr std::string_view kTarget = "veldana_lib::python_server::supervisor";

std::string exit_code_text(const rt::ExitStatus& status) {
    return status.code ? "Some(" + std::to_string(*status.code) + ")" : "None";
}

std::string exit_reason(const Result<rt::ExitStatus>& waited) {
    if (!waited) return "wait failed: " + waited.error().display();
    return "python exited: " + exit_code_text(*waited);
}

// The exit code of a sidecar that ended before it was healthy, and the last
// line it wrote to standard error, which is where it says why it refused.
std::string start_exit_detail(sidecar::SpawnedSidecar& child, const SupervisorTimings& timings) {
    auto waited = child.child.wait({});
    std::string detail = waited ? exit_code_text(*waited) : "wait failed: " + waited.error().display();
    if (auto said = child.last_stderr_line->after_end(timings.exit_output); !said.empty()) detail += ": " + said;
    return detail;
}

} // namespace

std::string make_launch_secret() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The generator of OpenSSL does not fail once seeded; a secret that
        // nobody can guess is still needed, so take the kernel's.
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

void set_status(const SupervisorContext& context, StatusCell& cell, const PythonServerStatus& status) {
    cell.apply(status);
    if (!context.emit) return;
    if (auto st = context.emit(kStatusEvent, status.event_payload()); !st)
        log::warn(kTarget, "failed to emit python-server-status", {{"error", st.error().display()}});
}

std::optional<std::uint16_t> wait_reported_port(sidecar::SpawnedSidecar& child, const SupervisorTimings& timings,
                                                const rt::CancellationToken& token, HealthWait& ended) {
    const auto deadline = std::chrono::steady_clock::now() + timings.health_deadline;
    const int fd = child.port_pipe.fd();
    std::string said;
    bool closed = fd < 0;
    ended = HealthWait::NotHealthy;
    for (;;) {
        if (token.is_cancelled()) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        if (closed) {
            // Closed without a port: it is ending, or will be killed at the deadline.
            if (auto gone = child.child.try_wait(); gone && *gone) {
                ended = HealthWait::Exited;
                return std::nullopt;
            }
            rt::sleep_for(std::min<std::chrono::milliseconds>(timings.health_poll, std::chrono::milliseconds(50)),
                          token);
            continue;
        }
        // Short slices: the token is looked at between them.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (rc < 0 && errno != EINTR) return std::nullopt;
        if (rc <= 0) continue;
        char chunk[16];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed = true;
            continue;
        }
        said.append(chunk, static_cast<std::size_t>(n));
        if (const auto nl = said.find('\n'); nl != std::string::npos) {
            unsigned port = 0;
            const auto [end, ec] = std::from_chars(said.data(), said.data() + nl, port);
            if (ec != std::errc() || end != said.data() + nl || port == 0 || port > 65535) {
                log::error(kTarget, "python server told an unreadable port",
                           {{"said", debug_quote(said.substr(0, nl))}});
                return std::nullopt;
            }
            return static_cast<std::uint16_t>(port);
        }
        if (said.size() > 8) return std::nullopt;
    }
}

HealthWait wait_healthy(std::uint16_t port, rt::Child& child, const SupervisorTimings& timings,
                        const rt::CancellationToken& token) {
    std::optional<http::Client> client;
    try {
        client.emplace(http::ClientOptions{}.with_timeout(timings.health_request));
    } catch (const std::exception& e) {
        log::error(kTarget, "failed to build health-check client", {{"error", std::string(e.what())}});
        return HealthWait::NotHealthy;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    const auto deadline = std::chrono::steady_clock::now() + timings.health_deadline;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return HealthWait::NotHealthy;
        if (token.is_cancelled()) return HealthWait::NotHealthy;
        // A failed look counts as not ended: the deadline still bounds the wait.
        if (auto ended = child.try_wait(); ended && *ended) return HealthWait::Exited;
        auto answer = client->send(http::Request::get(url), token);
        if (answer && answer->is_success()) {
            log::info(kTarget, "python server is healthy", {{"port", unsigned(port)}});
            return HealthWait::Healthy;
        }
        // Not cut short by cancellation: the loop head sees it next.
        rt::sleep_for(timings.health_poll, {});
    }
}

void supervise(const SupervisorContext& context, std::shared_ptr<StatusCell> cell, rt::CancellationToken token) {
    const auto& timings = context.timings;
    std::uint32_t failures = 0;
    auto backoff = timings.backoff_start;
    // The crash is written with the moment of the next launch, then waited for.
    auto crash_and_wait = [&](const std::string& reason) {
        const auto next = std::chrono::system_clock::now() + backoff;
        set_status(context, *cell,
                   PythonServerStatus::crashed(
                       reason, std::chrono::duration_cast<std::chrono::milliseconds>(next.time_since_epoch()).count()));
        rt::sleep_for(backoff, token);
        backoff =
            std::min(backoff * 2, failures > timings.max_failures ? std::max(timings.retry_cap, timings.backoff_cap)
                                                                  : timings.backoff_cap);
    };
    // A failure of a streak past its limit says how long the streak is.
    auto counted = [&](const std::string& reason, const std::string& kind, const std::string& detail) {
        ++failures;
        return failures > timings.max_failures ? std::to_string(failures) + kind + detail : reason;
    };
    for (;;) {
        if (token.is_cancelled()) return;
        // Only a first try for the child: whoever holds every port of the
        // range, or takes the chosen one meanwhile, the child binds another.
        const std::uint16_t wanted =
            port_finder::find_free_port(context.ports, context.reserved_ports_file).value_or(std::uint16_t{0});
        if (wanted == 0)
            log::warn(kTarget, "no free port in " + std::to_string(context.ports.first) + "-" +
                                   std::to_string(context.ports.last) +
                                   "; the python server takes one the system picks");
        if (context.port_chosen) context.port_chosen(wanted);
        const std::string secret = make_launch_secret();
        // The port tried first is shown while the child starts, without the
        // secret: until the child tells its port, nothing there is known to be ours.
        if (wanted != 0) set_status(context, *cell, PythonServerStatus::starting(wanted, {}));

        auto spawned = sidecar::spawn_sidecar(context.launch, wanted, secret);
        if (!spawned) {
            log::error(kTarget, "failed to spawn python server", {{"error", spawned.error()}});
            crash_and_wait(
                counted("spawn failed: " + spawned.error(), " consecutive spawn failures: ", spawned.error()));
            continue;
        }
        auto& child = *spawned;

        // Nothing goes to a port, not even a health probe, before the child
        // says it holds it: a port told through its own pipe is its own.
        HealthWait health = HealthWait::NotHealthy;
        const auto port = wait_reported_port(child, timings, token, health);
        if (port) {
            // Now the secret is the record's: calls go to the child's own port.
            if (*port != wanted)
                set_status(context, *cell, PythonServerStatus::starting(*port, secret));
            else
                cell->apply(PythonServerStatus::starting(*port, secret));
            health = wait_healthy(*port, child.child, timings, token);
        }
        if (health != HealthWait::Healthy) {
            std::string reason = "health check timeout";
            std::string streak = " consecutive health failures";
            std::string detail;
            if (health == HealthWait::Exited) {
                // The sidecar's own words say why it will not start.
                detail = start_exit_detail(child, timings);
                reason = "python exited during start: " + detail;
                streak = " consecutive exits during start: ";
                log::error(kTarget, "python server exited before it was healthy", {{"reason", reason}});
            } else {
                log::error(kTarget, "python server did not become healthy within " +
                                        std::to_string(timings.health_deadline.count() / 1000) + "s");
            }
            sidecar::kill_child_tree(child);
            crash_and_wait(counted(reason, streak, detail));
            continue;
        }

        set_status(context, *cell, PythonServerStatus::running(*port, child.pid));
        failures = 0;
        backoff = timings.backoff_start;

        auto waited = child.child.wait(token);
        if (!waited && waited.error().is(AppError::Variant::Cancelled)) {
            log::info(kTarget, "supervisor cancelled; killing python child");
            sidecar::kill_child_tree(child);
            set_status(context, *cell, PythonServerStatus::stopped());
            return;
        }
        const std::string reason = exit_reason(waited);
        log::warn(kTarget, "python server child exited; will restart", {{"reason", reason}});
        crash_and_wait(reason);
    }
}

} // namespace veldana::python_server::supervisor
