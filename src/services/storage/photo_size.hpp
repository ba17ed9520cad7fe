#pragma once

#include <cstdint>
#include <optional>
#include <span>

// The displayed size of a stored photo, read from its header: JPEG through
// TurboJPEG (quarter-turn EXIF orientations swap the sides), the other raster
// formats through libvips without decoding the pixels.
namespace veldana::storage::photo_size {

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

std::optional<Size> read_size(std::span<const std::uint8_t> bytes);

} // namespace veldana::storage::photo_size
