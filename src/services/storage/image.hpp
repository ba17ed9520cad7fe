#pragma once

#include "error/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// The image codec: decoding (JPEG through TurboJPEG, every other raster format
// through libvips), quarter-turn and mirror transforms, the area-averaging
// thumbnail sampler, conversion to 8-bit RGB and baseline JPEG encoding.
namespace veldana::storage::image {

enum class SampleType { U8, U16, F32 };

// Decoding refuses anything larger: the decoded pixels alone of such an image
// would take gigabytes.
inline constexpr std::uint64_t kMaxPixels = 200'000'000;

// A byte buffer that leaves new elements uninitialised: decoders overwrite
// every byte, and zero-filling 100 MB first costs more than the resize itself.
template <typename T>
struct UninitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PixelBuffer = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// Interleaved pixels, rows top to bottom without padding. Channels: 1 grey,
// 2 grey and alpha, 3 RGB, 4 RGBA. Samples are in the machine's byte order.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    SampleType type = SampleType::U8;
    PixelBuffer data;

    std::size_t sample_size() const { return type == SampleType::U8 ? 1 : type == SampleType::U16 ? 2 : 4; }
    std::size_t pixel_size() const { return channels * sample_size(); }
    std::size_t row_size() const { return static_cast<std::size_t>(width) * pixel_size(); }
};

// Starts libvips once for the process. Every user of libvips calls this first:
// a second start racing the first returns before the classes exist, and the
// loader it then runs casts a null class and takes the process down.
void start_vips();

// Whether the leading bytes are a raster format handed to libvips (PNG, GIF,
// WebP, TIFF, BMP, HEIF or AVIF): its other loaders (matrices, FITS, PDF, SVG)
// never see an upload.
bool vips_raster(std::span<const std::uint8_t> bytes);

// Whether the leading bytes are a JPEG's, which decode() reads with libjpeg-turbo.
bool is_jpeg(std::span<const std::uint8_t> bytes);

// The format is recognised from the leading bytes, never from a name. Errors are
// AppError::image with the codec's text.
Result<Image> decode(std::span<const std::uint8_t> bytes);

// The EXIF orientation (1-8) as a new image; any other value returns the input.
Image apply_orientation(Image image, std::uint16_t orientation);

// Area-averaging resample to width × height (both at least 1): each output
// pixel is the rounded mean of the source block it covers; where a block is
// empty in a direction (enlarging), the two neighbouring source pixels in that
// direction are blended by the fractional position.
Image resize_area(const Image& image, std::uint32_t width, std::uint32_t height);

// Target size of a thumbnail from the oriented width and height.
struct Size {
    std::uint32_t width;
    std::uint32_t height;
    bool operator==(const Size&) const = default;
};
using FitFn = std::function<Size(std::uint32_t, std::uint32_t)>;

// A JPEG's thumbnail straight from its scanlines, without the whole decoded
// image: the same pixels as resize_area(apply_orientation(D, orientation),
// fit(w, h)) for the oriented w × h, in 8-bit samples (grey or RGB), where D is
// the image decoded at the smallest of the DCT scales 1/8, 1/4, 1/2 whose sides
// are still no shorter than the fit's (the whole image when none is). From a
// scaled decode, whose pixels are block means, each pixel counts by the part of
// it an output pixel's window covers (exact area weights, rounded to nearest)
// rather than whole by where it starts. Absent,
// with nothing decoded, when that size does not reduce the image in both
// directions (enlarging blends pixels instead; the caller then takes the
// whole-image path). Errors are the decoder's, as from decode().
Result<std::optional<Image>> sample_jpeg(std::span<const std::uint8_t> bytes, std::uint16_t orientation,
                                         const FitFn& fit);

// Above this many pixels an image of another format than JPEG is not decoded
// whole for its thumbnail.
inline constexpr std::uint64_t kWholeDecodePixels = 40'000'000;

// The thumbnail of such an image: shrunk by whole blocks while libvips reads it
// row by row, then oriented and resampled with resize_area to fit(w, h) of
// the oriented size. Absent, with nothing decoded, for a JPEG or an image of
// at most kWholeDecodePixels; errors as from decode().
Result<std::optional<Image>> sample_large(std::span<const std::uint8_t> bytes, std::uint16_t orientation,
                                          const FitFn& fit);

// One row of an inverted CMYK JPEG (as Adobe writes them, 255 = no ink) as the
// 8-bit RGB that decode() gives for it.
void cmyk_row_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t width);

// 8-bit RGB: alpha dropped, 16-bit samples scaled, floats clamped to 0-1, grey
// repeated into three channels. An 8-bit RGB input is moved through.
Image to_rgb8(Image image);

// Baseline JPEG (4:2:0) of an 8-bit RGB image at quality 1-100, into a buffer
// that starts with `reserve` bytes of capacity.
Result<std::vector<std::uint8_t>> encode_jpeg(const Image& rgb8, int quality, std::size_t reserve);

} // namespace veldana::storage::image
