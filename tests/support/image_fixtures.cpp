/*
 * Generates image test inputs in code: pictures from a per-pixel function, and encoded bytes made
 * from such pictures or samples. JPEG comes from the storage encoder, with a hand-built TIFF
 * stream and Exif segment spliced in on request; PNG and other containers go through libvips, and
 * BMP is laid out byte by byte. Pixel lookup and a tolerant colour comparison serve to check what
 * a decoder gives back. Failed encodes throw std::runtime_error. Temporary files share one folder
 * per process.
 */
#include "image_fixtures.hpp"

#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace fixtures {

using namespace veldana::storage;

Image rgb_image(std::uint32_t w, std::uint32_t h, const std::function<Rgb(std::uint32_t, std::uint32_t)>& pixel) {
    Image img;
    img.width = w;
    img.height = h;
    img.channels = 3;
    img.data.resize(static_cast<std::size_t>(w) * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const Rgb c = pixel(x, y);
            auto* p = img.data.data() + (static_cast<std::size_t>(y) * w + x) * 3;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    return img;
}

std::vector<std::uint8_t> tiff_with_orientation(std::uint16_t orientation, bool big_endian) {
    std::vector<std::uint8_t> t;
    auto put16 = [&](std::uint16_t v) {
        if (big_endian) {
            t.push_back(static_cast<std::uint8_t>(v >> 8));
            t.push_back(static_cast<std::uint8_t>(v));
        } else {
            t.push_back(static_cast<std::uint8_t>(v));
            t.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    };
    // The halves swap as well as the bytes in them: 8 becomes 00 00 00 08 in big-endian and 08 00
    // 00 00 in little-endian.
    auto put32 = [&](std::uint32_t v) {
        if (big_endian) {
            put16(static_cast<std::uint16_t>(v >> 16));
            put16(static_cast<std::uint16_t>(v));
        } else {
            put16(static_cast<std::uint16_t>(v));
            put16(static_cast<std::uint16_t>(v >> 16));
        }
    };
    t.push_back(big_endian ? 'M' : 'I');
    t.push_back(big_endian ? 'M' : 'I');
    // 42 is TIFF's magic number, written in the byte order just declared. The 8 after it is the
    // offset of the directory, which follows this 8-byte header directly.
    put16(42);
    put32(8);
    // The entry count. TIFF wants entries in ascending tag order, so 256 has to come before 274.
    put16(2);
    // An unrelated entry first (ImageWidth), then the orientation.
    put16(256), put16(3), put32(1), put16(100), put16(0);
    // An entry takes 12 bytes: tag, type (3 is SHORT), count and a 4-byte value field. A SHORT
    // sits at the start of that field in either byte order, so the value goes first and a zero
    // pads it.
    put16(274), put16(3), put32(1), put16(orientation), put16(0);
    // A next-directory offset of zero ends the chain.
    put32(0);
    return t;
}

std::vector<std::uint8_t> exif_segment(const std::vector<std::uint8_t>& tiff) {
    std::vector<std::uint8_t> s = {0xFF, 0xE1};
    // The length counts itself and the 6-byte Exif header but not the marker: a 38-byte TIFF gives
    // 46, stored as 00 2E. It is big-endian whatever the TIFF's order, and its two bytes limit
    // `tiff` to 65527 bytes.
    const std::size_t len = tiff.size() + 6 + 2;
    s.push_back(static_cast<std::uint8_t>(len >> 8));
    s.push_back(static_cast<std::uint8_t>(len));
    for (char c : {'E', 'x', 'i', 'f', '\0', '\0'}) s.push_back(static_cast<std::uint8_t>(c));
    s.insert(s.end(), tiff.begin(), tiff.end());
    return s;
}

std::vector<std::uint8_t> jpeg(const Image& img, std::optional<std::uint16_t> orientation, bool big_endian) {
    auto enc = image::encode_jpeg(img, 95, 0);
    if (!enc) throw std::runtime_error(enc.error().text());
    std::vector<std::uint8_t> out = std::move(enc).value();
    if (orientation) {
        const auto seg = exif_segment(tiff_with_orientation(*orientation, big_endian));
        // The segment goes right behind the two-byte start marker, ahead of every segment the
        // encoder wrote.
        out.insert(out.begin() + 2, seg.begin(), seg.end());
    }
    return out;
}

std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h, std::uint32_t channels, bool sixteen,
                              const std::function<std::uint16_t(std::uint32_t, std::uint32_t, std::uint32_t)>& sample) {
    // libvips has to be started before its other calls; repeating this is harmless, so each user
    // of it does so itself.
    if (VIPS_INIT("veldana-tests") != 0) throw std::runtime_error("vips init");
    const std::size_t n = static_cast<std::size_t>(w) * h * channels;
    std::vector<std::uint8_t> buf8;
    std::vector<std::uint16_t> buf16;
    if (sixteen)
        buf16.resize(n);
    else
        buf8.resize(n);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint32_t c = 0; c < channels; ++c) {
                const std::size_t i = (static_cast<std::size_t>(y) * w + x) * channels + c;
                // 8-bit output keeps just the low byte of a sample: 300 would become 44.
                if (sixteen)
                    buf16[i] = sample(x, y, c);
                else
                    buf8[i] = static_cast<std::uint8_t>(sample(x, y, c));
            }
    // libvips borrows this memory instead of copying it, so the buffers must outlive `im`. The
    // size is in bytes, hence n * 2 for 16-bit samples.
    VipsImage* im = sixteen ? vips_image_new_from_memory(buf16.data(), n * 2, static_cast<int>(w), static_cast<int>(h),
                                                         static_cast<int>(channels), VIPS_FORMAT_USHORT)
                            : vips_image_new_from_memory(buf8.data(), n, static_cast<int>(w), static_cast<int>(h),
                                                         static_cast<int>(channels), VIPS_FORMAT_UCHAR);
    if (!im) throw std::runtime_error("vips image");
    // One or two channels are tagged as grey, three or four as colour; the second or fourth is
    // alpha.
    if (sixteen)
        im->Type = channels >= 3 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16;
    else
        im->Type = channels >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
    void* out = nullptr;
    std::size_t size = 0;
    const int rc = vips_pngsave_buffer(im, &out, &size, nullptr);
    // Released before the result is checked, so that a failed save does not leak the image.
    g_object_unref(im);
    if (rc != 0) throw std::runtime_error("pngsave");
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(out), static_cast<std::uint8_t*>(out) + size);
    g_free(out);
    return bytes;
}

std::vector<std::uint8_t> encode_as(const std::string& suffix, const Image& rgb) {
    if (suffix == ".bmp") {
        // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and fill 16.
        const std::uint32_t row = (rgb.width * 3 + 3) / 4 * 4;
        const std::uint32_t data = row * rgb.height;
        // 54 is the 14-byte file header plus the 40-byte info header. Filling with zeros also
        // settles the row padding and the header fields not set below.
        std::vector<std::uint8_t> b(54 + data, 0);
        auto put32 = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        b[0] = 'B', b[1] = 'M';
        put32(2, 54 + data);
        put32(10, 54);
        put32(14, 40);
        // A positive height tells readers that the rows run bottom-up, as the loop below stores
        // them.
        put32(18, rgb.width);
        put32(22, rgb.height);
        b[26] = 1, b[28] = 24;
        put32(34, data);
        for (std::uint32_t y = 0; y < rgb.height; ++y) {
            for (std::uint32_t x = 0; x < rgb.width; ++x) {
                const Rgb c = pixel_at(rgb, x, y);
                // With a height of 3, picture row 0 lands in stored row 2. Samples go in as blue,
                // green, red.
                std::uint8_t* p = b.data() + 54 + (rgb.height - 1 - y) * row + x * 3;
                p[0] = c.b, p[1] = c.g, p[2] = c.r;
            }
        }
        return b;
    }
    if (VIPS_INIT("veldana-tests") != 0) throw std::runtime_error("vips init");
    // The band count is fixed at 3, so `rgb` must have three channels.
    VipsImage* im = vips_image_new_from_memory(rgb.data.data(), rgb.data.size(), static_cast<int>(rgb.width),
                                               static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR);
    if (!im) throw std::runtime_error("vips image");
    im->Type = VIPS_INTERPRETATION_sRGB;
    void* out = nullptr;
    std::size_t size = 0;
    // The suffix picks the saver and may carry its options in brackets.
    const int rc = vips_image_write_to_buffer(im, suffix.c_str(), &out, &size, nullptr);
    g_object_unref(im);
    if (rc != 0) throw std::runtime_error("vips save " + suffix + ": " + vips_error_buffer());
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(out), static_cast<std::uint8_t*>(out) + size);
    g_free(out);
    return bytes;
}

Rgb pixel_at(const Image& img, std::uint32_t x, std::uint32_t y) {
    const auto* p = img.data.data() + (static_cast<std::size_t>(y) * img.width + x) * img.channels;
    // Grey repeats its one sample as all three colours; an alpha sample is ignored here and below.
    if (img.channels < 3) return {p[0], p[0], p[0]};
    return {p[0], p[1], p[2]};
}

bool near(Rgb a, Rgb b, int tolerance) {
    // The bytes are promoted to int before subtracting, so 10 - 30 is -20 and does not wrap. A
    // difference equal to the tolerance still passes.
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string temp_path(const std::string& name) {
    // One folder per test process, removed when the process ends.
    struct Folder {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("veldana-storage-" + std::to_string(::getpid()));
        ~Folder() {
            // The error code keeps remove_all from throwing out of a destructor at process exit.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Folder folder;
    // Repeated on each call, so the folder comes back if a test has removed it.
    std::filesystem::create_directories(folder.path);
    return (folder.path / name).string();
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace fixtures
