#include "storage/exif.hpp"
#include "support/image_fixtures.hpp"

#include <gtest/gtest.h>

using veldana::storage::exif::find_exif_segment;
using veldana::storage::exif::read_exif_orientation;

namespace {

std::vector<std::uint8_t> soi_then(std::vector<std::uint8_t> rest) {
    std::vector<std::uint8_t> out = {0xFF, 0xD8};
    out.insert(out.end(), rest.begin(), rest.end());
    // Scan start and some entropy-coded bytes, as a real file continues.
    for (std::uint8_t b : {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34}) out.push_back(b);
    return out;
}

std::vector<std::uint8_t> app0() { return {0xFF, 0xE0, 0x00, 0x07, 'J', 'F', 'I', 'F', 0}; }

TEST(Exif, BothByteOrders) {
    for (bool be : {false, true}) {
        for (std::uint16_t o : {1, 3, 6, 8, 0, 9, 65535}) {
            auto file = soi_then(fixtures::exif_segment(fixtures::tiff_with_orientation(o, be)));
            EXPECT_EQ(find_exif_segment(file), o) << "orientation " << o << " big-endian " << be;
        }
    }
}

TEST(Exif, SegmentsBeforeTheExifBlockAreSkipped) {
    auto seg = app0();
    auto exif = fixtures::exif_segment(fixtures::tiff_with_orientation(8, true));
    seg.insert(seg.end(), exif.begin(), exif.end());
    EXPECT_EQ(find_exif_segment(soi_then(seg)), 8);
}

TEST(Exif, MalformedInputsGiveNothing) {
    auto tiff = fixtures::tiff_with_orientation(6, false);
    auto beyond = tiff;
    beyond[4] = 0xF0; // IFD0 offset far past the end
    auto too_many = tiff;
    too_many[8] = 0x40; // entry count claims 64 entries, none of them tag 274
    too_many[22] = 0x13;
    auto bad_magic = tiff;
    bad_magic[2] = 43;
    auto mixed = tiff;
    mixed[1] = 'M';

    const std::vector<std::vector<std::uint8_t>> cases = {
        soi_then(fixtures::exif_segment(beyond)),
        soi_then(fixtures::exif_segment(too_many)),
        soi_then(fixtures::exif_segment(bad_magic)),
        soi_then(fixtures::exif_segment(mixed)),
        {0xFF, 0xD8, 0xFF},                                  // too short
        {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0}, // not a JPEG
        soi_then({0x00, 0xE1, 0x00, 0x10}),                  // first segment not introduced by FF
        soi_then({0xFF, 0xE1, 0x00, 0x01}),                  // length below 2
        soi_then({0xFF, 0xE1, 0x7F, 0xFF, 'E', 'x'}),        // segment runs past the end
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(find_exif_segment(cases[i]), std::nullopt) << "case " << i;
}

TEST(Exif, OnlyTheFirstExifBlockIsConsulted) {
    // A first Exif block without tag 274, then a second one with it.
    std::vector<std::uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0, 1, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0};
    auto segs = fixtures::exif_segment(tiff);
    auto second = fixtures::exif_segment(fixtures::tiff_with_orientation(6, false));
    segs.insert(segs.end(), second.begin(), second.end());
    EXPECT_EQ(find_exif_segment(soi_then(segs)), std::nullopt);
}

TEST(Exif, WalkStopsAtStartOfScan) {
    std::vector<std::uint8_t> file = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
    auto exif = fixtures::exif_segment(fixtures::tiff_with_orientation(6, false));
    file.insert(file.end(), exif.begin(), exif.end());
    EXPECT_EQ(find_exif_segment(file), std::nullopt);
}

TEST(Exif, TiffReaderBounds) {
    EXPECT_EQ(read_exif_orientation({}), std::nullopt);
    const std::uint8_t header_only[] = {'M', 'M', 0, 42, 0, 0, 0, 8};
    EXPECT_EQ(read_exif_orientation(header_only), std::nullopt);
    // Offset 0xFFFFFFFE must not wrap around the bounds check.
    const std::uint8_t wrap[] = {'I', 'I', 42, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0};
    EXPECT_EQ(read_exif_orientation(wrap), std::nullopt);
}

} // namespace
