#pragma once

#include "background/deletion_queue.hpp"
#include "commands/dispatch.hpp"
#include "error/expected.hpp"
#include "events/deletion.hpp"
#include "events/editing.hpp"

#include <string>

// The event commands: create, read, list, search, update, publish and share
// settings, membership and deletion.
namespace veldana::background {
class BackgroundManager;
} // namespace veldana::background

namespace veldana::commands {

// The reader of update_event's `request`: an object with snake-case keys (others
// ignored, null as absent) or an array of the seven fields in order. The cause
// text of the first problem on failure.
Expected<events::UpdateEventRequest, std::string> read_update_event_request(const shell::Json& v);

// What event and photo deletion use: the job manager (none: no jobs to stop),
// the deletion queue and its sweeper. `sent` is the event id as the page wrote
// it: jobs queued under that spelling are stopped too, besides those under the
// lower-case id. `sweeper` must outlive the services.
events::DeletionServices deletion_services(const db::Database& database, background::BackgroundManager* bg,
                                           background::DeletionSweeper& sweeper, std::string public_base_url,
                                           const rt::CancellationToken& token, const std::string& sent);

Status register_events(Registry& r);

} // namespace veldana::commands
