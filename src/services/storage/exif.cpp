/*
 * Finds a photo's orientation by walking the JPEG's marker segments to an Exif block, then
 * searching the first directory of the TIFF stream inside it. Malformed input and a missing tag
 * both give an absent result. The byte helpers check no bounds, so their callers must do so first.
 */
#include "storage/exif.hpp"

namespace veldana::storage::exif {

namespace {

std::uint16_t read16(const std::uint8_t* p, bool little) {
    return little ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t read32(const std::uint8_t* p, bool little) {
    if (little) {
        return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

} // namespace

std::optional<std::uint16_t> read_exif_orientation(std::span<const std::uint8_t> tiff) {
    const std::uint64_t len = tiff.size();
    if (len < 8) return std::nullopt;
    const std::uint8_t* d = tiff.data();
    if (d[0] != d[1] || (d[0] != 'I' && d[0] != 'M')) return std::nullopt;
    const bool little = d[0] == 'I';
    if (read16(d + 2, little) != 42) return std::nullopt;
    // 64-bit arithmetic: the offset and the entry count come from the file and
    // must not wrap around the bounds checks.
    const std::uint64_t o = read32(d + 4, little);
    if (o + 2 > len) return std::nullopt;
    const std::uint64_t n = read16(d + o, little);
    for (std::uint64_t k = 0; k < n; ++k) {
        // The two-byte entry count precedes the 12-byte entries: with o = 8, entry 1 starts at 8 +
        // 2 + 12 = 22.
        const std::uint64_t entry = o + 2 + 12 * k;
        if (entry + 12 > len) return std::nullopt;
        // A 16-bit value fills the first two of the four value bytes in either byte order, so
        // offset 8 serves both. It is returned as stored, even outside 1-8.
        if (read16(d + entry, little) == 274) return read16(d + entry + 8, little);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> find_exif_segment(std::span<const std::uint8_t> bytes) {
    const std::uint64_t len = bytes.size();
    const std::uint8_t* d = bytes.data();
    if (len < 7 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
    std::uint64_t pos = 2;
    while (pos + 4 < len) {
        if (d[pos] != 0xFF) return std::nullopt;
        const std::uint8_t marker = d[pos + 1];
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
        const std::uint64_t seg_len = (static_cast<std::uint64_t>(d[pos + 2]) << 8) | d[pos + 3];
        // The length counts its own two bytes, so a smaller one is malformed and would wrap
        // data_len; 16 at pos 2 gives end = 20.
        if (seg_len < 2) return std::nullopt;
        const std::uint64_t end = pos + 2 + seg_len;
        if (end > len) return std::nullopt;
        if (marker == 0xE1) {
            const std::uint8_t* data = d + pos + 4;
            const std::uint64_t data_len = seg_len - 2;
            static constexpr std::uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
            bool is_exif = data_len >= 6;
            for (int i = 0; is_exif && i < 6; ++i) is_exif = data[i] == kExif[i];
            // The first Exif block decides, even without the tag; an APP1 segment with another
            // identifier is skipped.
            if (is_exif) return read_exif_orientation({data + 6, static_cast<std::size_t>(data_len - 6)});
        }
        pos = end;
    }
    return std::nullopt;
}

} // namespace veldana::storage::exif
