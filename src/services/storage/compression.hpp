#pragma once

#include "error/result.hpp"
#include "storage/exif.hpp"
#include "storage/image.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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

// The recompressed JPEG for quality 1-99 of the bytes read from a file that
// its MIME type or its extension calls JPEG; absent otherwise and on any
// failure. `path` names the file in the warnings.
std::optional<std::vector<std::uint8_t>> compress_for_upload(std::span<const std::uint8_t> bytes,
                                                             const std::filesystem::path& path, std::string_view mime,
                                                             std::optional<std::uint8_t> quality);

bool is_jpeg_extension(const std::filesystem::path& path);

// The image upright after its EXIF orientation, as 8-bit RGB, encoded at
// `quality`, into a buffer that starts with `reserve` bytes: the bytes of
// encode_jpeg(to_rgb8(apply_orientation(decode(bytes), orientation)), quality,
// reserve). A JPEG goes from the decoder's rows to the encoder's and is never
// decoded whole: upright or mirrored left to right it holds a few rows; a
// quarter turn or a vertical flip holds the upright image, once. Another format
// is decoded whole. Errors are AppError::image whose text starts
// "decode failed: " or "encode failed: ".
Result<std::vector<std::uint8_t>> compress_bytes(std::span<const std::uint8_t> bytes, std::uint8_t quality,
                                                 std::size_t reserve);

// compress_bytes of the file's bytes; a read failure's text starts "read failed: ".
// `size` is the file's size from the caller's earlier status query.
Result<std::vector<std::uint8_t>> compress_jpeg(const std::filesystem::path& path, std::uint64_t size,
                                                std::uint8_t quality);

} // namespace veldana::storage::compression
