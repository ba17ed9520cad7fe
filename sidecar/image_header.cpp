#include "image_header.hpp"

#include <cstdlib>

namespace veldana::sidecar {
namespace {

// Bounds-checked little- and big-endian reads; false past the end.
struct Reader {
    std::string_view b;
    bool big_endian = false;

    bool has(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
    std::uint32_t byte(std::size_t at) const { return static_cast<unsigned char>(b[at]); }
    bool u16(std::size_t at, std::uint32_t& out) const {
        if (!has(at, 2)) return false;
        out = big_endian ? (byte(at) << 8 | byte(at + 1)) : (byte(at) | byte(at + 1) << 8);
        return true;
    }
    bool u24le(std::size_t at, std::uint32_t& out) const {
        if (!has(at, 3)) return false;
        out = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16;
        return true;
    }
    bool u32(std::size_t at, std::uint32_t& out) const {
        if (!has(at, 4)) return false;
        out = big_endian ? (byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3))
                         : (byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24);
        return true;
    }
};

std::optional<ImageSize> jpeg_size(const Reader& r) {
    // Markers up to the first start-of-frame, which carries the size.
    std::size_t at = 2;
    while (r.has(at, 4)) {
        if (r.byte(at) != 0xFF) return std::nullopt;
        const std::uint32_t marker = r.byte(at + 1);
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // no length
            at += 2;
            continue;
        }
        std::uint32_t length = 0;
        if (!r.u16(at + 2, length) || length < 2) return std::nullopt;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            std::uint32_t h = 0, w = 0;
            if (!r.u16(at + 5, h) || !r.u16(at + 7, w)) return std::nullopt;
            return ImageSize{w, h};
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt; // image data before any frame header
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<ImageSize> webp_size(const Reader& r) {
    const std::string_view chunk = r.b.substr(12, 4);
    std::uint32_t w = 0, h = 0;
    if (chunk == "VP8 ") {
        if (!r.has(23, 3) || r.byte(23) != 0x9D || r.byte(24) != 0x01 || r.byte(25) != 0x2A) return std::nullopt;
        if (!r.u16(26, w) || !r.u16(28, h)) return std::nullopt;
        return ImageSize{w & 0x3FFF, h & 0x3FFF};
    }
    if (chunk == "VP8L") {
        std::uint32_t bits = 0;
        if (!r.has(20, 1) || r.byte(20) != 0x2F || !r.u32(21, bits)) return std::nullopt;
        return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (chunk == "VP8X") {
        if (!r.u24le(24, w) || !r.u24le(27, h)) return std::nullopt;
        return ImageSize{std::uint64_t(w) + 1, std::uint64_t(h) + 1};
    }
    return std::nullopt;
}

std::optional<ImageSize> bmp_size(const Reader& r) {
    std::uint32_t header = 0;
    if (!r.u32(14, header)) return std::nullopt;
    std::uint32_t w = 0, h = 0;
    if (header == 12) {
        if (!r.u16(18, w) || !r.u16(20, h)) return std::nullopt;
        return ImageSize{w, h};
    }
    if (!r.u32(18, w) || !r.u32(22, h)) return std::nullopt;
    // Negative sizes are stored two's complement; a negative height means top-down.
    return ImageSize{std::uint64_t(std::llabs(std::int32_t(w))), std::uint64_t(std::llabs(std::int32_t(h)))};
}

std::optional<ImageSize> tiff_size(const Reader& r) {
    // The decoder reads the first directory only.
    std::uint32_t ifd = 0, entries = 0;
    if (!r.u32(4, ifd) || !r.u16(ifd, entries)) return std::nullopt;
    std::optional<std::uint32_t> w, h;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t e = std::size_t(ifd) + 2 + std::size_t(i) * 12;
        std::uint32_t tag = 0, type = 0, value = 0;
        if (!r.u16(e, tag) || !r.u16(e + 2, type)) return std::nullopt;
        if (tag != 256 && tag != 257) continue;
        if (type == 3) {
            if (!r.u16(e + 8, value)) return std::nullopt;
        } else if (type == 4) {
            if (!r.u32(e + 8, value)) return std::nullopt;
        } else {
            return std::nullopt;
        }
        (tag == 256 ? w : h) = value;
    }
    if (!w || !h) return std::nullopt;
    return ImageSize{*w, *h};
}

} // namespace

std::optional<ImageSize> image_size(std::string_view bytes) {
    Reader r{bytes};
    if (bytes.size() >= 3 && r.byte(0) == 0xFF && r.byte(1) == 0xD8 && r.byte(2) == 0xFF) {
        r.big_endian = true;
        return jpeg_size(r);
    }
    if (bytes.size() >= 24 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        r.big_endian = true;
        std::uint32_t w = 0, h = 0;
        if (bytes.substr(12, 4) != "IHDR" || !r.u32(16, w) || !r.u32(20, h)) return std::nullopt;
        return ImageSize{w, h};
    }
    if (bytes.size() >= 16 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return webp_size(r);
    if (bytes.substr(0, 2) == "BM") return bmp_size(r);
    if (bytes.substr(0, 4) == std::string_view("II*\0", 4)) return tiff_size(r);
    if (bytes.substr(0, 4) == std::string_view("MM\0*", 4)) {
        r.big_endian = true;
        return tiff_size(r);
    }
    return std::nullopt;
}

} // namespace veldana::sidecar
