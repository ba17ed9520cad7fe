#pragma once

#include <string>
#include <string_view>

namespace veldana::text {

// `text` without the characters of the Unicode White_Space property at either
// end (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Inner characters stay.
std::string trim_white_space(std::string_view text);

} // namespace veldana::text
