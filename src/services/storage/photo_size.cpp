/*
 * Picks a reader from the leading bytes: FF D8 FF goes to jpeg_size, and other input goes to
 * vips_size if image::vips_raster accepts it. Input that neither path takes, or whose header
 * cannot be read, gives no value rather than an error. Each call makes and releases its own
 * decoder or image.
 */
#include "storage/photo_size.hpp"

#include "storage/exif.hpp"
#include "storage/image.hpp"

#include <turbojpeg.h>
#include <vips/vips.h>

#include <algorithm>

namespace veldana::storage::photo_size {

namespace {

std::optional<Size> jpeg_size(std::span<const std::uint8_t> bytes) {
    tjhandle tj = tjInitDecompress();
    if (!tj) return std::nullopt;
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    const int rc =
        tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp, &colorspace);
    tjDestroy(tj);
    if (rc != 0 || w <= 0 || h <= 0) return std::nullopt;
    Size s{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    const auto orientation = storage::exif::find_exif_segment(bytes);
    // Orientations 5 to 8 include a quarter turn: 4000 × 3000 stored with orientation 6 is shown
    // as 3000 × 4000.
    if (orientation && *orientation >= 5 && *orientation <= 8) std::swap(s.width, s.height);
    return s;
}

std::optional<Size> vips_size(std::span<const std::uint8_t> bytes) {
    image::start_vips();
    VipsImage* img =
        vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!img) {
        vips_error_clear();
        return std::nullopt;
    }
    // Clamped at zero first, since a negative int would become a huge unsigned side.
    Size s{static_cast<std::uint32_t>(std::max(0, vips_image_get_width(img))),
           static_cast<std::uint32_t>(std::max(0, vips_image_get_height(img)))};
    g_object_unref(img);
    return s;
}

} // namespace

std::optional<Size> read_size(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return jpeg_size(bytes);
    if (image::vips_raster(bytes)) return vips_size(bytes);
    return std::nullopt;
}

} // namespace veldana::storage::photo_size
