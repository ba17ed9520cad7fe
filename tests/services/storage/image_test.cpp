/*
 * Runs the orientation, resampling and codec functions on small images made in memory and compares
 * the resulting pixels with values worked out separately. Pictures come as pixels or as encoded
 * bytes, go through one or two calls, and are read back by pixel_at or straight from data. Colours
 * that may have passed through a lossy format are compared within a tolerance, and blended samples
 * within one step of a reference. The encoder test also reads a process-wide counter kept by the
 * wrapper around tjCompress2, so it has to reset it before encoding.
 */
#include "encoder_spy.hpp"
#include "storage/image.hpp"
#include "support/image_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace veldana::storage::image;
using fixtures::Rgb;

namespace {

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kGrey{128, 128, 128};

// 4 × 2 pixels: the corners coloured red (top-left), green (top-right), blue
// (bottom-left), white (bottom-right); the middle grey.
Image corners() {
    return fixtures::rgb_image(4, 2, [](std::uint32_t x, std::uint32_t y) {
        if (x == 0) return y == 0 ? kRed : kBlue;
        if (x == 3) return y == 0 ? kGreen : kWhite;
        return kGrey;
    });
}

// Four different corner colours tell the eight transforms apart, and the 4 × 2 shape shows whether
// width and height were swapped, as they are for 5 to 8. For 6, a clockwise quarter turn, the blue
// bottom-left corner arrives at the top left. 0 and 9 lie outside the valid range and must leave
// the image as it is.
TEST(Orientation, EveryTransformMovesTheCorners) {
    struct Row {
        std::uint16_t orientation;
        std::uint32_t w, h;
        Rgb tl, tr, bl, br;
    };
    const Row rows[] = {
        {1, 4, 2, kRed, kGreen, kBlue, kWhite}, {2, 4, 2, kGreen, kRed, kWhite, kBlue},
        {3, 4, 2, kWhite, kBlue, kGreen, kRed}, {4, 4, 2, kBlue, kWhite, kRed, kGreen},
        {5, 2, 4, kRed, kBlue, kGreen, kWhite}, {6, 2, 4, kBlue, kRed, kWhite, kGreen},
        {7, 2, 4, kWhite, kGreen, kBlue, kRed}, {8, 2, 4, kGreen, kWhite, kRed, kBlue},
        {0, 4, 2, kRed, kGreen, kBlue, kWhite}, {9, 4, 2, kRed, kGreen, kBlue, kWhite},
    };
    for (const Row& r : rows) {
        Image out = apply_orientation(corners(), r.orientation);
        ASSERT_EQ(out.width, r.w) << r.orientation;
        ASSERT_EQ(out.height, r.h) << r.orientation;
        EXPECT_EQ(fixtures::pixel_at(out, 0, 0), r.tl) << r.orientation;
        EXPECT_EQ(fixtures::pixel_at(out, r.w - 1, 0), r.tr) << r.orientation;
        EXPECT_EQ(fixtures::pixel_at(out, 0, r.h - 1), r.bl) << r.orientation;
        EXPECT_EQ(fixtures::pixel_at(out, r.w - 1, r.h - 1), r.br) << r.orientation;
    }
}

TEST(Orientation, LargeQuarterTurnKeepsEveryPixel) {
    // Beyond one 64-pixel tile in both directions, with ragged edges.
    auto img = fixtures::rgb_image(131, 70, [](std::uint32_t x, std::uint32_t y) {
        // x stays below 131 and y below 70, so both fit a byte and no two pixels share a colour; a
        // misplaced pixel cannot go unnoticed.
        return Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7};
    });
    Image out = apply_orientation(img, 6);
    ASSERT_EQ(out.width, 70u);
    ASSERT_EQ(out.height, 131u);
    for (std::uint32_t y = 0; y < 131; ++y)
        for (std::uint32_t x = 0; x < 70; ++x)
            ASSERT_EQ(fixtures::pixel_at(out, x, y), fixtures::pixel_at(img, y, 69 - x)) << x << "," << y;
}

TEST(Sampler, BlockMeansRoundToNearest) {
    // 4 × 1 → 2 × 1: blocks {0, 1} and {2, 3}.
    Image img;
    img.width = 4;
    img.height = 1;
    img.channels = 1;
    img.data = {10, 11, 200, 201};
    Image out = resize_area(img, 2, 1);
    EXPECT_EQ(out.data[0], 11); // 10.5 rounds up
    EXPECT_EQ(out.data[1], 201);

    // 3 × 3 → 1 × 1 is the mean of all nine.
    Image sq;
    sq.width = sq.height = 3;
    sq.channels = 1;
    sq.data = {0, 0, 0, 0, 9, 0, 0, 0, 0};
    EXPECT_EQ(resize_area(sq, 1, 1).data[0], 1);
}

TEST(Sampler, EnlargingBlendsNeighbours) {
    Image img;
    img.width = 2;
    img.height = 1;
    img.channels = 1;
    img.data = {0, 100};
    Image out = resize_area(img, 8, 1);
    // Output columns 1-3 start inside source pixel 0 and blend towards pixel 1.
    EXPECT_EQ(out.data[0], 0);
    // Each output column covers 2 / 8 = 0.25 source pixels. Column 1 spans 0.25 to 0.5 and holds
    // no pixel start, so it blends 0.75 × 0 + 0.25 × 100 = 25.
    EXPECT_EQ(out.data[1], 25);
    EXPECT_EQ(out.data[2], 50);
    EXPECT_EQ(out.data[3], 75);
    for (std::size_t i = 1; i < 8; ++i) EXPECT_GE(out.data[i], out.data[i - 1]);
    // From column 4 on, at position 1.0, there is no further neighbour to blend with, so the last
    // pixel is repeated.
    EXPECT_EQ(out.data[7], 100);
}

// The sampler written out per output pixel, straight from its definition.
int reference_sample(const Image& img, std::uint32_t ox, std::uint32_t oy, std::uint32_t w, std::uint32_t h,
                     std::uint32_t c, bool& blended) {
    // Finds the source samples lo to hi - 1 that output i covers, and returns how far its start
    // lies past a whole pixel. From 4 to 2, output 1 runs from 2 to 4 and takes samples 2 and 3.
    // When enlarging, the range can be empty (lo == hi), which calls for a blend.
    auto span = [](std::uint32_t i, std::uint32_t src, std::uint32_t dst, std::uint32_t& lo, std::uint32_t& hi) {
        const float ratio = static_cast<float>(src) / static_cast<float>(dst);
        const float start = static_cast<float>(i) * ratio, end = static_cast<float>(i + 1) * ratio;
        lo = static_cast<std::uint32_t>(std::clamp(std::ceil(start), 0.0f, static_cast<float>(src - 1)));
        hi = static_cast<std::uint32_t>(std::clamp(std::ceil(end), static_cast<float>(lo), static_cast<float>(src)));
        return start - std::floor(start);
    };
    std::uint32_t x0, x1, y0, y1;
    const double fx = span(ox, img.width, w, x0, x1), fy = span(oy, img.height, h, y0, y1);
    auto at = [&](std::uint32_t x, std::uint32_t y) {
        return static_cast<double>(img.data[(static_cast<std::size_t>(y) * img.width + x) * img.channels + c]);
    };
    // Each direction: the block's samples with weight 1, or two neighbours blended.
    std::vector<std::pair<std::uint32_t, double>> xs, ys;
    // An empty range blends the pixel before x0 with x0 itself. x0 - 1 cannot wrap: an end above 0
    // rounds up to at least 1, so x0 = 0 never comes with an empty range.
    if (x1 > x0)
        for (std::uint32_t x = x0; x < x1; ++x) xs.emplace_back(x, 1.0);
    else
        xs = {{x0 - 1, 1.0 - fx}, {x0, fx}};
    if (y1 > y0)
        for (std::uint32_t y = y0; y < y1; ++y) ys.emplace_back(y, 1.0);
    else
        ys = {{y0 - 1, 1.0 - fy}, {y0, fy}};
    blended = x1 == x0 || y1 == y0;
    double sum = 0;
    for (auto [y, wy] : ys)
        for (auto [x, wx] : xs) sum += wx * wy * at(x, y);
    // Block samples weigh 1 each and are divided by their count, while the two weights of a blend
    // already add up to 1 and so count once. Adding 0.5 before the floor rounds halves up, as 10.5
    // to 11.
    const double n = static_cast<double>(x1 > x0 ? x1 - x0 : 1) * static_cast<double>(y1 > y0 ? y1 - y0 : 1);
    return static_cast<int>(std::floor(sum / n + 0.5));
}

TEST(Sampler, MatchesItsDefinitionEverywhere) {
    std::uint32_t seed = 7;
    Image img;
    img.width = 97;
    img.height = 61;
    img.channels = 3;
    img.data.resize(97 * 61 * 3);
    for (auto& b : img.data) {
        // A fixed seed makes a failure repeatable. The top byte is taken because the low bits of
        // such a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    // The sizes shrink both ways, enlarge both ways, reduce one side to a single row or column,
    // shrink only the width, and enlarge one side while shrinking the other.
    const std::pair<std::uint32_t, std::uint32_t> targets[] = {{13, 7}, {640, 403}, {97, 1},
                                                               {1, 61}, {50, 61},   {200, 20}};
    for (auto [w, h] : targets) {
        Image out = resize_area(img, w, h);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (std::uint32_t c = 0; c < 3; ++c) {
                    bool blended = false;
                    const int want = reference_sample(img, x, y, w, h, c, blended);
                    const int got = out.data[(static_cast<std::size_t>(y) * w + x) * 3 + c];
                    // Block means are exact; blends may differ by the order of their sums.
                    ASSERT_LE(std::abs(got - want), blended ? 1 : 0) << w << "x" << h << " at " << x << "," << y;
                }
    }
}

TEST(Sampler, SixteenBitSamplesKeepTheirPrecision) {
    Image img;
    img.width = 2;
    img.height = 1;
    img.channels = 1;
    img.type = SampleType::U16;
    // data holds raw bytes, so two 16-bit samples take four of them and are copied in and out with
    // memcpy. Their mean, 1000.5, must round to 1001 in 16 bits.
    const std::uint16_t v[] = {1000, 1001};
    img.data.resize(4);
    std::memcpy(img.data.data(), v, 4);
    Image out = resize_area(img, 1, 1);
    std::uint16_t r = 0;
    std::memcpy(&r, out.data.data(), 2);
    EXPECT_EQ(r, 1001);
    EXPECT_EQ(to_rgb8(out).data[0], 4); // 1001 / 257 ≈ 3.9
}

TEST(Codec, FormatComesFromTheBytes) {
    auto png = fixtures::png(3, 2, 4, false, [](std::uint32_t, std::uint32_t, std::uint32_t c) {
        return c == 3 ? 0 : 77; // fully transparent
    });
    auto img = decode(png);
    ASSERT_TRUE(img.ok()) << img.error().text();
    EXPECT_EQ(img->width, 3u);
    EXPECT_EQ(img->channels, 4u);
    Image rgb = to_rgb8(std::move(img).value());
    EXPECT_EQ(rgb.channels, 3u);
    EXPECT_EQ(fixtures::pixel_at(rgb, 2, 1), (Rgb{77, 77, 77})); // alpha dropped, not blended

    auto jpeg = fixtures::jpeg(corners());
    auto j = decode(jpeg);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(j->width, 4u);
    EXPECT_EQ(j->height, 2u);

    const std::uint8_t junk[] = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    EXPECT_FALSE(decode(junk).ok());
    EXPECT_FALSE(decode({}).ok());
}

TEST(Codec, EveryCommonRasterFormat) {
    // Two colour halves survive every container, lossy ones within tolerance.
    auto src = fixtures::rgb_image(16, 8, [](std::uint32_t x, std::uint32_t) { return x < 8 ? kRed : kBlue; });
    for (const char* suffix : {".gif", ".tif", ".webp[lossless]", ".bmp", ".png"}) {
        auto img = decode(fixtures::encode_as(suffix, src));
        ASSERT_TRUE(img.ok()) << suffix << ": " << img.error().text();
        EXPECT_EQ(img->width, 16u) << suffix;
        EXPECT_EQ(img->height, 8u) << suffix;
        Image rgb = to_rgb8(std::move(img).value());
        // Both points lie well away from the colour edge at x = 8, where lossy coding would mix
        // red and blue.
        EXPECT_TRUE(fixtures::near(fixtures::pixel_at(rgb, 1, 1), kRed)) << suffix;
        EXPECT_TRUE(fixtures::near(fixtures::pixel_at(rgb, 14, 6), kBlue)) << suffix;
    }
    // Formats that are no photo never reach a loader.
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>";
    auto refused = decode({reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "unsupported image format");
}

TEST(Codec, RefusesImagesAbove200Megapixels) {
    auto jpeg = fixtures::jpeg(corners());
    // Patch the frame header (SOF0) to claim 20000 × 20000 pixels.
    std::size_t sof = 0;
    // The search starts behind the two-byte start of image, so 0 can stand for "not found". After
    // the marker come a two-byte length and a precision byte, which puts height at +5 and width at
    // +7, high byte first: 0x4E20 is 20000.
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            sof = i;
            break;
        }
    ASSERT_NE(sof, 0u);
    jpeg[sof + 5] = 0x4E, jpeg[sof + 6] = 0x20; // height 20000
    jpeg[sof + 7] = 0x4E, jpeg[sof + 8] = 0x20; // width 20000
    auto img = decode(jpeg);
    ASSERT_FALSE(img.ok());
    EXPECT_EQ(img.error().text(), "image of 20000x20000 pixels exceeds the limit of 200 megapixels");
}

TEST(Codec, EncoderBufferHoldsTheSizeItIsGivenWith) {
    const Image img = fixtures::rgb_image(16, 16, [](std::uint32_t x, std::uint32_t) { return x < 8 ? kRed : kBlue; });
    // The counter covers the whole process, and earlier tests may have encoded too.
    encoder_spy::reset();
    // Up to 1 GiB the first buffer is the reserve; beyond, it is capped.
    for (std::size_t reserve : {std::size_t{0}, std::size_t{98'304}, (std::size_t{1} << 30) + (std::size_t{1} << 20)}) {
        auto out = encode_jpeg(img, 78, reserve);
        ASSERT_TRUE(out.ok()) << reserve;
        // The result keeps the full reserve even where the first buffer was capped.
        EXPECT_GE(out->capacity(), reserve);
        auto back = decode(*out);
        ASSERT_TRUE(back.ok());
        EXPECT_TRUE(fixtures::near(fixtures::pixel_at(*back, 2, 2), kRed));
    }
    EXPECT_EQ(encoder_spy::understated_buffers(), 0);
}

} // namespace
