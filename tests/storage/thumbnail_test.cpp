/*
 * Checks thumbnails from key naming and size arithmetic to the rendered JPEG bytes. The image
 * tests paint flat colour regions, encode them, render a thumbnail, decode it through decode_ok
 * and probe single pixels. The probes stay clear of region edges and are compared with near,
 * because JPEG and scaling do not keep colours exact. The failure test also reads the process-wide
 * log capture.
 */
#include "image_fixtures.hpp"
#include "log_capture.hpp"
#include "storage/exif.hpp"
#include "storage/thumbnail.hpp"

#include <gtest/gtest.h>

using namespace veldana::storage;
using fixtures::Rgb;

namespace {

TEST(Thumbnail, KeyRule) {
    // The last "/photos/" becomes "/thumbs/" and ".jpg" is appended even to a name that has an
    // extension. The leading slash counts: "photos/x.jpg" has no such segment, so the whole key
    // goes under "thumbs/" instead.
    const std::pair<const char*, const char*> rows[] = {
        {"studios/A/events/B/photos/IMG_0042.JPG", "studios/A/events/B/thumbs/IMG_0042.JPG.jpg"},
        {"studios/A/events/B/photos/party.png", "studios/A/events/B/thumbs/party.png.jpg"},
        {"a/photos/b/photos/c.jpg", "a/photos/b/thumbs/c.jpg.jpg"},
        {"photos/x.jpg", "thumbs/photos/x.jpg.jpg"},
        {"/photos/x.jpg", "/thumbs/x.jpg.jpg"},
        {"", "thumbs/.jpg"},
    };
    for (const auto& [key, want] : rows) EXPECT_EQ(thumbnail::thumbnail_key(key), want) << key;
}

TEST(Thumbnail, TargetSizeTable) {
    struct Row {
        std::uint32_t w, h, tw, th;
    };
    // The longer side becomes 640, up or down, and the other is scaled and rounded: 4000 * 640 /
    // 6000 = 426.7 gives 427. It never falls below 1: 20000 × 1 would round to 0.
    const Row rows[] = {
        {6000, 4000, 640, 427}, {4000, 6000, 427, 640}, {4032, 3024, 640, 480}, {1920, 1080, 640, 360},
        {641, 480, 640, 479},   {1000, 1000, 640, 640}, {100, 100, 640, 640},   {300, 200, 640, 427},
        {5000, 10, 640, 1},     {1, 5000, 1, 640},      {20000, 1, 640, 1},     {3, 2, 640, 427},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(thumbnail::target_size(r.w, r.h), (thumbnail::Size{r.tw, r.th})) << r.w << "x" << r.h;
    }
}

image::Image decode_ok(const std::vector<std::uint8_t>& jpeg) {
    auto img = image::decode(jpeg);
    EXPECT_TRUE(img.ok());
    // EXPECT_TRUE does not end the test, so a failed decode yields an empty image here rather than
    // taking the value of an error.
    return img.ok() ? std::move(img).value() : image::Image{};
}

// Left half red, right half blue, a green band along the top.
Rgb scene(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    // The band is tested first, so it covers both halves; at 400 × 300 it is rows 0 to 74.
    if (y < h / 4) return {0, 255, 0};
    return x < w / 2 ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
}

TEST(Thumbnail, PortraitPhoneJpegStandsUpright) {
    // Stored 400 × 300 as the sensor saw it, orientation 6: upright it is 300 × 400.
    auto src = fixtures::rgb_image(400, 300, [](std::uint32_t x, std::uint32_t y) { return scene(x, y, 400, 300); });
    auto out = thumbnail::render_thumbnail(fixtures::jpeg(src, 6));
    ASSERT_TRUE(out.ok()) << out.error().text();
    // The turn is already in the pixels; an orientation tag left in the output would make a viewer
    // turn it again.
    EXPECT_EQ(exif::find_exif_segment(*out), std::nullopt);
    auto img = decode_ok(*out);
    // 300 × 400 grows by 1.6, so the 75-row band ends up as columns 360 to 479.
    ASSERT_EQ(img.width, 480u);
    ASSERT_EQ(img.height, 640u);
    // Turned clockwise: the stored top band is now on the right, stored left (red) on top.
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(img, 470, 320), {0, 255, 0}));
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(img, 100, 50), {255, 0, 0}));
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(img, 100, 600), {0, 0, 255}));
}

TEST(Thumbnail, UpsideDownKeepsItsSize) {
    auto src = fixtures::rgb_image(400, 300, [](std::uint32_t x, std::uint32_t y) { return scene(x, y, 400, 300); });
    auto plain = decode_ok(*thumbnail::render_thumbnail(fixtures::jpeg(src, 1, true)));
    auto turned = decode_ok(*thumbnail::render_thumbnail(fixtures::jpeg(src, 3, true)));
    ASSERT_EQ(plain.width, 640u);
    ASSERT_EQ(plain.height, 480u);
    ASSERT_EQ(turned.width, 640u);
    ASSERT_EQ(turned.height, 480u);
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(plain, 320, 10), {0, 255, 0}));
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(turned, 320, 470), {0, 255, 0}));
    // A half turn reverses both axes, so blue moves to the left; a plain vertical flip would leave
    // red here. Row 300 lies above the band, which now starts at row 360.
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(turned, 10, 300), {0, 0, 255}));
}

TEST(Thumbnail, SixteenBitPngWithAlphaBecomesOpaqueJpeg) {
    auto png = fixtures::png(100, 100, 4, true, [](std::uint32_t x, std::uint32_t, std::uint32_t c) -> std::uint16_t {
        // Channel 3 is alpha: the left 50 columns are fully transparent, while the colour is red
        // everywhere. Blending onto a background would change the pixel probed below.
        if (c == 3) return x < 50 ? 0 : 65535;
        return c == 0 ? 65535 : 0;
    });
    auto out = thumbnail::render_thumbnail(png);
    ASSERT_TRUE(out.ok()) << out.error().text();
    auto img = decode_ok(*out);
    EXPECT_EQ(img.width, 640u);
    EXPECT_EQ(img.channels, 3u);
    // The transparent half keeps the colour under its alpha.
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(img, 10, 10), {255, 0, 0}));
}

TEST(Thumbnail, BannerAndFailures) {
    auto banner = fixtures::rgb_image(5000, 10, [](std::uint32_t, std::uint32_t) { return Rgb{9, 9, 9}; });
    auto b = decode_ok(*thumbnail::render_thumbnail(fixtures::jpeg(banner)));
    EXPECT_EQ(b.width, 640u);
    EXPECT_EQ(b.height, 1u);

    const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    auto bad = thumbnail::render_thumbnail(junk);
    ASSERT_FALSE(bad.ok());
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(bad.error().text().rfind("decode failed: ", 0), 0u) << bad.error().text();
    auto& logs = log_capture::capture();
    // Lines from earlier tests would otherwise count towards the sizes expected below.
    logs.clear();
    EXPECT_EQ(thumbnail::generate_thumbnail(junk, "photo-1"), std::nullopt);
    const auto failed = logs.with_message("thumbnail generation failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields.at("photo"), "photo-1");
    EXPECT_EQ(failed[0].fields.at("error").rfind("decode failed: ", 0), 0u);
    EXPECT_EQ(thumbnail::thumbnail_from_file("/nonexistent/veldana/photo.jpg"), std::nullopt);
    // With no photo id to report, the path itself appears in the "photo" field. The distinct
    // message keeps this count apart from the failure above without another clear().
    const auto unread = logs.with_message("thumbnail source read failed");
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(unread[0].fields.at("photo"), "/nonexistent/veldana/photo.jpg");
}

TEST(Thumbnail, PngDataNamedJpgIsDecodedAsPng) {
    auto png = fixtures::png(64, 32, 3, false, [](std::uint32_t, std::uint32_t, std::uint32_t c) {
        return c == 2 ? 255 : 0;
    });
    const auto path = fixtures::temp_path("really-a-png.jpg");
    fixtures::write_file(path, png);
    auto out = thumbnail::thumbnail_from_file(path);
    ASSERT_TRUE(out.has_value());
    auto img = decode_ok(*out);
    EXPECT_EQ(img.width, 640u);
    EXPECT_EQ(img.height, 320u);
    // Pure blue also shows the channel order: with red and blue swapped this pixel would be red.
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(img, 5, 5), {0, 0, 255}));
}

} // namespace
