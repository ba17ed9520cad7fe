#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veldana::photos {

// The last component of a path text, trailing separators and "." components
// ignored; none for a root, a path ending in "..", or a name that is not valid UTF-8.
std::optional<std::string> last_component(std::string_view path);

// The text after the last "." of a file name; none without a "." or when the
// only "." is the first character.
std::optional<std::string> extension_of(std::string_view name);

bool is_valid_utf8(std::string_view text);

} // namespace veldana::photos
