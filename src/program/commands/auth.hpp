#pragma once

#include "auth/service.hpp"
#include "commands/dispatch.hpp"
#include "error/expected.hpp"

// Sessions and users: login, logout, the session query, the persisted session
// and user administration.
namespace veldana::commands {

// The reader of create_user's `req`: an object, or an array of the four fields
// in order. The cause text of the first problem on failure.
Expected<auth::CreateUserRequest, std::string> read_create_user_request(const shell::Json& v);

Status register_auth(Registry& r);

} // namespace veldana::commands
