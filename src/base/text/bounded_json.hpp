#pragma once

#include "error/expected.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

// JSON from peers that may be hostile. nlohmann's parser reads iteratively, but
// a value nested tens of thousands deep is copied and compared recursively
// afterwards and overflows the stack; no request of ours nests past a handful
// of levels, so a text nested deeper is refused before any of that.
namespace veldana::text {

inline constexpr std::size_t kMaxJsonDepth = 64;

// What the refusal of a text says, for a 400 answer.
std::string json_too_deep_text();

// The value, or why not: the parser's reason, or json_too_deep_text() once an
// array or object opens below kMaxJsonDepth levels.
Expected<nlohmann::ordered_json, std::string> parse_json_bounded(std::string_view text);

} // namespace veldana::text
