/*
 * Lets the page control and observe the managed PythonServer and read an event's progress from the
 * sidecar. The control commands log the request and act on the server, and the status commands
 * each answer from a status read at that moment. The progress command checks event access first,
 * then relays the sidecar's JSON through a client made from the server's current watch.
 */
#include "commands/python_server.hpp"

#include "auth/guard.hpp"
#include "db/connection.hpp"
#include "logging/log.hpp"
#include "python_server/client.hpp"
#include "python_server/server.hpp"

namespace veldana::commands {

namespace {

using python_server::PythonServer;
using shell::Json;

constexpr std::string_view kTarget = "veldana_lib::commands::python_server";
constexpr std::chrono::milliseconds kRestartPause{500};

} // namespace

Status register_python_server(Registry& r) {
    VELDANA_TRY(r.bind<PythonServer>("start_python_server", [](PythonServer& server, Call&) -> Outcome {
        log::info(kTarget, "python_server: start requested via command");
        server.start_supervisor();
        // True means that the supervisor was told to start. The status is not consulted here, so
        // whether the sidecar runs has to be asked with check_python_server.
        return Json(true);
    }));
    VELDANA_TRY(r.bind<PythonServer>("stop_python_server", [](PythonServer& server, Call&) -> Outcome {
        log::info(kTarget, "python_server: stop requested via command");
        server.stop();
        return Json(nullptr);
    }));
    VELDANA_TRY(r.bind<PythonServer>("restart_python_server", [](PythonServer& server, Call& call) -> Outcome {
        log::info(kTarget, "python_server: restart requested via command");
        // A false return is reported as a cancellation, matching the call's token that is passed
        // in.
        if (!server.restart(call.token(), kRestartPause)) return AppError::cancelled();
        return Json(true);
    }));
    VELDANA_TRY(r.bind<PythonServer>("check_python_server", [](PythonServer& server, Call&) -> Outcome {
        return Json(server.status().is_running());
    }));
    VELDANA_TRY(r.bind<PythonServer>("get_python_server_status", [](PythonServer& server, Call&) -> Outcome {
        return Json(server.status().to_json());
    }));
    VELDANA_TRY(r.bind<PythonServer>("get_python_port", [](PythonServer& server, Call&) -> Outcome {
        // Read once, so that the port tested and the port returned belong to the same status.
        // Without a port the answer is null.
        const auto info = server.status();
        return info.port ? Json(*info.port) : Json(nullptr);
    }));
    // The sidecar answers this only with the launch's secret, which the page does not have.
    VELDANA_TRY((r.bind<db::DatabaseConnection, auth::AuthService, PythonServer>(
        "get_sidecar_event_progress",
        [](db::DatabaseConnection& db, auth::AuthService& auth, PythonServer& server, Call& call) -> Outcome {
            const std::string event_id = call.args().text("eventId");
            // Needed only for its failure, which ends the command before the sidecar is asked; the
            // pair itself is not used.
            VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db.database(), event_id));
            (void)access;
            auto response = python_server::SidecarClient(server.watch()).event_progress(event_id, call.token());
            if (!response) return response.error();
            // A request that got no response has already returned its own error. A response with
            // an unsuccessful status becomes Unavailable here, and its body is not passed on.
            if (!response->is_success())
                return AppError::unavailable("sidecar progress returned status " + std::to_string(response->status));
            // A body that does not parse as JSON ends the command with the parse error.
            VELDANA_TRY_ASSIGN(auto body, response->json());
            return Json(std::move(body));
        })));
    return ok_status();
}

} // namespace veldana::commands
