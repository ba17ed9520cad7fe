#include "storage/thumbnail.hpp"

#include "logging/log.hpp"
#include "storage/exif.hpp"
#include "storage/file_bytes.hpp"
#include "storage/image.hpp"

#include <cmath>
#include <exception>

namespace veldana::storage::thumbnail {

namespace {

constexpr std::string_view kTarget = "veldana_lib::storage::thumbnail";
// A camera's largest JPEGs fit; a thread does not keep more for its next photo.
constexpr std::size_t kKeptSourceBytes = 64u << 20;

std::uint32_t round_side(double v) {
    // Halfway values go away from zero; a side never collapses to 0.
    const double r = std::round(v);
    return r < 1.0 ? 1u : static_cast<std::uint32_t>(r);
}

// Decodes and encodes; every failure is logged here and gives no thumbnail.
std::optional<std::vector<std::uint8_t>> render_logged(std::span<const std::uint8_t> source, std::string_view photo) {
    auto result = checked_thumbnail(source);
    if (!result) {
        log::warn(kTarget, "thumbnail generation failed",
                  {{"photo", std::string(photo)}, {"error", result.error().text()}});
        return std::nullopt;
    }
    return std::move(result).value();
}

} // namespace

Result<std::vector<std::uint8_t>> checked_thumbnail(std::span<const std::uint8_t> bytes) {
    try {
        return render_thumbnail(bytes);
    } catch (const std::exception& e) {
        // Allocation failure or a library throwing: no thumbnail, and the thread goes on.
        return AppError::image(LowerError{std::string("thumbnail failed: ") + e.what(), {}});
    }
}

std::string thumbnail_key(std::string_view key) {
    constexpr std::string_view kPhotos = "/photos/";
    const auto p = key.rfind(kPhotos);
    if (p == std::string_view::npos) return "thumbs/" + std::string(key) + ".jpg";
    std::string out(key.substr(0, p));
    out += "/thumbs/";
    out += key.substr(p + kPhotos.size());
    out += ".jpg";
    return out;
}

Size target_size(std::uint32_t w, std::uint32_t h) {
    const double ratio = std::min(static_cast<double>(kBox) / w, static_cast<double>(kBox) / h);
    return {round_side(w * ratio), round_side(h * ratio)};
}

Result<std::vector<std::uint8_t>> render_thumbnail(std::span<const std::uint8_t> bytes) {
    const std::uint16_t orientation = exif::find_exif_segment(bytes).value_or(1);
    image::Image img;
    // A JPEG that shrinks is sampled row by row as it decodes, a large image of
    // another format shrunk as it is read; anything else is decoded whole, then
    // oriented and resampled, to the same pixels.
    auto sampled = image::sample_jpeg(bytes, orientation, target_size);
    if (sampled && !*sampled) sampled = image::sample_large(bytes, orientation, target_size);
    if (!sampled) return AppError::image(LowerError{"decode failed: " + sampled.error().text(), {}});
    if (*sampled) {
        img = std::move(**sampled);
    } else {
        auto decoded = image::decode(bytes);
        if (!decoded) return AppError::image(LowerError{"decode failed: " + decoded.error().text(), {}});
        img = image::apply_orientation(std::move(decoded).value(), orientation);
        const Size size = target_size(img.width, img.height);
        img = image::resize_area(img, size.width, size.height);
    }
    img = image::to_rgb8(std::move(img));
    auto jpeg = image::encode_jpeg(img, kQuality, kReserve);
    if (!jpeg) return AppError::image(LowerError{"encode failed: " + jpeg.error().text(), {}});
    return std::move(jpeg).value();
}

std::optional<std::vector<std::uint8_t>> generate_thumbnail(std::vector<std::uint8_t> bytes, std::string_view photo) {
    // The source is freed as soon as the thumbnail is made.
    std::vector<std::uint8_t> source = std::move(bytes);
    return render_logged(source, photo);
}

std::optional<std::vector<std::uint8_t>> thumbnail_from_file(const std::filesystem::path& path) {
    const std::string label = path.string();
    try {
        // The thread's source buffer serves its next photo too, unless an
        // unusually large file made it big.
        thread_local file_bytes::Buffer source;
        const std::string err = file_bytes::read_regular_file(path, source);
        if (!err.empty()) {
            log::warn(kTarget, "thumbnail source read failed", {{"photo", label}, {"error", err}});
            return std::nullopt;
        }
        auto out = render_logged(source, label);
        source.clear();
        if (source.capacity() > kKeptSourceBytes) file_bytes::Buffer().swap(source);
        return out;
    } catch (const std::exception& e) {
        log::warn(kTarget, "thumbnail source read failed", {{"photo", label}, {"error", e.what()}});
        return std::nullopt;
    }
}

} // namespace veldana::storage::thumbnail
