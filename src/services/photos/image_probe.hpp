#pragma once

#include "error/result.hpp"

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

// The formats a photo may come in: those above, HEIF and AVIF containers and
// the camera RAW formats of the folder uploads (most of them TIFF inside).
std::optional<std::string> sniff_photo_format(std::span<const std::uint8_t> head);

// The content type of the photo at `path`: only a regular file whose leading
// bytes are a photo format passes, so that no text, key file or device ever
// leaves the machine. A Validation error saying why not, or Io when the file
// cannot be read. Opening never waits on a FIFO, and a device is never read.
Result<std::string> probe_photo_file(const std::filesystem::path& path);

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The stored size of a JPEG, PNG, GIF, WebP or BMP file's bytes (before any
// EXIF rotation); none for other formats or unreadable headers. From the bytes
// read once, not the path: the path may name another file by now.
std::optional<PixelSize> read_pixel_size(std::span<const std::uint8_t> bytes);

} // namespace veldana::photos
