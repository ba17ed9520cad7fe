/*
 * Feeds the thumbnail code with images built in memory or written to temporary files, and compares
 * what comes back with known keys, sizes, pixels, errors and log records. Simple renders use flat
 * colour areas, so a single pixel shows whether orientation and format were handled. The
 * row-sampling tests hold a JPEG's sampled thumbnail against a reference made by the slower route:
 * decode, orient, then average. Log records gather in one shared capture, so a test that counts
 * them clears it first. Pseudo-random pixels start from fixed seeds, which makes a failure
 * repeatable.
 */
#include "storage/compression.hpp"
#include "storage/exif.hpp"
#include "storage/thumbnail.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/proc_status.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace veldana::storage;
using fixtures::Rgb;

namespace {

TEST(Thumbnail, KeyRule) {
    // The last "/photos/" becomes "/thumbs/" and ".jpg" is appended even to a name that has it.
    // The match needs both slashes: "/photos/x.jpg" is rewritten, while "photos/x.jpg" and the
    // empty key match nothing and get "thumbs/" in front instead.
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
    // The longer side becomes 640, up or down, and the other follows rounded to nearest: 641 × 480
    // gives 480 · 640 / 641 = 479.25, so 479. A side never falls below 1: 20000 × 1 would give
    // 0.03.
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
    // EXPECT, not ASSERT, since a fatal assertion can only stand in a function returning void. On
    // failure the caller gets a default image, and its own size checks then fail too.
    EXPECT_TRUE(img.ok());
    return img.ok() ? std::move(img).value() : image::Image{};
}

// Left half red, right half blue, a green band along the top.
Rgb scene(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    // Tested before the halves, so the band crosses both of them. At 400 × 300 rows 0 to 74 are
    // green; below them columns 0 to 199 are red and the rest blue. No two quarter turns or
    // mirrorings of this picture look alike.
    if (y < h / 4) return {0, 255, 0};
    return x < w / 2 ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
}

TEST(Thumbnail, PortraitPhoneJpegStandsUpright) {
    // Stored 400 × 300 as the sensor saw it, orientation 6: upright it is 300 × 400.
    auto src = fixtures::rgb_image(400, 300, [](std::uint32_t x, std::uint32_t y) { return scene(x, y, 400, 300); });
    // The orientation travels only in the EXIF data of the JPEG, so the renderer has to find and
    // apply it itself.
    auto out = thumbnail::render_thumbnail(fixtures::jpeg(src, 6));
    ASSERT_TRUE(out.ok()) << out.error().text();
    // The pixels are already turned. An orientation tag left in the output would make a viewer
    // turn them a second time.
    EXPECT_EQ(exif::find_exif_segment(*out), std::nullopt);
    auto img = decode_ok(*out);
    // The size is taken from the upright sides: 300 × 400 is enlarged by 1.6 to 480 × 640. Fatal,
    // because the pixel positions below only make sense at this size.
    ASSERT_EQ(img.width, 480u);
    ASSERT_EQ(img.height, 640u);
    // Turned clockwise: the stored top band is now on the right, stored left (red) on top.
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(img, 470, 320), {0, 255, 0}));
    // Dividing by 1.6 puts (100, 50) near upright (62, 31). A clockwise turn maps stored (x, y) to
    // (299 - y, x), so this is stored column 31, row 237: red, below the band.
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(img, 100, 50), {255, 0, 0}));
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(img, 100, 600), {0, 0, 255}));
}

TEST(Thumbnail, UpsideDownKeepsItsSize) {
    auto src = fixtures::rgb_image(400, 300, [](std::uint32_t x, std::uint32_t y) { return scene(x, y, 400, 300); });
    // Orientation 1 is the control: the same picture without a turn, so that the two results
    // differ by the half turn alone.
    auto plain = decode_ok(*thumbnail::render_thumbnail(fixtures::jpeg(src, 1, true)));
    auto turned = decode_ok(*thumbnail::render_thumbnail(fixtures::jpeg(src, 3, true)));
    ASSERT_EQ(plain.width, 640u);
    ASSERT_EQ(plain.height, 480u);
    ASSERT_EQ(turned.width, 640u);
    ASSERT_EQ(turned.height, 480u);
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(plain, 320, 10), {0, 255, 0}));
    // A half turn takes (x, y) to (639 - x, 479 - y). The band moves to the bottom, and (10, 300)
    // shows what was at (629, 179), or stored (393, 112): blue. A mere vertical flip would show
    // red there.
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(turned, 320, 470), {0, 255, 0}));
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(turned, 10, 300), {0, 0, 255}));
}

TEST(Thumbnail, SixteenBitPngWithAlphaBecomesOpaqueJpeg) {
    // Channel 3 is alpha: 0 for the left 50 columns, full for the others. Red is at full strength
    // everywhere, so blending with any background would change the left half while dropping the
    // alpha leaves it red.
    auto png = fixtures::png(100, 100, 4, true, [](std::uint32_t x, std::uint32_t, std::uint32_t c) -> std::uint16_t {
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
    // 10 · 640 / 5000 is 1.28, so the thumbnail is one row high. This checks that such a strip
    // survives sampling and encoding, beyond the bare size rule.
    auto b = decode_ok(*thumbnail::render_thumbnail(fixtures::jpeg(banner)));
    EXPECT_EQ(b.width, 640u);
    EXPECT_EQ(b.height, 1u);

    const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    auto bad = thumbnail::render_thumbnail(junk);
    ASSERT_FALSE(bad.ok());
    // A position of 0 from rfind with start 0 means the text begins with the prefix. What follows
    // it depends on the decoder and is left open.
    EXPECT_EQ(bad.error().text().rfind("decode failed: ", 0), 0u) << bad.error().text();
    auto& logs = log_capture::capture();
    // Earlier tests may have logged through the same capture; the counts of exactly one record
    // below need an empty start.
    logs.clear();
    // The same junk through the logging entry point: the error becomes a log record and an empty
    // optional instead of a returned error. The "photo" field carries the caller's label.
    EXPECT_EQ(thumbnail::generate_thumbnail(junk, "photo-1"), std::nullopt);
    const auto failed = logs.with_message("thumbnail generation failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields.at("photo"), "photo-1");
    EXPECT_EQ(failed[0].fields.at("error").rfind("decode failed: ", 0), 0u);
    // A file that cannot be read has its own message, separate from a decoding failure, and the
    // path serves as its "photo" field.
    EXPECT_EQ(thumbnail::thumbnail_from_file("/nonexistent/veldana/photo.jpg"), std::nullopt);
    const auto unread = logs.with_message("thumbnail source read failed");
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(unread[0].fields.at("photo"), "/nonexistent/veldana/photo.jpg");
}

TEST(Thumbnail, PngDataNamedJpgIsDecodedAsPng) {
    // Only the third channel is set, so the picture is pure blue; reading the channels in reversed
    // order would turn it red.
    auto png =
        fixtures::png(64, 32, 3, false, [](std::uint32_t, std::uint32_t, std::uint32_t c) { return c == 2 ? 255 : 0; });
    const auto path = fixtures::temp_path("really-a-png.jpg");
    fixtures::write_file(path, png);
    // The path ends in .jpg but the bytes are a PNG. A result at all shows that the decoder is
    // chosen by content, not by extension.
    auto out = thumbnail::thumbnail_from_file(path);
    ASSERT_TRUE(out.has_value());
    auto img = decode_ok(*out);
    EXPECT_EQ(img.width, 640u);
    EXPECT_EQ(img.height, 320u);
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(img, 5, 5), {0, 0, 255}));
}

TEST(Thumbnail, OnlyRegularFilesWithinTheLimitAreRead) {
    auto& logs = log_capture::capture();
    logs.clear();
    // A valid picture, so that a refusal further down can only come from the kind of file it is
    // read from, not from its bytes.
    const auto small = fixtures::jpeg(fixtures::rgb_image(32, 32, [](std::uint32_t, std::uint32_t) {
        return Rgb{1, 2, 3};
    }));
    // The write below happens before anything reads. A JPEG larger than the pipe's buffer could
    // not be written whole and the setup would fail.
    ASSERT_LT(small.size(), 60'000u); // fits a pipe's buffer

    // A FIFO that holds a whole JPEG while its writer stays: a read to the end
    // would wait for that writer for ever.
    const std::string fifo = fixtures::temp_path("pipe.jpg");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening for both reading and writing succeeds with no reader present, where a write-only
    // non-blocking open would fail with ENXIO. The open descriptor also keeps a reader from seeing
    // end of file.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, small.data(), small.size()), static_cast<ssize_t>(small.size()));
    // Runs on its own thread so that a blocked read becomes a failed check instead of a hung test
    // program.
    auto pending = std::async(std::launch::async, [&] { return thumbnail::thumbnail_from_file(fifo); });
    // The outcome is stored before the writer is closed: closing would release a blocked read and
    // hide the hang. The close must still come before get(), which would otherwise wait along with
    // that read.
    const bool returned = pending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ::close(writer); // ends a read that waits for the writer
    EXPECT_TRUE(returned) << "reading the FIFO did not return";
    EXPECT_EQ(pending.get(), std::nullopt);

    // A device, and a sparse file of 1 TiB that no buffer could hold.
    const std::string huge = fixtures::temp_path("huge.jpg");
    {
        const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so the file reports 1 TiB and takes almost no disk
        // space. The shift is done in off_t because 1 << 40 overflows an int.
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
        ::close(fd);
    }
    EXPECT_EQ(thumbnail::thumbnail_from_file("/dev/null"), std::nullopt);
    EXPECT_EQ(thumbnail::thumbnail_from_file(huge), std::nullopt);
    const auto unread = logs.with_message("thumbnail source read failed");
    // One record for each refused source, in call order: the FIFO, the device, the oversized file.
    // The first call has finished by then, since get() waited for it.
    ASSERT_EQ(unread.size(), 3u);
    EXPECT_EQ(unread[0].fields.at("error"), "not a regular file");
    EXPECT_EQ(unread[1].fields.at("error"), "not a regular file");
    // 1099511627776 is 2^40, the length set above, and 1073741824 is 2^30, so the limit is 1 GiB.
    // Both figures must appear in the message.
    EXPECT_EQ(unread[2].fields.at("error"), "file of 1099511627776 bytes exceeds the limit of 1073741824 bytes");
    // Nothing was handed to the decoder: the sources were turned away at the reading step.
    EXPECT_TRUE(logs.with_message("thumbnail generation failed").empty());

    // The recompression reads its source the same way.
    auto recompressed = compression::compress_jpeg(huge, std::uint64_t{1} << 40, 80);
    // The limit surfaces here as a returned error with "read failed: " in front, not as a log
    // record.
    ASSERT_FALSE(recompressed.ok());
    EXPECT_EQ(recompressed.error().text(),
              "read failed: file of 1099511627776 bytes exceeds the limit of 1073741824 bytes");
    std::filesystem::remove(huge);
}

// The scale the row sampler decodes a JPEG at for the thumbnail: the smallest
// DCT scale whose oriented sides are still no shorter than the thumbnail's.
int thumbnail_scale(std::uint32_t w, std::uint32_t h, std::uint16_t orientation) {
    // Orientations 5 to 8 swap width and height. The target is computed from the upright sides,
    // while w and h stay the stored ones that the decoder scales.
    const bool swap = orientation >= 5 && orientation <= 8;
    const auto size = thumbnail::target_size(swap ? h : w, swap ? w : h);
    // Tried from the strongest reduction down, so the first fit is the cheapest decode. For 1301 ×
    // 733 the target is 640 × 361: 1/8 gives width 163 and 1/4 gives 326, both too small, but 1/2
    // gives 651 × 367 and is taken.
    for (const std::uint32_t s : {8u, 4u, 2u}) {
        // Rounds up, as the JPEG decoder does for scaled sides: 1301 / 2 becomes 651. Rounding
        // down could reject a scale that just fits.
        const std::uint32_t sw = (w + s - 1) / s, sh = (h + s - 1) / s;
        if ((swap ? sh : sw) >= size.width && (swap ? sw : sh) >= size.height) return static_cast<int>(s);
    }
    return 1;
}

// TurboJPEG's decode of a colour JPEG's whole image at 1/scale.
image::Image decode_scaled(const std::vector<std::uint8_t>& jpeg, int scale) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colorspace), 0);
    const int pf = TJPF_RGB;
    image::Image img;
    // TJSCALED rounds up as well, so these sides agree with thumbnail_scale. TurboJPEG picks its
    // scaling factor from the requested size, which therefore has to be the exact scaled one.
    img.width = static_cast<std::uint32_t>(TJSCALED(w, (tjscalingfactor{1, scale})));
    img.height = static_cast<std::uint32_t>(TJSCALED(h, (tjscalingfactor{1, scale})));
    img.channels = static_cast<std::uint32_t>(tjPixelSize[pf]);
    // The row size depends on the width and channels, so both are set before the buffer is sized.
    // The pitch of 0 passed below means rows without padding, which matches this layout.
    img.data.resize(img.row_size() * img.height);
    EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), img.data.data(), static_cast<int>(img.width), 0,
                            static_cast<int>(img.height), pf, 0),
              0);
    tjDestroy(tj);
    return img;
}

// The area average of `img` over a uniform grid of w × h windows, each pixel
// weighed by the part of it a window covers, rounded to nearest.
image::Image covered_area_mean(const image::Image& img, std::uint32_t w, std::uint32_t h) {
    image::Image out{w, h, img.channels, image::SampleType::U8, {}};
    out.data.resize(out.row_size() * h);
    // Source pixels per output pixel, seldom whole: 651 columns onto 640 give 1.0171875.
    // Neighbouring windows therefore share the pixel on their border, each taking a part of it.
    const double rx = double(img.width) / w, ry = double(img.height) / h;
    for (std::uint32_t oy = 0; oy < h; ++oy)
        for (std::uint32_t ox = 0; ox < w; ++ox)
            for (std::uint32_t c = 0; c < img.channels; ++c) {
                double sum = 0;
                // Starts at the first row the window touches, even partly. The bound on the image
                // height guards the last window, whose computed end can land just past the edge
                // through rounding.
                for (auto y = static_cast<std::uint32_t>(oy * ry); y < img.height && y < (oy + 1) * ry; ++y)
                    for (auto x = static_cast<std::uint32_t>(ox * rx); x < img.width && x < (ox + 1) * rx; ++x) {
                        // Overlap width times overlap height. With the ratio 1.0171875 window 1
                        // spans 1.0172 to 2.0344: pixel 1 counts 0.9828 and pixel 2 counts 0.0344,
                        // together the full window width.
                        const double cover = (std::min<double>(x + 1, (ox + 1) * rx) - std::max<double>(x, ox * rx)) *
                                             (std::min<double>(y + 1, (oy + 1) * ry) - std::max<double>(y, oy * ry));
                        sum += cover * img.data[(std::size_t(y) * img.width + x) * img.channels + c];
                    }
                // Dividing by the window's area turns the weighted sum into a mean. A weighted
                // mean of bytes stays within 0 to 255, so the narrowing cast loses nothing.
                out.data[(std::size_t(oy) * w + ox) * img.channels + c] =
                    static_cast<std::uint8_t>(std::lround(sum / (rx * ry)));
            }
    return out;
}

// The thumbnail of a JPEG sampled row by row while it decodes is the one the
// whole-image path makes: decode, orient, area-average, to the byte; or, from
// a decode at a DCT scale, the exact area mean over that decode (to one level:
// single against double precision).
TEST(Thumbnail, RowSampledJpegEqualsTheWholeImagePath) {
    struct Source {
        std::uint32_t w, h;
    };
    // Decoded at 1/2, 1/2, whole, 1/4, whole, whole, 1/8.
    const Source sources[] = {{1301, 733}, {733, 1301}, {641, 480}, {5000, 10}, {640, 640}, {1200, 1199}, {5200, 90}};
    std::uint32_t seed = 99;
    for (const Source& src : sources) {
        // Gradients with noise make neighbouring pixels differ, so a window off by one column or
        // row changes the output. The noise uses the generator's top five bits, 0 to 31, because
        // the low bits of such a generator repeat after few steps.
        auto img = fixtures::rgb_image(src.w, src.h, [&](std::uint32_t x, std::uint32_t y) {
            seed = seed * 1103515245u + 12345u;
            const auto n = static_cast<int>(seed >> 27);
            return Rgb{static_cast<std::uint8_t>((x * 7 + n) & 255), static_cast<std::uint8_t>((y * 5 + 3 * n) & 255),
                       static_cast<std::uint8_t>((x ^ y) & 255)};
        });
        // 0 stands for a JPEG without EXIF and is passed on as 1. Value 9 lies outside the EXIF
        // range of 1 to 8 and is expected to keep the sides as stored.
        for (std::uint16_t orientation = 0; orientation <= 9; ++orientation) {
            const auto jpeg = fixtures::jpeg(img, orientation == 0 ? std::nullopt : std::optional(orientation));
            const int scale = thumbnail_scale(src.w, src.h, orientation);
            // Scale 1 goes through the library's own decoder, so that the reference is the real
            // whole-image path. The reduced scales need the local TurboJPEG helper.
            auto decoded = scale == 1 ? image::decode(jpeg) : veldana::Result<image::Image>(decode_scaled(jpeg, scale));
            ASSERT_TRUE(decoded.ok());
            const bool swap = orientation >= 5 && orientation <= 8;
            const auto thumb = thumbnail::target_size(swap ? src.h : src.w, swap ? src.w : src.h);
            image::Image oriented =
                image::apply_orientation(std::move(decoded).value(), orientation == 0 ? 1 : orientation);
            // Gives the target rule as a function, since the sampler learns the image size only
            // from the JPEG header. The outcome has three forms: an error, a success without an
            // image, or the sampled thumbnail.
            auto sampled = image::sample_jpeg(jpeg, orientation == 0 ? 1 : orientation, thumbnail::target_size);
            ASSERT_TRUE(sampled.ok()) << sampled.error().text();
            // An empty result would mean the slower path was chosen. 640 × 640 keeps its size and
            // still has to be sampled by rows, so the boundary is not enlarging, rather than
            // shrinking.
            ASSERT_TRUE(sampled->has_value()) << src.w << "x" << src.h << " is reduced and takes the row path";
            const image::Image want = scale == 1 ? image::resize_area(oriented, thumb.width, thumb.height)
                                                 : covered_area_mean(oriented, thumb.width, thumb.height);
            const image::Image& got = **sampled;
            ASSERT_EQ(got.width, want.width);
            ASSERT_EQ(got.height, want.height);
            ASSERT_EQ(got.channels, want.channels);
            const auto where = std::to_string(src.w) + "x" + std::to_string(src.h) + " orientation " +
                               std::to_string(orientation) + " scale 1/" + std::to_string(scale);
            // At full scale both ways must agree byte for byte. After a reduced decode the
            // reference uses doubles, and a mean close to a half may round the other way, so one
            // level is allowed.
            if (scale == 1) {
                ASSERT_TRUE(got.data == want.data) << where;
            } else {
                int worst = 0;
                for (std::size_t i = 0; i < got.data.size(); ++i)
                    worst = std::max(worst, std::abs(int(got.data[i]) - int(want.data[i])));
                ASSERT_LE(worst, 1) << where;
            }
            // Ties the public entry point to the sampler: it must read the orientation from the
            // file and encode the same pixels. On the reduced path the comparison uses `got`,
            // since a single level of difference in `want` would already change the JPEG bytes.
            auto rendered = thumbnail::render_thumbnail(jpeg);
            ASSERT_TRUE(rendered.ok());
            if (scale == 1)
                EXPECT_TRUE(*rendered ==
                            *image::encode_jpeg(image::to_rgb8(want), thumbnail::kQuality, thumbnail::kReserve));
            else
                EXPECT_TRUE(*rendered ==
                            *image::encode_jpeg(image::to_rgb8(got), thumbnail::kQuality, thumbnail::kReserve));
        }
    }
    // Grey and CMYK sources, as TurboJPEG writes them.
    for (const int pf : {TJPF_GRAY, TJPF_CMYK}) {
        // The longer target side is 640 and half of 900 is only 450, so these sources are decoded
        // whole and the exact comparison applies to them.
        const std::uint32_t w = 900, h = 500, ch = static_cast<std::uint32_t>(tjPixelSize[pf]);
        std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * ch);
        for (auto& b : px) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(seed >> 24);
        }
        tjhandle tj = tjInitCompress();
        unsigned char* buf = nullptr;
        unsigned long len = 0;
        // A null buffer with length 0 makes TurboJPEG allocate the output. It has to be released
        // with tjFree, so the bytes are copied into a vector first.
        ASSERT_EQ(tjCompress2(tj, px.data(), static_cast<int>(w), 0, static_cast<int>(h), pf, &buf, &len,
                              pf == TJPF_GRAY ? TJSAMP_GRAY : TJSAMP_444, 90, 0),
                  0);
        const std::vector<std::uint8_t> plain(buf, buf + len);
        tjFree(buf);
        tjDestroy(tj);
        for (std::uint16_t orientation : {1, 6, 7}) {
            // A fresh copy for each orientation; inserting into `plain` itself would stack up one
            // EXIF segment after another.
            auto jpeg = plain;
            const auto seg = fixtures::exif_segment(fixtures::tiff_with_orientation(orientation, false));
            // The segment goes right behind the two-byte start marker, where readers look for EXIF
            // data.
            jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
            image::Image oriented = image::apply_orientation(*image::decode(jpeg), orientation);
            const auto size = thumbnail::target_size(oriented.width, oriented.height);
            auto sampled = image::sample_jpeg(jpeg, orientation, thumbnail::target_size);
            ASSERT_TRUE(sampled.ok() && sampled->has_value()) << pf;
            const image::Image want = image::resize_area(oriented, size.width, size.height);
            // Compared with the reference instead of a fixed number, as grey and CMYK sources need
            // not yield the same channel count.
            EXPECT_EQ((*sampled)->channels, want.channels);
            EXPECT_TRUE((*sampled)->data == want.data) << "pixel format " << pf << " orientation " << orientation;
        }
    }

    // Enlarged thumbnails blend and take the whole-image path.
    auto tiny = fixtures::jpeg(fixtures::rgb_image(100, 60, [](std::uint32_t, std::uint32_t) { return Rgb{5, 5, 5}; }));
    // 100 × 60 would grow to 640 × 384. Declining is a success with an empty optional, which a
    // caller can tell apart from broken data and answer with the other path.
    auto none = image::sample_jpeg(tiny, 1, thumbnail::target_size);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    // A start marker and one empty APP0 segment, then nothing: no frame header, so there is no
    // size to sample. This has to be an error, not the empty success above.
    auto bad = image::sample_jpeg(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0, 2}, 1, thumbnail::target_size);
    ASSERT_FALSE(bad.ok());
}

// A thumbnail from the DCT-scaled decode is within 38 dB PSNR of the one the
// full decode gives, on photo-like content: colour gradients, a fine texture
// and sensor noise.
TEST(Thumbnail, ScaledDecodeKeepsTheThumbnailOfTheFullDecode) {
    struct Source {
        std::uint32_t w, h;
        std::uint16_t orientation;
    } const sources[] = {{2600, 400, 1}, {5200, 700, 6}}; // decoded at 1/4 and 1/8
    std::uint32_t seed = 7;
    for (const Source& src : sources) {
        // Texture: a random grid of 12-pixel cells, interpolated.
        constexpr std::uint32_t kCell = 12;
        // One column for the last, partial cell and one for its right neighbour: at width 2600 the
        // last pixel lies in cell 216 and reads columns 216 and 217 of 218. The rows get the same
        // two extra.
        const std::uint32_t gw = src.w / kCell + 2;
        std::vector<float> grid(static_cast<std::size_t>(gw) * (src.h / kCell + 2));
        for (auto& g : grid) {
            seed = seed * 1103515245u + 12345u;
            // The top byte is mapped from 0..255 to -18..18, so the texture brightens and darkens
            // evenly around the gradient.
            g = static_cast<float>(seed >> 24) / 255.0f * 36.0f - 18.0f;
        }
        auto img = fixtures::rgb_image(src.w, src.h, [&](std::uint32_t x, std::uint32_t y) {
            seed = seed * 1103515245u + 12345u;
            const int noise = static_cast<int>(seed >> 28) - 8;
            const float tx = float(x % kCell) / kCell, ty = float(y % kCell) / kCell;
            const float* g0 = grid.data() + std::size_t(y / kCell) * gw + x / kCell;
            const float* g1 = g0 + gw;
            // Bilinear blend of the cell's four corners: along x on the upper and lower grid row,
            // then along y between the two. It is continuous across cell borders, so the grid
            // leaves no hard edges.
            const int texture =
                static_cast<int>((g0[0] * (1 - tx) + g0[1] * tx) * (1 - ty) + (g1[0] * (1 - tx) + g1[1] * tx) * ty);
            auto at = [&](int base) { return static_cast<std::uint8_t>(std::clamp(base + texture + noise, 0, 255)); };
            // The products are formed before the integer division, since x / src.w alone would be
            // 0 for every pixel.
            return Rgb{at(static_cast<int>(60 + 120 * x / src.w)), at(static_cast<int>(40 + 150 * y / src.h)),
                       at(static_cast<int>(200 - 100 * (x + y) / (src.w + src.h)))};
        });
        const auto jpeg = fixtures::jpeg(img, src.orientation);
        // Guards the test's purpose: at scale 1 both sides would come from the same full decode
        // and the comparison would prove nothing.
        ASSERT_GT(thumbnail_scale(src.w, src.h, src.orientation), 2);
        auto sampled = image::sample_jpeg(jpeg, src.orientation, thumbnail::target_size);
        ASSERT_TRUE(sampled.ok() && sampled->has_value());
        const image::Image oriented = image::apply_orientation(*image::decode(jpeg), src.orientation);
        const auto size = thumbnail::target_size(oriented.width, oriented.height);
        const image::Image want = image::resize_area(oriented, size.width, size.height);
        const image::Image& got = **sampled;
        ASSERT_EQ(got.data.size(), want.data.size());
        double se = 0;
        for (std::size_t i = 0; i < got.data.size(); ++i) {
            const double d = double(got.data[i]) - double(want.data[i]);
            se += d * d;
        }
        // PSNR is 10 · log10(255² / MSE), with MSE being se over the sample count. The tiny floor
        // avoids a division by zero for identical images. 38 dB allows an MSE of about 10.3, or
        // roughly 3.2 levels of root mean square error.
        const double psnr = 10 * std::log10(255.0 * 255.0 * static_cast<double>(got.data.size()) / std::max(se, 1e-9));
        EXPECT_GE(psnr, 38.0) << src.w << "x" << src.h;
    }
}

} // namespace

namespace {

// The bytes of a real JPEG with the frame header's size set to w × h.
std::vector<std::uint8_t> with_frame_size(std::vector<std::uint8_t> jpeg, std::uint16_t w, std::uint16_t h) {
    // Starts behind the two-byte start marker and looks for FF C0 (baseline) or FF C2
    // (progressive). The margin of 9 keeps the size bytes, up to i + 8, inside the buffer.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] != 0xFF || (jpeg[i + 1] != 0xC0 && jpeg[i + 1] != 0xC2)) continue;
        // After the marker come two length bytes and one precision byte, then the height and the
        // width, each with the high byte first. The height stands before the width.
        jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
        jpeg[i + 6] = static_cast<std::uint8_t>(h);
        jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
        jpeg[i + 8] = static_cast<std::uint8_t>(w);
        return jpeg;
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

} // namespace

// What only looks like a photo (text behind a photo's magic bytes), a JPEG cut
// short while it is copied, and one whose header claims 65535 × 65535: none
// gives a thumbnail or a size, and none takes the process down.
TEST(Thumbnail, WhatDoesNotDecodeGivesNoThumbnailAndNoCrash) {
    auto text_after = [](std::string magic) {
        std::string s = magic + " this is a text file, not a photo: it only begins like one.\n";
        // Each pass doubles the text, 64 copies in the end, so the input is not refused merely for
        // being shorter than a header.
        for (int i = 0; i < 6; ++i) s += s;
        return std::vector<std::uint8_t>(s.begin(), s.end());
    };
    auto photo = fixtures::rgb_image(400, 300, [](std::uint32_t x, std::uint32_t y) {
        return Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x ^ y)};
    });
    const auto jpeg = fixtures::jpeg(photo);
    // Keeps the headers intact and loses the tail of the pixel data, so the size is readable but
    // the image is incomplete.
    std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 6 / 10));
    auto huge = with_frame_size(jpeg, 65535, 65535);
    // The data is halved as well, so the file is both far too large by its header and cut short.
    huge.resize(huge.size() / 2);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // The TIFF marks contain a zero byte, so they are built with an explicit length of 4; as plain
    // literals they would end at that zero.
    const Case cases[] = {
        {"BM text", text_after("BM")},
        {"JPEG magic text", text_after("\xFF\xD8\xFF")},
        {"TIFF magic text", text_after(std::string("II*\0", 4))},
        {"big-endian TIFF magic text", text_after(std::string("MM\0*", 4))},
        {"PNG magic text", text_after("\x89PNG\r\n\x1a\n")},
        {"JPEG cut at 60%", cut},
        {"JPEG claiming 65535x65535", huge},
    };
    for (const auto& c : cases) {
        // Both entries are tried on the same bytes: a thumbnail must not come out of data that the
        // full decoder refuses.
        auto thumb = thumbnail::checked_thumbnail(c.bytes);
        EXPECT_FALSE(thumb.ok()) << c.what;
        EXPECT_FALSE(image::decode(c.bytes).ok()) << c.what;
    }
    // The whole file decodes, so the cut is what was refused.
    EXPECT_TRUE(thumbnail::checked_thumbnail(jpeg).ok());
}

// A PNG above the whole-decode limit is shrunk as it is read: its thumbnail
// costs a small part of its decoded size.
TEST(Thumbnail, LargePngIsShrunkWhileItIsRead) {
    if (veldana::test::kAddressSanitizer) GTEST_SKIP() << "memory figures mean nothing under the sanitizer";
    constexpr std::uint32_t w = 7200, h = 6000; // 43.2 MP: 130 MB of RGB pixels
    // x / 40 stays below 180 and y / 40 below 150, which fits 8-bit samples. The slow gradients
    // make the expected colour of a thumbnail pixel easy to compute.
    auto png = fixtures::png(w, h, 3, false, [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        return static_cast<std::uint16_t>(c == 0 ? x / 40 : c == 1 ? y / 40 : 128);
    });
    // The peak so far is the generator's: count from here.
    {
        std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
        ASSERT_NE(f, nullptr);
        // Writing 5 to clear_refs makes Linux reset the peak resident size to the current one. The
        // text is buffered, so it reaches the kernel with the fclose, which must come before the
        // measurement.
        std::fputs("5", f);
        std::fclose(f);
    }
    // The finished PNG is already in memory and part of this figure, so only what the thumbnail
    // adds is counted.
    const long before = veldana::test::status_kib("VmRSS:");
    auto thumb = thumbnail::checked_thumbnail(png);
    // Read before the thumbnail is decoded for checking, so that this decode cannot raise the
    // peak.
    const long peak = veldana::test::status_kib("VmHWM:");
    ASSERT_TRUE(thumb.ok()) << thumb.error().text();
    auto img = decode_ok(*thumb);
    EXPECT_EQ(img.width, 640u);
    EXPECT_EQ(img.height, 533u);
    // One thumbnail pixel covers about 11.25 source pixels, so (320, 266) lies near (3600, 2994):
    // 3600 / 40 is 90 and 2994 / 40 about 75. The tolerance of 12 leaves room for JPEG loss.
    EXPECT_TRUE(fixtures::near(fixtures::pixel_at(img, 320, 266), {90, 75, 128}, 12));
    // Both figures are in kB, so the bound is 40 MiB, against 126562 kB for the decoded pixels.
    EXPECT_LT(peak - before, 40 * 1024) << "kB above the start; the decoded image alone is " << w * h * 3 / 1024;
}
