#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

// What the leading bytes of a file say about the image in it: its format, as a
// content type, and its pixel size, read from the headers without decoding.
namespace veldana::photos {

// "image/jpeg", "image/png", "image/gif", "image/webp", "image/bmp",
// "image/tiff", "image/heic", or none for bytes of no known image format.
std::optional<std::string> sniff_content_type(std::span<const std::uint8_t> head);

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The stored size of a JPEG, PNG, GIF, WebP or BMP file (before any EXIF
// rotation); none for other formats or unreadable headers.
std::optional<PixelSize> read_pixel_size(const std::filesystem::path& path);

} // namespace veldana::photos
