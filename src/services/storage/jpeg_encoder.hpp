#pragma once

#include "error/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Baseline JPEG encoding fed one row at a time through libjpeg-turbo, so that
// an image on its way from a decoder to the encoder is never held whole. The
// bytes are those image::encode_jpeg writes through TurboJPEG for the same
// pixels: the same library and the settings TurboJPEG chooses (4:2:0, its
// quality tables, the fast DCT below quality 96 and the accurate one from it).
namespace veldana::storage::jpeg_encoder {

class Encoder {
public:
    // 8-bit RGB rows of `width` pixels, `height` of them, at quality 1-100,
    // into a buffer that starts with `reserve` bytes. Errors are the encoder's
    // text.
    static Result<Encoder> start(std::uint32_t width, std::uint32_t height, int quality, std::size_t reserve);

    Encoder(Encoder&&) noexcept;
    Encoder& operator=(Encoder&&) noexcept;
    ~Encoder();

    // The next rows, top to bottom; rows past the height are an error.
    Status write_rows(const std::uint8_t* const* rows, std::uint32_t count);
    Status write_row(const std::uint8_t* row) { return write_rows(&row, 1); }

    // The file, once every row is written.
    Result<std::vector<std::uint8_t>> finish();

private:
    struct State;
    explicit Encoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace veldana::storage::jpeg_encoder
