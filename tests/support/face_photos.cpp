/*
 * Builds test photos as packed 8-bit RGB in memory and turns them into JPEG bytes or files.
 * Fixtures are decoded first, then passed through transforms that leave their input alone and
 * return a new image, so calls can be chained. The canvas helpers count on three channels per
 * pixel, which loading provides by converting to RGB. A failed decode or encode throws
 * std::runtime_error, which stops the test.
 */
#include "support/face_photos.hpp"

#include "support/build_paths.hpp"
#include "support/exif_block.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace face_photos {

namespace img = veldana::storage::image;

Image load(const std::string& name) {
    std::ifstream in(veldana::test::source_dir() / "tests/fixtures/faces" / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    auto decoded =
        img::decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!decoded) throw std::runtime_error("fixture " + name + ": " + decoded.error().debug());
    return img::to_rgb8(std::move(decoded).value());
}

Image mirrored(const Image& image) {
    Image out = image;
    const std::size_t px = image.pixel_size();
    // A pixel moves as a unit, its samples in their old order, so colours stay and only columns
    // swap: in a row 4 wide, column 0 takes column 3 and column 1 takes column 2.
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x)
            for (std::size_t c = 0; c < px; ++c)
                out.data[(std::size_t(y) * image.width + x) * px + c] =
                    image.data[(std::size_t(y) * image.width + (image.width - 1 - x)) * px + c];
    return out;
}

Image scaled(const Image& image, double factor) {
    // Each side is rounded on its own and kept at 1 or more: 3 pixels at factor 0.1 round to 0 and
    // become 1.
    return img::resize_area(image, std::max<std::uint32_t>(1, std::uint32_t(std::lround(image.width * factor))),
                            std::max<std::uint32_t>(1, std::uint32_t(std::lround(image.height * factor))));
}

namespace {

Image canvas(std::uint32_t w, std::uint32_t h) {
    Image out;
    out.width = w;
    out.height = h;
    out.channels = 3;
    out.data.assign(std::size_t(w) * h * 3, 128);
    return out;
}

void blit(Image& dst, const Image& src, std::uint32_t ox, std::uint32_t oy) {
    // Whatever passes the right or bottom edge of `dst` is cut off, so no write lands outside it.
    for (std::uint32_t y = 0; y < src.height && oy + y < dst.height; ++y)
        for (std::uint32_t x = 0; x < src.width && ox + x < dst.width; ++x)
            for (int c = 0; c < 3; ++c)
                dst.data[(std::size_t(oy + y) * dst.width + ox + x) * 3 + c] =
                    src.data[(std::size_t(y) * src.width + x) * 3 + c];
}

} // namespace

Image side_by_side(const Image& left, const Image& right) {
    Image out = canvas(left.width + right.width, std::max(left.height, right.height));
    blit(out, left, 0, 0);
    blit(out, right, left.width, 0);
    return out;
}

Image tiled(const std::vector<Image>& tiles, std::uint32_t faces, std::uint32_t width, std::uint32_t height) {
    Image out = canvas(width, height);
    // 10 faces on 400 x 200 give ceil(sqrt(20)) = 5 columns, 2 rows and cells of 80 x 100. No
    // argument may be zero or empty, since each ends up in a divisor.
    const auto cols = std::uint32_t(std::ceil(std::sqrt(double(faces) * width / height)));
    const auto rows = (faces + cols - 1) / cols;
    const std::uint32_t cw = width / cols, ch = height / rows;
    for (std::uint32_t i = 0; i < faces; ++i) {
        const Image& t = tiles[i % tiles.size()];
        // The smaller ratio fits the whole tile and keeps its proportions; the rest of the cell
        // stays grey.
        const double f = std::min(double(cw) / t.width, double(ch) / t.height);
        blit(out, scaled(t, f), (i % cols) * cw, (i / cols) * ch);
    }
    return out;
}

void write_jpeg(const Image& image, const std::filesystem::path& path) {
    auto jpeg = img::encode_jpeg(image, 92, 0);
    if (!jpeg) throw std::runtime_error(jpeg.error().debug());
    // The temporary stream closes at the end of this statement, so the file can be read once the
    // function returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
}

std::string turned_jpeg(const Image& upright, std::uint16_t tag) {
    // Orientations 6 and 8 undo each other; 3 undoes itself.
    const std::uint16_t inverse = tag == 6 ? 8 : tag == 8 ? 6 : tag;
    auto jpeg = img::encode_jpeg(img::apply_orientation(upright, inverse), 92, 0);
    if (!jpeg) throw std::runtime_error(jpeg.error().debug());
    return veldana::test::with_orientation(std::string(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()), tag);
}

} // namespace face_photos
