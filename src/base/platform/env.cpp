/*
 * Wraps the C environment calls, with checks for names and values that those calls cannot
 * represent.
 */
#include "platform/env.hpp"

#include "platform/utf8.hpp"

#include <cstdlib>

namespace veldana::platform::env {

std::optional<std::string> var(const std::string& name) {
    // No variable can have such a name; getenv would match a prefix of another.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
        return std::nullopt;
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    // Copied at once, since a later setenv or unsetenv may invalidate the pointer.
    std::string value(v);
    if (!utf8::is_valid(value)) return std::nullopt;
    return value;
}

bool present(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

bool set(const std::string& name, const std::string& value) {
    // setenv sees only C strings: a value of "a", NUL, "b" would be stored as "a" without an
    // error.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
        return false;
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

void unset(const std::string& name) { ::unsetenv(name.c_str()); }

} // namespace veldana::platform::env
