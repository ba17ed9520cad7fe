#include "storage/compression.hpp"

#include "logging/log.hpp"
#include "storage/file_bytes.hpp"
#include "text/lower_case.hpp"

#include <exception>

namespace veldana::storage::compression {

namespace {

constexpr std::string_view kTarget = "veldana_lib::storage::compression";

AppError failure(std::string text) { return AppError::image(LowerError{std::move(text), {}}); }

} // namespace

bool is_jpeg_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return false;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = text::ascii_lower(std::string_view(name).substr(dot + 1));
    return ext == "jpg" || ext == "jpe" || ext == "jpeg" || ext == "jfif";
}

Result<std::vector<std::uint8_t>> compress_jpeg(const std::filesystem::path& path, std::uint64_t size,
                                                std::uint8_t quality) {
    std::vector<std::uint8_t> bytes;
    if (std::string err = file_bytes::read_regular_file(path, bytes); !err.empty())
        return failure("read failed: " + err);
    const std::uint16_t orientation = find_exif_segment(bytes).value_or(1);
    auto decoded = image::decode(bytes);
    if (!decoded) return failure("decode failed: " + decoded.error().text());
    // The source bytes are not needed past decoding; free them before the encoder's buffer grows.
    std::vector<std::uint8_t>().swap(bytes);
    image::Image img = image::to_rgb8(apply_orientation(std::move(decoded).value(), orientation));
    const std::size_t reserve = size >= 2 ? static_cast<std::size_t>(size / 2) : 0;
    auto jpeg = image::encode_jpeg(img, quality, reserve);
    if (!jpeg) return failure("encode failed: " + jpeg.error().text());
    return std::move(jpeg).value();
}

std::optional<std::vector<std::uint8_t>> compress_for_upload(const std::filesystem::path& path, std::string_view mime,
                                                             std::optional<std::uint8_t> quality, std::uint64_t size) {
    const std::uint8_t q = quality.value_or(100);
    if (q < 1 || q > 99) return std::nullopt;
    const std::string m = text::ascii_lower(mime);
    if (m != "image/jpg" && m != "image/jpeg" && m != "image/pjpeg" && !is_jpeg_extension(path)) return std::nullopt;
    const std::string file = path.string();
    try {
        auto result = compress_jpeg(path, size, q);
        if (!result) {
            log::warn(kTarget, "image compression failed; uploading original",
                      {{"file", file}, {"error", result.error().text()}});
            return std::nullopt;
        }
        return std::move(result).value();
    } catch (const std::exception& e) {
        log::warn(kTarget, "image compression task panicked; uploading original",
                  {{"file", file}, {"error", e.what()}});
        return std::nullopt;
    }
}

} // namespace veldana::storage::compression
