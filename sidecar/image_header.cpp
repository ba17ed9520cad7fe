/*
 * Works out an image's format from its first bytes and reads the width and height out of that
 * format's header, without decoding a pixel. image_size picks the format by signature, sets the
 * byte order on a Reader and hands it to the format's own function. The multi-byte reads return
 * nothing when they would pass the end, so a header cut short ends in the validation error from
 * no_size. A zero width or height can come back as it stands, so the caller has to refuse it.
 */
#include "image_header.hpp"

#include <cstdlib>
#include <optional>

namespace veldana::sidecar {
namespace {

// Bounds-checked little- and big-endian reads; none past the end.
struct Reader {
    std::string_view b;
    bool big_endian = false;

    // Compares by subtraction, since at + n could wrap round for an offset taken from the file.
    bool has(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
    // Has no check of its own, so has or a size test must come first; the cast keeps 0xFF from
    // turning negative where char is signed.
    std::uint32_t byte(std::size_t at) const { return static_cast<unsigned char>(b[at]); }
    std::optional<std::uint32_t> u16(std::size_t at) const {
        if (!has(at, 2)) return std::nullopt;
        return big_endian ? (byte(at) << 8 | byte(at + 1)) : (byte(at) | byte(at + 1) << 8);
    }
    std::optional<std::uint32_t> u24le(std::size_t at) const {
        if (!has(at, 3)) return std::nullopt;
        return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16;
    }
    std::optional<std::uint32_t> u32(std::size_t at) const {
        if (!has(at, 4)) return std::nullopt;
        return big_endian ? (byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3))
                          : (byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24);
    }
};

AppError no_size() { return AppError::validation("no image size in the header"); }

Result<ImageSize> jpeg_size(const Reader& r) {
    // Markers up to the first start-of-frame, which carries the size.
    std::size_t at = 2;
    while (r.has(at, 4)) {
        if (r.byte(at) != 0xFF) return no_size();
        const std::uint32_t marker = r.byte(at + 1);
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // no length
            at += 2;
            continue;
        }
        const auto length = r.u16(at + 2);
        if (!length || *length < 2) return no_size();
        // C0 to CF are frame headers except C4, C8 and CC, which hold tables or are reserved.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // After the two length bytes comes one byte of sample precision, then the height
            // before the width.
            const auto h = r.u16(at + 5), w = r.u16(at + 7);
            if (!h || !w) return no_size();
            return ImageSize{*w, *h};
        }
        if (marker == 0xD9 || marker == 0xDA) return no_size(); // image data before any frame header
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16
        // puts the next marker at 20.
        at += 2 + *length;
    }
    return no_size();
}

Result<ImageSize> webp_size(const Reader& r) {
    const std::string_view chunk = r.b.substr(12, 4);
    if (chunk == "VP8 ") {
        if (!r.has(23, 3) || r.byte(23) != 0x9D || r.byte(24) != 0x01 || r.byte(25) != 0x2A) return no_size();
        const auto w = r.u16(26), h = r.u16(28);
        if (!w || !h) return no_size();
        // The low 14 bits are the size; the top two are a scaling hint.
        return ImageSize{*w & 0x3FFF, *h & 0x3FFF};
    }
    if (chunk == "VP8L") {
        if (!r.has(20, 1) || r.byte(20) != 0x2F) return no_size();
        const auto bits = r.u32(21);
        if (!bits) return no_size();
        // Both sizes are stored less one, in 14 bits each, so a stored 0 means 1 pixel.
        return ImageSize{(*bits & 0x3FFF) + 1, ((*bits >> 14) & 0x3FFF) + 1};
    }
    if (chunk == "VP8X") {
        const auto w = r.u24le(24), h = r.u24le(27);
        if (!w || !h) return no_size();
        return ImageSize{std::uint64_t(*w) + 1, std::uint64_t(*h) + 1};
    }
    return no_size();
}

Result<ImageSize> bmp_size(const Reader& r) {
    const auto header = r.u32(14);
    if (!header) return no_size();
    // The 12-byte header is the old form with 16-bit sizes; the others are read with 32-bit ones.
    if (*header == 12) {
        const auto w = r.u16(18), h = r.u16(20);
        if (!w || !h) return no_size();
        return ImageSize{*w, *h};
    }
    const auto w = r.u32(18), h = r.u32(22);
    if (!w || !h) return no_size();
    // Negative sizes are stored two's complement; a negative height means top-down.
    return ImageSize{std::uint64_t(std::llabs(std::int32_t(*w))), std::uint64_t(std::llabs(std::int32_t(*h)))};
}

Result<ImageSize> tiff_size(const Reader& r) {
    // The decoder reads the first directory only.
    const auto ifd = r.u32(4);
    if (!ifd) return no_size();
    const auto entries = r.u16(*ifd);
    if (!entries) return no_size();
    std::optional<std::uint32_t> w, h;
    for (std::uint32_t i = 0; i < *entries; ++i) {
        const std::size_t e = std::size_t(*ifd) + 2 + std::size_t(i) * 12;
        const auto tag = r.u16(e), type = r.u16(e + 2);
        if (!tag || !type) return no_size();
        if (*tag != 256 && *tag != 257) continue;
        std::optional<std::uint32_t> value;
        if (*type == 3) {
            // A 16-bit value fills the first two bytes of the 4-byte field, so reading all four
            // would give a wrong number in a big-endian file.
            value = r.u16(e + 8);
        } else if (*type == 4) {
            value = r.u32(e + 8);
        }
        if (!value) return no_size();
        (*tag == 256 ? w : h) = *value;
    }
    if (!w || !h) return no_size();
    return ImageSize{*w, *h};
}

} // namespace

Result<ImageSize> image_size(std::string_view bytes) {
    Reader r{bytes};
    if (bytes.size() >= 3 && r.byte(0) == 0xFF && r.byte(1) == 0xD8 && r.byte(2) == 0xFF) {
        r.big_endian = true;
        return jpeg_size(r);
    }
    if (bytes.size() >= 24 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        r.big_endian = true;
        const auto w = r.u32(16), h = r.u32(20);
        if (bytes.substr(12, 4) != "IHDR" || !w || !h) return no_size();
        return ImageSize{*w, *h};
    }
    if (bytes.size() >= 16 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return webp_size(r);
    if (bytes.substr(0, 2) == "BM") return bmp_size(r);
    if (bytes.substr(0, 4) == std::string_view("II*\0", 4)) return tiff_size(r);
    if (bytes.substr(0, 4) == std::string_view("MM\0*", 4)) {
        r.big_endian = true;
        return tiff_size(r);
    }
    return no_size();
}

} // namespace veldana::sidecar
