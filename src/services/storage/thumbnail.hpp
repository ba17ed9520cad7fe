#pragma once

#include "error/result.hpp"
#include "storage/image.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// JPEG thumbnails that fit in 640 × 640, upright after the EXIF orientation.
// Failures are logged here and give an absent thumbnail: an upload never fails
// because of its thumbnail.
namespace veldana::storage::thumbnail {

inline constexpr std::uint32_t kBox = 640;
inline constexpr int kQuality = 78;
inline constexpr std::size_t kReserve = 96 * 1024;

using Size = image::Size;

// The photo's key with its last "/photos/" replaced by "/thumbs/" (or "thumbs/"
// in front when there is none) and ".jpg" appended.
std::string thumbnail_key(std::string_view key);

// Fits w × h into the 640 × 640 box, enlarging small images.
Size target_size(std::uint32_t w, std::uint32_t h);

// Decode, orient, resample, encode. Errors are AppError::image whose text starts
// "decode failed: " or "encode failed: ".
Result<std::vector<std::uint8_t>> render_thumbnail(std::span<const std::uint8_t> bytes);

// render_thumbnail, with an exception of a library (an allocation that failed)
// as an image error too: what cannot be made into a thumbnail is refused.
Result<std::vector<std::uint8_t>> checked_thumbnail(std::span<const std::uint8_t> bytes);

// `photo` names the photo in the warnings only. Runs on the calling thread, which
// is a worker of the caller's own pool.
std::optional<std::vector<std::uint8_t>> generate_thumbnail(std::vector<std::uint8_t> bytes, std::string_view photo);

std::optional<std::vector<std::uint8_t>> thumbnail_from_file(const std::filesystem::path& path);

} // namespace veldana::storage::thumbnail
