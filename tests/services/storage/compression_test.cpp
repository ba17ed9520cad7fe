/*
 * Checks the recompression of photos before upload, from the streamed encoder up to the decision
 * whether a file is recompressed at all. The helpers build JPEGs in memory from fixed formulas and
 * can splice in an Exif orientation. The streamed output is then compared byte for byte with a
 * second path that decodes the whole image, turns it and encodes it. The remaining tests cover
 * truncated and corrupt input, the choice by quality, type and name, and the failure texts. Those
 * that read warnings clear the shared log capture first.
 */
#include "storage/compression.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <string>

using namespace veldana::storage;
using fixtures::Rgb;

namespace {

// Builds a JPEG with the project's own encoder. Its eight left columns have full green, which lets
// a test see where that edge ends up after a turn.
std::vector<std::uint8_t> noisy_jpeg(std::uint32_t w, std::uint32_t h, std::optional<std::uint16_t> orientation,
                                     int quality = 95) {
    auto img = fixtures::rgb_image(w, h, [](std::uint32_t x, std::uint32_t y) {
        // The cast keeps the low 8 bits. For x = 10, y = 3 this is 109 ^ 30 = 115, so the pixel
        // becomes (115, 57, 140).
        const auto v = static_cast<std::uint8_t>((x * 7 + y * 13) ^ (x * y));
        return Rgb{v, static_cast<std::uint8_t>(x < 8 ? 255 : v / 2), static_cast<std::uint8_t>(255 - v)};
    });
    auto enc = image::encode_jpeg(img, quality, 0);
    std::vector<std::uint8_t> out = std::move(enc).value();
    if (orientation) {
        const auto seg = fixtures::exif_segment(fixtures::tiff_with_orientation(*orientation, false));
        // Offset 2 is just behind the start-of-image marker, which must stay the first two bytes;
        // the Exif segment follows it directly.
        out.insert(out.begin() + 2, seg.begin(), seg.end());
    }
    return out;
}

// A JPEG as TurboJPEG writes it from noise and gradients: `pf` grey, RGB or
// CMYK samples, chroma subsampled as `subsamp`.
std::vector<std::uint8_t> tj_jpeg(std::uint32_t w, std::uint32_t h, int pf, int subsamp, int flags = 0) {
    // Samples per pixel: 1 for grey, 3 for RGB, 4 for CMYK.
    const auto ch = static_cast<std::size_t>(tjPixelSize[pf]);
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * ch);
    std::uint32_t seed = w * 31 + h;
    for (std::size_t i = 0; i < px.size(); ++i) {
        // Unsigned arithmetic wraps by definition, and the seed depends only on the size, so each
        // run makes the same picture.
        seed = seed * 1103515245u + 12345u;
        const std::size_t pixel = i / ch;
        // A gradient across, steeper for later channels, plus one down the rows and noise of 0 to
        // 15 from the top four bits. At 97 wide in RGB, sample 10 is channel 1 of pixel 3: 3 * 2 /
        // 3 = 2 plus noise.
        px[i] = static_cast<std::uint8_t>((pixel % w) * (i % ch + 1) / 3 + (pixel / w) / 2 + (seed >> 28));
    }
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    // The pitch of 0 means rows without padding. As buf starts out null, TurboJPEG allocates it,
    // so it must be released with tjFree after the copy.
    const int rc =
        tjCompress2(tj, px.data(), static_cast<int>(w), 0, static_cast<int>(h), pf, &buf, &len, subsamp, 90, flags);
    std::vector<std::uint8_t> out;
    // A failed compression leaves the result empty, which the main comparison test catches before
    // it uses the source.
    if (rc == 0) out.assign(buf, buf + len);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

std::vector<std::uint8_t> with_orientation(std::vector<std::uint8_t> jpeg, std::optional<std::uint16_t> orientation) {
    // Without a value the file gets no Exif segment at all, which is a different case from an
    // orientation of 1.
    if (!orientation) return jpeg;
    const auto seg = fixtures::exif_segment(fixtures::tiff_with_orientation(*orientation, false));
    jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
    return jpeg;
}

// What the upload stored before the decoder's rows went straight to the
// encoder: the whole image decoded, turned upright, made RGB and encoded.
std::vector<std::uint8_t> whole_image_recompression(const std::vector<std::uint8_t>& bytes, std::uint8_t quality) {
    // A file without the tag counts as upright, which is orientation 1.
    const std::uint16_t orientation = exif::find_exif_segment(bytes).value_or(1);
    auto decoded = image::decode(bytes);
    // An empty result stands for a failed decode; the comparison test asserts that it does not
    // occur.
    if (!decoded) return {};
    return *image::encode_jpeg(image::to_rgb8(image::apply_orientation(std::move(decoded).value(), orientation)),
                               quality, 0);
}

// The stored bytes do not change: for every orientation (none, 1-8, a value
// outside them), colour model, subsampling and coding of the source, and on
// both sides of quality 96, where the encoder changes its DCT, the streamed
// recompression writes the whole-image path's file byte for byte.
TEST(Compression, StreamedRecompressionWritesTheWholeImageBytes) {
    // `what` names the case in failure messages, since the bytes themselves would say nothing.
    struct Source {
        std::string what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Source> sources;
    const std::optional<std::uint16_t> orientations[] = {std::nullopt, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const auto o : orientations) {
        const std::string tag = " orientation " + (o ? std::to_string(*o) : std::string("none"));
        // Sides that are no multiple of a block or of the 16-row band the encoder fills.
        sources.push_back({"rgb 4:2:0 301x203" + tag, with_orientation(tj_jpeg(301, 203, TJPF_RGB, TJSAMP_420), o)});
        // Here 97 is 12 blocks of 8 plus 1, and 130 is 16 blocks plus 2, so both edges end in a
        // partly filled block.
        sources.push_back({"rgb 4:4:4 97x130" + tag, with_orientation(tj_jpeg(97, 130, TJPF_RGB, TJSAMP_444), o)});
    }
    // A smaller choice for the other formats: upright, mirrored, half turn and the two quarter
    // turns.
    for (const std::uint16_t o : {1, 2, 3, 6, 8}) {
        const std::string tag = " orientation " + std::to_string(o);
        sources.push_back({"grey" + tag, with_orientation(tj_jpeg(150, 77, TJPF_GRAY, TJSAMP_GRAY), o)});
        sources.push_back({"cmyk" + tag, with_orientation(tj_jpeg(150, 77, TJPF_CMYK, TJSAMP_444), o)});
        sources.push_back({"rgb 4:2:2 progressive" + tag,
                           with_orientation(tj_jpeg(130, 66, TJPF_RGB, TJSAMP_422, TJFLAG_PROGRESSIVE), o)});
    }
    sources.push_back({"one pixel", tj_jpeg(1, 1, TJPF_RGB, TJSAMP_420)});
    // Input that is not a JPEG takes the same path. The fourth channel has no place in the RGB
    // output, so it must be dropped in the same way on both sides.
    sources.push_back({"png", fixtures::png(90, 61, 4, false, [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
                           return static_cast<std::uint16_t>((x * 3 + y * (c + 1)) & 255);
                       })});
    sources.push_back(
        {"16-bit png", fixtures::png(45, 70, 3, true, [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
             // The samples use both bytes, and the largest ones wrap: 44000 + 20700 + 14000 =
             // 78700 becomes 13164.
             return static_cast<std::uint16_t>(x * 1000 + y * 300 + c * 7000);
         })});
    // 38 sources at six qualities give 228 comparisons, each with its own reference file.
    for (const auto& src : sources) {
        ASSERT_FALSE(src.bytes.empty()) << src.what;
        for (const std::uint8_t quality : {1, 25, 60, 95, 96, 99}) {
            const auto want = whole_image_recompression(src.bytes, quality);
            ASSERT_FALSE(want.empty()) << src.what;
            auto got = compression::compress_bytes(src.bytes, quality, 0);
            ASSERT_TRUE(got.ok()) << src.what << ": " << got.error().text();
            // Compared as a bool, so a mismatch prints the two sizes and not the elements of the
            // vectors.
            EXPECT_TRUE(*got == want) << src.what << " at quality " << int(quality) << ": " << got->size()
                                      << " bytes against " << want.size();
        }
    }
}

// An output past the encoder's first window, and past the reserve it was
// given, grows as it is written, to the same bytes.
TEST(Compression, OutputGrowsPastItsReserve) {
    const auto big = tj_jpeg(1400, 1000, TJPF_RGB, TJSAMP_444);
    const auto want = whole_image_recompression(big, 99);
    // Makes sure that the output really outgrows the reserves of 0, 1000 and 300000 bytes. The
    // last one, 8 MiB, is above even the 4200000 bytes of raw samples and covers the case without
    // growth.
    ASSERT_GT(want.size(), std::size_t{600'000});
    for (const std::size_t reserve : {std::size_t{0}, std::size_t{1000}, std::size_t{300'000}, std::size_t{8} << 20}) {
        auto got = compression::compress_bytes(big, 99, reserve);
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_TRUE(*got == want) << "reserve " << reserve;
    }
}

// The streamed path fails where the whole-image one did: a file that ends
// before its image does (still being copied) is no photo to recompress.
TEST(Compression, TruncatedJpegIsADecodeFailure) {
    auto whole = tj_jpeg(320, 240, TJPF_RGB, TJSAMP_420);
    for (const std::uint16_t o : {1, 6}) {
        auto cut = with_orientation(whole, o);
        // Keeps the first three fifths, multiplied before dividing so that little is lost to
        // rounding. The headers and the orientation at the front survive, and the image data
        // breaks off.
        cut.resize(cut.size() * 3 / 5);
        EXPECT_FALSE(image::decode(cut).ok());
        auto out = compression::compress_bytes(cut, 25, 0);
        ASSERT_FALSE(out.ok()) << "orientation " << o;
        // rfind from position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(out.error().text().rfind("decode failed: ", 0), 0u) << out.error().text();
    }
}

TEST(Compression, GateByQualityMimeAndName) {
    // Only the names count: no file of these names is read.
    const auto bytes = noisy_jpeg(64, 48, std::nullopt);
    // Qualities 1 to 99 pass. A JPEG type in any case or a JPEG extension is enough alone:
    // "plain.png" passes as "IMAGE/JPEG", "photo.JPE" by its name. ".jpg" is a name without an
    // extension and does not.
    struct Row {
        std::string file;
        const char* mime;
        std::optional<std::uint8_t> quality;
        bool recompressed;
    };
    const Row rows[] = {
        {"gate.jpg", "image/jpeg", 1, true},
        {"gate.jpg", "image/jpeg", 99, true},
        {"gate.jpg", "image/jpeg", 0, false},
        {"gate.jpg", "image/jpeg", 100, false},
        {"gate.jpg", "image/jpeg", 255, false},
        {"gate.jpg", "image/jpeg", std::nullopt, false},
        {"plain.png", "IMAGE/JPEG", 50, true},
        {"photo.JPE", "application/octet-stream", 50, true},
        {"scan.jfif", "application/octet-stream", 50, true},
        {"plain.png", "image/png", 50, false},
        {".jpg", "application/octet-stream", 50, false},
        {"noext", "image/pjpeg", 50, true},
    };
    auto& logs = log_capture::capture();
    logs.clear();
    for (const Row& r : rows) {
        auto out = compression::compress_for_upload(bytes, fixtures::temp_path(r.file), r.mime, r.quality);
        // The quality is cast because a std::uint8_t would print as a character. A missing quality
        // shows as 0 in the message.
        EXPECT_EQ(out.has_value(), r.recompressed) << r.file << " " << r.mime << " " << int(r.quality.value_or(0));
    }
    // Declining by quality or name is silent.
    EXPECT_TRUE(logs.with_message("image compression failed; uploading original").empty());
}

TEST(Compression, ExtensionTest) {
    EXPECT_TRUE(compression::is_jpeg_extension("/a/b/photo.JPEG"));
    // Only the last suffix counts, in either case. A name that merely begins with a dot, as in the
    // next line, has none.
    EXPECT_TRUE(compression::is_jpeg_extension("x.tar.jpg"));
    EXPECT_FALSE(compression::is_jpeg_extension("/a/.jpg"));
    EXPECT_FALSE(compression::is_jpeg_extension("/a/b/.."));
    EXPECT_FALSE(compression::is_jpeg_extension(""));
    EXPECT_FALSE(compression::is_jpeg_extension("photo.jpgx"));
}

TEST(Compression, KeepsEveryPixelAndBakesTheOrientation) {
    const auto path = fixtures::temp_path("portrait.jpg");
    const auto src = noisy_jpeg(300, 200, 6);
    fixtures::write_file(path, src);
    auto out = compression::compress_jpeg(path, src.size(), 60);
    ASSERT_TRUE(out.ok()) << out.error().text();
    // The turn is now in the pixels. A tag left in the file would make viewers turn the picture a
    // second time.
    EXPECT_EQ(compression::find_exif_segment(*out), std::nullopt);
    auto img = image::decode(*out);
    ASSERT_TRUE(img.ok());
    // Orientation 6 swaps the sides: 300 by 200 becomes 200 by 300. Row 2 of the result is then
    // stored column 2, one of the full-green ones, and the limit of 200 leaves room for JPEG loss.
    EXPECT_EQ(img->width, 200u);
    EXPECT_EQ(img->height, 300u);
    // The stored left columns (green-heavy) are on top after the clockwise turn.
    EXPECT_GT(fixtures::pixel_at(*img, 100, 2).g, 200);

    // The counterpart with orientation 1, where the sides must keep their order.
    const auto flat = fixtures::temp_path("flat.jpg");
    const auto src1 = noisy_jpeg(300, 200, 1);
    fixtures::write_file(flat, src1);
    auto same = image::decode(*compression::compress_jpeg(flat, src1.size(), 60));
    EXPECT_EQ(same->width, 300u);
    EXPECT_EQ(same->height, 200u);
}

TEST(Compression, HigherQualityMayGrowAndIsStillReturned) {
    const auto path = fixtures::temp_path("low.jpg");
    // Written at quality 30 and recompressed at 95, so the result is expected to be larger. It is
    // returned all the same, as size plays no part in the decision.
    const auto src = noisy_jpeg(256, 256, std::nullopt, 30);
    fixtures::write_file(path, src);
    auto out = compression::compress_for_upload(src, path, "image/jpeg", 95);
    ASSERT_TRUE(out.has_value());
    EXPECT_GT(out->size(), src.size());
}

TEST(Compression, FailuresGiveTheirTexts) {
    const auto corrupt = fixtures::temp_path("corrupt.jpg");
    // Sixteen bytes without an image: the file can be read, so the failure must come from
    // decoding.
    const std::vector<std::uint8_t> junk{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 2, 3, 4, 5};
    fixtures::write_file(corrupt, junk);
    auto bad = compression::compress_jpeg(corrupt, 16, 50);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text().rfind("decode failed: ", 0), 0u) << bad.error().text();
    auto& logs = log_capture::capture();
    // Cleared after the direct call above, so the single warning counted below belongs to
    // compress_for_upload, which logs the failure and returns no value.
    logs.clear();
    EXPECT_EQ(compression::compress_for_upload(junk, corrupt, "image/jpeg", 50), std::nullopt);
    const auto warned = logs.with_message("image compression failed; uploading original");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields.at("file"), corrupt);
    EXPECT_EQ(warned[0].fields.at("error").rfind("decode failed: ", 0), 0u);

    // Here the read fails before any decoding, and the text carries the system's own words for the
    // error.
    auto missing = compression::compress_jpeg("/nonexistent/veldana.jpg", 0, 50);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "read failed: No such file or directory");
}

} // namespace
