#pragma once

#include "shell/invocation.hpp"

#include <optional>
#include <string_view>

namespace veldana::shell {

// Parses JSON text as the invoke channel receives it. A key repeated within an
// object is kept as a second member in the order sent (lookups find the first),
// so that strict readers of request records can see and refuse it; none when
// the text is not JSON.
std::optional<Json> parse_keeping_repeats(std::string_view text);

} // namespace veldana::shell
