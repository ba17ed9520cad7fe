#pragma once

#include <optional>
#include <string>
#include <string_view>

// The process environment. A variable "is set" for the program when it exists
// and holds valid UTF-8; `present` is the weaker test used for folder lookup.
namespace veldana::platform::env {

std::optional<std::string> var(const std::string& name);
bool present(const std::string& name);
// Sets or replaces a variable; false when the name or value cannot be stored
// (an empty name, "=" in the name, or a NUL byte).
bool set(const std::string& name, const std::string& value);
void unset(const std::string& name);

} // namespace veldana::platform::env
