#pragma once

#include "error/expected.hpp"
#include "shell/invocation.hpp"

#include <string>
#include <string_view>

namespace veldana::shell {

// Parses JSON text as the invoke channel receives it. A key repeated within an
// object is kept as a second member in the order sent (lookups find the first),
// so that strict readers of request records can see and refuse it. The error
// says why a text is refused: not JSON, or nested deeper than any request
// (text::kMaxJsonDepth).
Expected<Json, std::string> parse_keeping_repeats(std::string_view text);

} // namespace veldana::shell
