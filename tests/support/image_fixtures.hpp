#pragma once

#include "storage/image.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Small generated images for the codec, thumbnail and recompression suites.
namespace fixtures {

using veldana::storage::image::Image;

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

Image rgb_image(std::uint32_t w, std::uint32_t h, const std::function<Rgb(std::uint32_t, std::uint32_t)>& pixel);

// A baseline JPEG (quality 95) of `img`, with an APP1 Exif block holding the
// orientation when one is given.
std::vector<std::uint8_t> jpeg(const Image& img, std::optional<std::uint16_t> orientation = std::nullopt,
                               bool big_endian = false);

// An APP1 segment (marker included) wrapping a TIFF stream.
std::vector<std::uint8_t> exif_segment(const std::vector<std::uint8_t>& tiff);

// A TIFF stream whose IFD0 holds one SHORT entry for tag 274.
std::vector<std::uint8_t> tiff_with_orientation(std::uint16_t orientation, bool big_endian);

// PNG through libvips: channels 1-4, 8 or 16 bits per sample.
std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h, std::uint32_t channels, bool sixteen,
                              const std::function<std::uint16_t(std::uint32_t, std::uint32_t, std::uint32_t)>& sample);

// The same picture in another container: ".gif", ".tif", ".webp[lossless]" through
// libvips, ".bmp" written here (24-bit, bottom-up rows).
std::vector<std::uint8_t> encode_as(const std::string& suffix, const Image& rgb);

Rgb pixel_at(const Image& img, std::uint32_t x, std::uint32_t y);

// Closeness of colours after a lossy round trip.
bool near(Rgb a, Rgb b, int tolerance = 40);

std::string temp_path(const std::string& name);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

} // namespace fixtures
