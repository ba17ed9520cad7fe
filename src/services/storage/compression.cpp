#include "storage/compression.hpp"

#include "logging/log.hpp"
#include "storage/file_bytes.hpp"
#include "storage/jpeg_encoder.hpp"
#include "storage/jpeg_rows.hpp"
#include "text/lower_case.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

namespace veldana::storage::compression {

namespace {

constexpr std::string_view kTarget = "veldana_lib::storage::compression";

AppError failure(std::string text) { return AppError::image(LowerError{std::move(text), {}}); }

// The encoder's first buffer: a recompressed photo is mostly under half its source.
std::size_t encoder_reserve(std::uint64_t size) { return size >= 2 ? static_cast<std::size_t>(size / 2) : 0; }

// Rows the encoder takes at once, and rows gathered before they are placed in
// an upright image whose columns they become.
constexpr std::uint32_t kBandRows = 32;

// Where the orientation puts stored pixel (x, y) of a w × h image: at pixel
// base + x sx + y sy of the upright one (the table of apply_orientation).
struct Placement {
    std::int64_t base, sx, sy;
};

Placement placement(std::uint16_t orientation, std::int64_t w, std::int64_t h) {
    switch (orientation) {
    case 2: return {w - 1, -1, w};
    case 3: return {(h - 1) * w + w - 1, -1, -w};
    case 4: return {(h - 1) * w, 1, -w};
    case 5: return {0, h, 1};
    case 6: return {h - 1, h, -1};
    case 7: return {(w - 1) * h + h - 1, -h, -1};
    case 8: return {(w - 1) * h, -h, 1};
    default: return {0, 1, w};
    }
}

// Stored rows y0 .. y0 + n of RGB pixels into the upright image, in tiles that
// keep the scattered writes of a quarter turn in cache: there a stored column
// is an upright row, so each column of the band is written as one run.
void place_rows(const std::uint8_t* band, std::int64_t y0, std::int64_t n, std::int64_t w, const Placement& p,
                std::uint8_t* upright) {
    constexpr std::int64_t kTile = 64;
    const bool turned = p.sy == 1 || p.sy == -1;
    for (std::int64_t tx = 0; tx < w; tx += kTile) {
        const std::int64_t xe = std::min(w, tx + kTile);
        if (turned) {
            for (std::int64_t x = tx; x < xe; ++x) {
                const std::uint8_t* s = band + x * 3;
                std::int64_t d = p.base + x * p.sx + y0 * p.sy;
                for (std::int64_t r = 0; r < n; ++r, s += w * 3, d += p.sy) std::memcpy(upright + d * 3, s, 3);
            }
            continue;
        }
        for (std::int64_t r = 0; r < n; ++r) {
            const std::uint8_t* s = band + (r * w + tx) * 3;
            std::int64_t d = p.base + tx * p.sx + (y0 + r) * p.sy;
            for (std::int64_t x = tx; x < xe; ++x, s += 3, d += p.sx) std::memcpy(upright + d * 3, s, 3);
        }
    }
}

// The upright image of a turned or flipped photo, mapped for that photo alone
// and in huge pages where the kernel gives them: faulting in 72 MB page by page
// costs more than placing the pixels.
class UprightImage {
public:
    UprightImage() = default;
    UprightImage(const UprightImage&) = delete;
    UprightImage& operator=(const UprightImage&) = delete;
    ~UprightImage() { release(); }

    bool map(std::size_t bytes) {
        release();
        constexpr std::size_t kHuge = std::size_t{2} << 20;
        const std::size_t size = bytes + kHuge;
        void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return false;
        base_ = base;
        size_ = size;
        const auto at = (reinterpret_cast<std::uintptr_t>(base) + kHuge - 1) & ~(kHuge - 1);
        data_ = reinterpret_cast<std::uint8_t*>(at);
        // Only a hint: without it the pages come one at a time.
        ::madvise(data_, (bytes + kHuge - 1) & ~(kHuge - 1), MADV_HUGEPAGE);
        return true;
    }
    std::uint8_t* data() const { return data_; }
    void release() {
        if (base_) ::munmap(base_, size_);
        base_ = nullptr;
        data_ = nullptr;
        size_ = 0;
    }

private:
    void* base_ = nullptr;
    std::size_t size_ = 0;
    std::uint8_t* data_ = nullptr;
};

// A thread's row buffers, kept for its next photo: a band of decoded rows in
// RGB and the pointers the encoder takes.
struct RecodeBuffers {
    image::PixelBuffer band;
    std::vector<const std::uint8_t*> rows;
};

// The decoder's rows straight into the encoder. Upright or mirrored left to
// right, a row is encoded as it comes; any other orientation places the rows
// in the upright image first, which is the one image held (the whole-image
// path holds the decoded one besides).
Result<std::vector<std::uint8_t>> recode_jpeg(std::span<const std::uint8_t> bytes, std::uint16_t orientation,
                                              std::uint8_t quality, std::size_t reserve) {
    thread_local RecodeBuffers buf;
    const bool streamed = orientation < 3 || orientation > 8;
    std::optional<jpeg_encoder::Encoder> encoder;
    Status encoded;
    jpeg_rows::Header header;
    UprightImage upright;
    Placement place{};
    std::uint32_t y = 0, in_band = 0;
    auto accept = [&](jpeg_rows::Header& h) -> Result<bool> {
        if (std::uint64_t{h.width} * h.height > image::kMaxPixels) {
            return AppError::image(LowerError{"image of " + std::to_string(h.width) + "x" + std::to_string(h.height) +
                                                  " pixels exceeds the limit of 200 megapixels",
                                              {}});
        }
        header = h;
        const bool swap = orientation >= 5 && orientation <= 8;
        auto started =
            jpeg_encoder::Encoder::start(swap ? h.height : h.width, swap ? h.width : h.height, quality, reserve);
        if (!started) {
            encoded = std::move(started).error();
            return false;
        }
        encoder.emplace(std::move(started).value());
        const std::size_t row = static_cast<std::size_t>(h.width) * 3;
        buf.band.resize(row * kBandRows);
        buf.rows.resize(kBandRows);
        if (!streamed) {
            if (!upright.map(row * h.height))
                return AppError::image(LowerError{"out of memory for the upright image", {}});
            place = placement(orientation, h.width, h.height);
        }
        return true;
    };
    auto flush = [&] {
        if (in_band == 0 || !encoded) return;
        const std::size_t row = static_cast<std::size_t>(header.width) * 3;
        if (streamed) {
            for (std::uint32_t i = 0; i < in_band; ++i) buf.rows[i] = buf.band.data() + i * row;
            encoded = encoder->write_rows(buf.rows.data(), in_band);
        } else {
            place_rows(buf.band.data(), y - in_band, in_band, header.width, place, upright.data());
        }
        in_band = 0;
    };
    auto take_row = [&](const std::uint8_t* p) {
        if (streamed && orientation != 2 && header.colour == jpeg_rows::Colour::Rgb) {
            if (encoded) encoded = encoder->write_row(p);
            ++y;
            return;
        }
        const std::uint32_t w = header.width;
        std::uint8_t* out = buf.band.data() + static_cast<std::size_t>(in_band) * w * 3;
        switch (header.colour) {
        case jpeg_rows::Colour::Grey:
            for (std::uint32_t x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = p[x];
            break;
        case jpeg_rows::Colour::Cmyk: image::cmyk_row_to_rgb(p, out, w); break;
        case jpeg_rows::Colour::Rgb: std::memcpy(out, p, static_cast<std::size_t>(w) * 3); break;
        }
        if (orientation == 2) {
            for (std::uint32_t a = 0, b = w - 1; a < b; ++a, --b)
                std::swap_ranges(out + 3 * a, out + 3 * a + 3, out + 3 * b);
        }
        ++y;
        if (++in_band == kBandRows) flush();
    };
    auto decoded = jpeg_rows::decode(bytes, accept, take_row);
    if (!decoded) return failure("decode failed: " + decoded.error().text());
    flush();
    if (encoded && !streamed) {
        const bool swap = orientation >= 5;
        const std::uint32_t width = swap ? header.height : header.width, height = swap ? header.width : header.height;
        const std::size_t row = static_cast<std::size_t>(width) * 3;
        for (std::uint32_t r = 0; r < height && encoded; r += kBandRows) {
            const std::uint32_t n = std::min(kBandRows, height - r);
            for (std::uint32_t i = 0; i < n; ++i) buf.rows[i] = upright.data() + (r + i) * row;
            encoded = encoder->write_rows(buf.rows.data(), n);
        }
        upright.release();
    }
    if (!encoded) return failure("encode failed: " + encoded.error().text());
    auto jpeg = encoder->finish();
    if (!jpeg) return failure("encode failed: " + jpeg.error().text());
    return std::move(jpeg).value();
}

} // namespace

bool is_jpeg_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return false;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = text::ascii_lower(std::string_view(name).substr(dot + 1));
    return ext == "jpg" || ext == "jpe" || ext == "jpeg" || ext == "jfif";
}

Result<std::vector<std::uint8_t>> compress_bytes(std::span<const std::uint8_t> bytes, std::uint8_t quality,
                                                 std::size_t reserve) {
    const std::uint16_t orientation = find_exif_segment(bytes).value_or(1);
    if (image::is_jpeg(bytes)) return recode_jpeg(bytes, orientation, quality, reserve);
    auto decoded = image::decode(bytes);
    if (!decoded) return failure("decode failed: " + decoded.error().text());
    const image::Image img = image::to_rgb8(apply_orientation(std::move(decoded).value(), orientation));
    auto jpeg = image::encode_jpeg(img, quality, reserve);
    if (!jpeg) return failure("encode failed: " + jpeg.error().text());
    return std::move(jpeg).value();
}

Result<std::vector<std::uint8_t>> compress_jpeg(const std::filesystem::path& path, std::uint64_t size,
                                                std::uint8_t quality) {
    std::vector<std::uint8_t> bytes;
    if (std::string err = file_bytes::read_regular_file(path, bytes); !err.empty())
        return failure("read failed: " + err);
    return compress_bytes(bytes, quality, encoder_reserve(size));
}

std::optional<std::vector<std::uint8_t>> compress_for_upload(std::span<const std::uint8_t> bytes,
                                                             const std::filesystem::path& path, std::string_view mime,
                                                             std::optional<std::uint8_t> quality) {
    const std::uint8_t q = quality.value_or(100);
    if (q < 1 || q > 99) return std::nullopt;
    const std::string m = text::ascii_lower(mime);
    if (m != "image/jpg" && m != "image/jpeg" && m != "image/pjpeg" && !is_jpeg_extension(path)) return std::nullopt;
    const std::string file = path.string();
    try {
        auto result = compress_bytes(bytes, q, encoder_reserve(bytes.size()));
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
