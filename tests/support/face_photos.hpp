#pragma once

#include "storage/image.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Photos made from the face fixtures: decoded, mirrored, rescaled, placed side
// by side or tiled on a canvas, written as JPEG files.
namespace face_photos {

using veldana::storage::image::Image;

Image load(const std::string& fixture_name); // tests/fixtures/faces/{name}, 8-bit RGB
Image mirrored(const Image& image);
Image scaled(const Image& image, double factor);
Image side_by_side(const Image& left, const Image& right);
// `faces` copies of the tiles (cycled), each fitted in a cell, on a grey canvas.
Image tiled(const std::vector<Image>& tiles, std::uint32_t faces, std::uint32_t width, std::uint32_t height);
void write_jpeg(const Image& image, const std::filesystem::path& path);
// JPEG bytes of the pixels a camera stores for `upright` with EXIF orientation
// `tag` (3, 6 or 8), the tag in an Exif block: shown by the tag, it is `upright`.
std::string turned_jpeg(const Image& upright, std::uint16_t tag);

} // namespace face_photos
