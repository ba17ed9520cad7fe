#pragma once

#include <string>
#include <string_view>

namespace veldana::text {

// ICU's full lower-case mapping of the root locale (one-to-many mappings,
// Final_Sigma). Never fails.
std::string lower_case_full(std::string_view text);

} // namespace veldana::text
