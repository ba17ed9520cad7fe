#pragma once

#include "error/result.hpp"

#include <cstdint>
#include <functional>
#include <span>

// JPEG decoding one scanline at a time through libjpeg-turbo, for work that
// folds each row into a small result and never needs the whole image. The
// decoder's state and row buffers belong to the calling thread and are reused by
// its next image. The pixels are those the TurboJPEG whole-image decode gives at
// the same scale (same library, same settings: accurate integer DCT, smooth
// chroma upsampling).
namespace veldana::storage::jpeg_rows {

enum class Colour { Grey, Rgb, Cmyk };

struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Colour colour = Colour::Rgb;
    // Set by `accept`: 1, 2, 4 or 8, the rows come at 1/scale of each side
    // (scaled in the DCT, as TurboJPEG's scaling factors: the samples of a
    // whole 8 × 8 block become one, and nothing is decoded at full size).
    std::uint32_t scale = 1;
    std::uint32_t channels() const { return colour == Colour::Grey ? 1 : colour == Colour::Rgb ? 3 : 4; }
};

// A side of `side` pixels decoded at 1/scale (rounded up, as the decoder does).
inline std::uint32_t scaled_side(std::uint32_t side, std::uint32_t scale) { return (side + scale - 1) / scale; }

// Reads the header, lets `accept` look at it and choose the scale (false:
// nothing is decoded), then hands every row to `row`, top to bottom:
// `channels()` 8-bit samples per pixel, CMYK as the file stores it, each side
// scaled. Errors are the decoder's text. Returns whether the rows were decoded.
Result<bool> decode(std::span<const std::uint8_t> bytes, const std::function<Result<bool>(Header&)>& accept,
                    const std::function<void(const std::uint8_t*)>& row);

} // namespace veldana::storage::jpeg_rows
