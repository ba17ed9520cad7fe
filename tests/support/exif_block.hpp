#pragma once

#include <cstdint>
#include <string>

namespace veldana::test {

// The JPEG with an Exif block after its start marker whose first directory
// holds one entry: the orientation `tag` (TIFF tag 274, SHORT, little-endian).
inline std::string with_orientation(const std::string& jpeg, std::uint16_t tag) {
    std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
    tiff += char(tag & 0xFF);
    tiff += char(tag >> 8);
    tiff += std::string(6, '\0');
    const std::string data = std::string("Exif\0\0", 6) + tiff;
    std::string out = jpeg.substr(0, 2) + "\xFF\xE1";
    out += char((data.size() + 2) >> 8);
    out += char((data.size() + 2) & 0xFF);
    return out + data + jpeg.substr(2);
}

} // namespace veldana::test
