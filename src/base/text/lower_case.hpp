#pragma once

#include <string>
#include <string_view>

namespace veldana::text {

// ICU's full lower-case mapping of the root locale (one-to-many mappings,
// Final_Sigma). Never fails.
std::string lower_case_full(std::string_view text);

// A–Z to a–z, every other byte as it is: for ids, header names and extensions,
// which are ASCII by definition.
std::string ascii_lower(std::string_view text);

} // namespace veldana::text
