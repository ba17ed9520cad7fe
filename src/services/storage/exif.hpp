#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The EXIF orientation reader. It depends on nothing but the standard library
// so that the fuzz target can build it alone: every byte it sees is untrusted.
namespace veldana::storage::exif {

// Walks the JPEG segments up to the start of scan and returns the orientation
// (TIFF tag 274) of the first APP1 "Exif" block, or nothing.
std::optional<std::uint16_t> find_exif_segment(std::span<const std::uint8_t> bytes);

// Reads tag 274 from IFD0 of the TIFF stream that follows the Exif identifier.
std::optional<std::uint16_t> read_exif_orientation(std::span<const std::uint8_t> tiff);

} // namespace veldana::storage::exif
