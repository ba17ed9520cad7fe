/*
 * Reads a picture's width and height from its encoded bytes. The leading bytes choose the reader:
 * libjpeg-turbo for JPEG, libvips for the other signatures listed here, none for the rest. Input
 * that no reader can open gives an empty optional.
 */
#include "background/photo_size.hpp"

#include "storage/exif.hpp"

#include <turbojpeg.h>
#include <vips/vips.h>

#include <algorithm>
#include <mutex>
#include <string_view>

namespace veldana::background::photo_size {

namespace {

bool starts_with(std::span<const std::uint8_t> b, std::size_t at, std::string_view sig) {
    if (b.size() < at + sig.size()) return false;
    // The PNG signature starts with 0x89, which is negative where char is signed; without the cast
    // it would not equal the byte.
    return std::equal(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t u) { return static_cast<std::uint8_t>(c) == u; });
}

// Only formats a camera or an editor writes reach libvips; its other loaders
// (PDF, SVG, matrices) never see an upload.
bool raster_signature(std::span<const std::uint8_t> b) {
    using namespace std::string_view_literals;
    // The sv literals keep the zero byte inside the TIFF marks. WEBP sits at 8, after RIFF and a
    // four-byte length; ftyp at 4, after the box size.
    return starts_with(b, 0, "\x89PNG\r\n\x1a\n"sv) || starts_with(b, 0, "GIF87a"sv) || starts_with(b, 0, "GIF89a"sv) ||
           (starts_with(b, 0, "RIFF"sv) && starts_with(b, 8, "WEBP"sv)) || starts_with(b, 0, "II*\0"sv) ||
           starts_with(b, 0, "MM\0*"sv) || starts_with(b, 4, "ftyp"sv);
}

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
    // Orientations 5 to 8 swap the sides: a 6000x4000 file with orientation 6 is reported as
    // 4000x6000.
    if (orientation && *orientation >= 5 && *orientation <= 8) std::swap(s.width, s.height);
    return s;
}

std::optional<Size> vips_size(std::span<const std::uint8_t> bytes) {
    static std::once_flag once;
    std::call_once(once, [] { (void)VIPS_INIT("veldana"); });
    VipsImage* img =
        vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!img) {
        // libvips gathers messages in a shared buffer; clearing it keeps this failure out of later
        // ones.
        vips_error_clear();
        return std::nullopt;
    }
    Size s{static_cast<std::uint32_t>(std::max(0, vips_image_get_width(img))),
           static_cast<std::uint32_t>(std::max(0, vips_image_get_height(img)))};
    g_object_unref(img);
    return s;
}

} // namespace

std::optional<Size> read_size(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return jpeg_size(bytes);
    if (raster_signature(bytes)) return vips_size(bytes);
    return std::nullopt;
}

} // namespace veldana::background::photo_size
