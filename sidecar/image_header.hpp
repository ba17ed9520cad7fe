#pragma once

#include "error/result.hpp"

#include <cstdint>
#include <string_view>

// The pixel size an image declares in its header, read before any decoding so
// that a small file cannot make the decoder allocate gigabytes.
namespace veldana::sidecar {

struct ImageSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    std::uint64_t pixels() const { return width * height; }
};

// JPEG, PNG, WebP, BMP and TIFF, the formats photos reach the sidecar in; a
// validation error for anything else or a header that is cut short.
Result<ImageSize> image_size(std::string_view bytes);

} // namespace veldana::sidecar
