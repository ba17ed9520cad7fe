#include "storage/compression.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

using namespace veldana::storage;
using fixtures::Rgb;

namespace {

std::vector<std::uint8_t> noisy_jpeg(std::uint32_t w, std::uint32_t h, std::optional<std::uint16_t> orientation,
                                     int quality = 95) {
    auto img = fixtures::rgb_image(w, h, [](std::uint32_t x, std::uint32_t y) {
        const auto v = static_cast<std::uint8_t>((x * 7 + y * 13) ^ (x * y));
        return Rgb{v, static_cast<std::uint8_t>(x < 8 ? 255 : v / 2), static_cast<std::uint8_t>(255 - v)};
    });
    auto enc = image::encode_jpeg(img, quality, 0);
    std::vector<std::uint8_t> out = std::move(enc).value();
    if (orientation) {
        const auto seg = fixtures::exif_segment(fixtures::tiff_with_orientation(*orientation, false));
        out.insert(out.begin() + 2, seg.begin(), seg.end());
    }
    return out;
}

TEST(Compression, GateByQualityMimeAndName) {
    const auto path = fixtures::temp_path("gate.jpg");
    const auto bytes = noisy_jpeg(64, 48, std::nullopt);
    fixtures::write_file(path, bytes);
    for (const auto& name : {"photo.JPE", "scan.jfif", "plain.png", ".jpg", "noext"}) {
        fixtures::write_file(fixtures::temp_path(name), bytes);
    }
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
        auto out = compression::compress_for_upload(fixtures::temp_path(r.file), r.mime, r.quality, bytes.size());
        EXPECT_EQ(out.has_value(), r.recompressed) << r.file << " " << r.mime << " " << int(r.quality.value_or(0));
    }
    // Declining by quality or name is silent.
    EXPECT_TRUE(logs.with_message("image compression failed; uploading original").empty());
}

TEST(Compression, ExtensionTest) {
    EXPECT_TRUE(compression::is_jpeg_extension("/a/b/photo.JPEG"));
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
    EXPECT_EQ(compression::find_exif_segment(*out), std::nullopt);
    auto img = image::decode(*out);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->width, 200u);
    EXPECT_EQ(img->height, 300u);
    // The stored left columns (green-heavy) are on top after the clockwise turn.
    EXPECT_GT(fixtures::pixel_at(*img, 100, 2).g, 200);

    const auto flat = fixtures::temp_path("flat.jpg");
    const auto src1 = noisy_jpeg(300, 200, 1);
    fixtures::write_file(flat, src1);
    auto same = image::decode(*compression::compress_jpeg(flat, src1.size(), 60));
    EXPECT_EQ(same->width, 300u);
    EXPECT_EQ(same->height, 200u);
}

TEST(Compression, HigherQualityMayGrowAndIsStillReturned) {
    const auto path = fixtures::temp_path("low.jpg");
    const auto src = noisy_jpeg(256, 256, std::nullopt, 30);
    fixtures::write_file(path, src);
    auto out = compression::compress_for_upload(path, "image/jpeg", 95, src.size());
    ASSERT_TRUE(out.has_value());
    EXPECT_GT(out->size(), src.size());
}

TEST(Compression, FailuresGiveTheirTexts) {
    const auto corrupt = fixtures::temp_path("corrupt.jpg");
    fixtures::write_file(corrupt, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 2, 3, 4, 5});
    auto bad = compression::compress_jpeg(corrupt, 16, 50);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text().rfind("decode failed: ", 0), 0u) << bad.error().text();
    auto& logs = log_capture::capture();
    logs.clear();
    EXPECT_EQ(compression::compress_for_upload(corrupt, "image/jpeg", 50, 16), std::nullopt);
    const auto warned = logs.with_message("image compression failed; uploading original");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields.at("file"), corrupt);
    EXPECT_EQ(warned[0].fields.at("error").rfind("decode failed: ", 0), 0u);

    auto missing = compression::compress_jpeg("/nonexistent/veldana.jpg", 0, 50);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "read failed: No such file or directory");
}

} // namespace
