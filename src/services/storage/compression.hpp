#pragma once

#include "error/result.hpp"
#include "storage/exif.hpp"
#include "storage/image.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Re-encoding of uploaded JPEGs at a lower quality. It never fails an upload:
// every failure is a warning and an absent result, and the caller uploads the
// original file.
namespace veldana::storage::compression {

// The EXIF reader and the orientation transform, shared with the thumbnails.
using exif::find_exif_segment;
using exif::read_exif_orientation;
using image::apply_orientation;

// The recompressed JPEG for quality 1-99 of a file that its MIME type or its
// extension calls JPEG; absent otherwise and on any failure. `size` is the
// file's size from the caller's earlier status query.
std::optional<std::vector<std::uint8_t>> compress_for_upload(const std::filesystem::path& path, std::string_view mime,
                                                             std::optional<std::uint8_t> quality, std::uint64_t size);

bool is_jpeg_extension(const std::filesystem::path& path);

// Errors are AppError::image whose text starts "read failed: ", "decode failed: "
// or "encode failed: ".
Result<std::vector<std::uint8_t>> compress_jpeg(const std::filesystem::path& path, std::uint64_t size,
                                                std::uint8_t quality);

} // namespace veldana::storage::compression
