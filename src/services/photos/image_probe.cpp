/*
 * Recognises image formats by comparing signatures at fixed offsets, and reads pixel sizes from
 * header fields. The photo sniffer asks the basic one first and tries its further formats only
 * when that has no answer; the file probe feeds it at most 32 bytes read through an open
 * descriptor. The size reader works on bytes already in memory, chooses the header layout by the
 * sniffed type, and walks beyond the head only for JPEG.
 */
#include "photos/image_probe.hpp"

#include "storage/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace veldana::photos {

namespace {

// A signature running past the end counts as a mismatch, so callers may test a short head at these
// offsets without checking its size first.
bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view sig) {
    if (b.size() < at + sig.size()) return false;
    for (std::size_t i = 0; i < sig.size(); ++i)
        if (b[at + i] != static_cast<std::uint8_t>(sig[i])) return false;
    return true;
}

// The byte readers check no bounds; the caller must have done so. The bytes 07 80 give 1920 here
// and 32775 in le16.
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t le16(const std::uint8_t* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le24(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}
std::int32_t le32s(const std::uint8_t* p) {
    return static_cast<std::int32_t>(std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                                     (std::uint32_t{p[3]} << 24));
}

bool read_at(std::span<const std::uint8_t> in, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    // The offset is tested first, so the subtraction cannot wrap, as offset + n could for a huge
    // offset.
    if (offset > in.size() || in.size() - offset < n) return false;
    std::memcpy(out, in.data() + offset, n);
    return true;
}

// Walks the marker segments up to the first start-of-frame, seeking past each.
std::optional<PixelSize> jpeg_size(std::span<const std::uint8_t> in) {
    // Starts behind the two-byte start-of-image marker.
    std::uint64_t pos = 2;
    std::array<std::uint8_t, 9> b{};
    // Fill bytes use up turns too, so the walk is bounded whatever the input holds.
    for (int guard = 0; guard < 4096; ++guard) {
        if (!read_at(in, pos, b.data(), 4)) return std::nullopt;
        if (b[0] != 0xFF) return std::nullopt;
        const std::uint8_t marker = b[1];
        if (marker == 0xFF) { // fill byte
            // One byte only: the second 0xFF may itself begin the real marker.
            ++pos;
            continue;
        }
        // C4, C8 and CC lie within the frame range but are no frames (Huffman tables, a reserved
        // code, arithmetic conditioning), so no size is read from them.
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            // Behind the marker and length come one precision byte, then height, then width, hence
            // the swapped offsets below.
            if (!read_at(in, pos + 4, b.data(), 5)) return std::nullopt;
            return PixelSize{be16(b.data() + 3), be16(b.data() + 1)};
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt; // end of image or scan before any frame
        // The length counts its own two bytes but not the marker's: a segment at 2 with length 16
        // puts the next one at 20.
        pos += 2 + be16(b.data() + 2);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> sniff_content_type(std::span<const std::uint8_t> b) {
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
    if (starts(b, 0, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold the RIFF size, which varies, so they are not compared.
    if (starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return "image/webp";
    if (starts(b, 0, "BM")) return "image/bmp";
    // The explicit length keeps the NUL in the signature; without it "MM\0*" would be cut to "MM".
    if (starts(b, 0, std::string_view("II*\0", 4)) || starts(b, 0, std::string_view("MM\0*", 4))) return "image/tiff";
    if (starts(b, 4, "ftyp")) {
        for (std::string_view brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
            if (starts(b, 8, brand)) return "image/heic";
    }
    return std::nullopt;
}

std::optional<std::string> sniff_photo_format(std::span<const std::uint8_t> b) {
    if (auto type = sniff_content_type(b)) return type;
    // BigTIFF, and the RAW formats whose header is not a plain TIFF one.
    if (starts(b, 0, std::string_view("II+\0", 4)) || starts(b, 0, std::string_view("MM\0+", 4))) return "image/tiff";
    if (starts(b, 0, "IIRO") || starts(b, 0, "IIRS") || starts(b, 0, "MMOR")) return "image/x-olympus-orf";
    if (starts(b, 0, std::string_view("IIU\0", 4))) return "image/x-panasonic-rw2";
    if (starts(b, 0, "FUJIFILMCCD-RAW")) return "image/x-fuji-raf";
    if (starts(b, 0, "FOVb")) return "image/x-sigma-x3f";
    if (starts(b, 4, "ftyp")) {
        if (starts(b, 8, "avif") || starts(b, 8, "avis")) return "image/avif";
        if (starts(b, 8, "crx ")) return "image/x-canon-cr3";
    }
    return std::nullopt;
}

Result<std::string> probe_photo_file(const std::filesystem::path& path) {
    const std::string shown = path.string();
    // O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP, which gets its
    // own message below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP)
        return AppError::validation(std::string(storage::file_bytes::kLinkRefused) + ": " + shown);
    if (fd < 0) return AppError::io_errno(errno, shown);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asked of the descriptor, not the path, so the file checked is the file read.
    if (::fstat(fd, &st) != 0) return AppError::io_errno(errno, shown);
    if (!S_ISREG(st.st_mode)) return AppError::validation("not a regular file: " + shown);
    std::array<std::uint8_t, 32> head{};
    std::size_t got = 0;
    // A read may return less than asked, so it repeats until the head is full or the file ends; a
    // shorter file is judged by what it has.
    while (got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AppError::io_errno(errno, shown);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    auto type = sniff_photo_format({head.data(), got});
    if (!type) return AppError::validation("not an image of a supported format: " + shown);
    return *type;
}

std::optional<PixelSize> read_pixel_size(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> h{};
    const std::size_t got = std::min(h.size(), bytes.size());
    std::memcpy(h.data(), bytes.data(), got);
    // Covers only the bytes copied, so the zero padding of a short input never passes for header
    // data.
    const std::span<const std::uint8_t> head(h.data(), got);
    const auto type = sniff_content_type(head);
    if (!type) return std::nullopt;
    // Needs all the bytes, since metadata segments can push the frame far beyond the head.
    if (*type == "image/jpeg") return jpeg_size(bytes);
    if (*type == "image/png" && head.size() >= 24 && starts(head, 12, "IHDR"))
        return PixelSize{be32(h.data() + 16), be32(h.data() + 20)};
    if (*type == "image/gif" && head.size() >= 10) return PixelSize{le16(h.data() + 6), le16(h.data() + 8)};
    if (*type == "image/bmp" && head.size() >= 26) {
        // A negative height marks rows stored top down: -1080 becomes 1080. Negating in 64 bits
        // keeps the lowest 32-bit value from overflowing.
        const std::int32_t w = le32s(h.data() + 18), hgt = le32s(h.data() + 22);
        return PixelSize{static_cast<std::uint32_t>(w < 0 ? -static_cast<std::int64_t>(w) : w),
                         static_cast<std::uint32_t>(hgt < 0 ? -static_cast<std::int64_t>(hgt) : hgt)};
    }
    if (*type == "image/webp" && head.size() >= 30) {
        // The extended header stores each side less one in 24 bits; the second ends at byte 29,
        // hence the 30 bytes required.
        if (starts(head, 12, "VP8X")) return PixelSize{le24(h.data() + 24) + 1, le24(h.data() + 27) + 1};
        if (starts(head, 12, "VP8L") && head.size() >= 25) {
            // Two 14-bit fields, each side less one, width lowest: 17680255 is 1079 * 16384 +
            // 1919, giving 1920 by 1080.
            const std::uint32_t bits = std::uint32_t{h[21]} | (std::uint32_t{h[22]} << 8) |
                                       (std::uint32_t{h[23]} << 16) | (std::uint32_t{h[24]} << 24);
            return PixelSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
        }
        // The top two bits of each field are a scaling hint and are masked off.
        if (starts(head, 12, "VP8 ")) return PixelSize{le16(h.data() + 26) & 0x3FFF, le16(h.data() + 28) & 0x3FFF};
    }
    return std::nullopt;
}

} // namespace veldana::photos
