/*
 * Takes names and extensions out of path texts without touching the disk, and checks text for
 * valid UTF-8, which last_component requires of its result.
 */
#include "photos/file_name.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace veldana::photos {

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves i past the sequence and makes c negative if it is ill-formed.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::optional<std::string> last_component(std::string_view path) {
    // Removing "/." can uncover more slashes, hence the loop: "a/b//./" becomes "a/b/", then
    // "a/b", and gives "b".
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (path == ".") return std::nullopt;
        if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == ".." || !is_valid_utf8(name)) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    // ".jpg" gives none, "a." an empty text.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

} // namespace veldana::photos
