#pragma once

#include "error/result.hpp"

#include <string>
#include <string_view>

namespace veldana::sidecar {

// Standard base64 with "=" padding; anything else (other alphabets, line
// breaks, a wrong length, bits after the padding) is a validation error.
Result<std::string> base64_decode(std::string_view text);

} // namespace veldana::sidecar
