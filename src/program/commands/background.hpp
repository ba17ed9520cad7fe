#pragma once

#include "auth/service.hpp"
#include "background/scope.hpp"
#include "commands/dispatch.hpp"

#include <optional>
#include <string>
#include <string_view>

// The queue commands: upload and face enqueues, the folder upload, queue
// status and control, and job cancellation.
namespace veldana::commands {

// The jobs a user acts on and sees: an administrator every job, anyone else their own.
background::Scope queue_scope(const auth::SessionUser& user);

// Leading and trailing Unicode white space removed; none when nothing is left.
std::optional<std::string> trimmed_folder_name(const std::optional<std::string>& name);
// A quality of 1-99, else none.
std::optional<std::uint8_t> kept_quality(std::optional<std::int64_t> quality);

Status register_background(Registry& r);

} // namespace veldana::commands
