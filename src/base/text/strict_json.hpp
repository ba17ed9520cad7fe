#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

// JSON readers that must refuse a repeated key, which the DOM parser would
// silently resolve to its last value.
namespace veldana::text {

// True when the text parses and no object in it repeats a key.
bool json_without_repeated_keys(std::string_view text);

// True when an object in the text repeats a key; a text that does not parse
// for another reason is not one (its parse reports it).
bool has_repeated_key(std::string_view text);

// The parsed value; nothing when the text does not parse or repeats a key.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

} // namespace veldana::text
