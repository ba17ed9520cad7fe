#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 decoding for the places that must tell valid text from raw bytes: the
// environment, the .env reader and the diagnostic report.
namespace veldana::platform::utf8 {

// Decodes the code point at `pos` and advances `pos` past it; nullopt (pos
// unchanged) for an ill-formed sequence: overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are all refused.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos);

bool is_valid(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

void append(std::string& out, char32_t cp);

} // namespace veldana::platform::utf8
