// Any bytes given to the EXIF walk give an orientation or nothing, never a read
// outside the input.
#include "storage/exif.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that the sanitizer sees any overread.
    std::vector<std::uint8_t> bytes(data, data + size);
    (void)veldana::storage::exif::find_exif_segment(bytes);
    (void)veldana::storage::exif::read_exif_orientation(bytes);
    // Also behind a valid start of image and APP1 header, where the TIFF walk begins.
    std::vector<std::uint8_t> wrapped = {0xFF,
                                         0xD8,
                                         0xFF,
                                         0xE1,
                                         static_cast<std::uint8_t>((size + 8) >> 8),
                                         static_cast<std::uint8_t>(size + 8),
                                         'E',
                                         'x',
                                         'i',
                                         'f',
                                         0,
                                         0};
    wrapped.insert(wrapped.end(), data, data + size);
    (void)veldana::storage::exif::find_exif_segment(wrapped);
    return 0;
}
