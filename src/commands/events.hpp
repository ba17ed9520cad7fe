#pragma once

#include "commands/dispatch.hpp"
#include "events/editing.hpp"

#include <string>
#include <variant>

// The event commands: create, read, list, search, update, publish and share
// settings, membership and deletion.
namespace veldana::commands {

// The reader of update_event's `request`: an object with snake-case keys (others
// ignored, null as absent) or an array of the seven fields in order. The cause
// text of the first problem on failure.
std::variant<events::UpdateEventRequest, std::string> read_update_event_request(const shell::Json &v);

Status register_events(Registry &r);

} // namespace veldana::commands
