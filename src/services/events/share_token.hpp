#pragma once

#include "error/result.hpp"

#include <string>

namespace veldana::events {

// 22 URL-safe base64 characters without padding, encoding a random version-4
// UUID from the operating system's secure random source. Fails only when that
// source does.
Result<std::string> new_share_token();

} // namespace veldana::events
