#pragma once

#include <string>
#include <string_view>

// The natural sort key of a file name: compared byte by byte, keys list names
// without regard to letter case and with embedded numbers in numeric order
// (IMG_2.jpg before IMG_10.jpg). Photos store it as `sort_name`.
namespace veldana::db {

// Digits every run of up to this many significant digits is padded to.
inline constexpr std::size_t kDigitWidth = 12;

// Full Unicode lower-casing of `name` (one-to-many mappings, Final_Sigma), then
// every run of ASCII digits rewritten by `pad_digit_run`. Never fails.
std::string natural_sort_key(std::string_view name);

// Writes the pending digit run into `key` without its leading zeros, left-padded
// with "0" to kDigitWidth digits (longer runs are copied whole), and empties it.
void pad_digit_run(std::string& run, std::string& key);

} // namespace veldana::db
