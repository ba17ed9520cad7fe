#include "storage/image.hpp"

#include "storage/jpeg_rows.hpp"

#include <turbojpeg.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace veldana::storage::image {

namespace {

AppError codec_error(std::string text) {
    std::string debug = "ImageError(\"" + text + "\")";
    return AppError::image(LowerError{std::move(text), std::move(debug)});
}

Status check_size(std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0) return codec_error("image has no pixels");
    if (w * h > kMaxPixels) {
        return codec_error("image of " + std::to_string(w) + "x" + std::to_string(h) +
                           " pixels exceeds the limit of 200 megapixels");
    }
    return {};
}

// The most the encoder's first buffer holds; TurboJPEG grows a fuller one itself.
constexpr std::size_t kMaxEncoderReserve = std::size_t{1} << 30;

struct TjHandle {
    tjhandle h;
    explicit TjHandle(tjhandle handle) : h(handle) {}
    ~TjHandle() {
        if (h) tjDestroy(h);
    }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
};

Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes) {
    TjHandle tj(tjInitDecompress());
    if (!tj.h) return codec_error(tjGetErrorStr2(nullptr));
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    auto* data = const_cast<unsigned char*>(bytes.data());
    const auto size = static_cast<unsigned long>(bytes.size());
    if (tjDecompressHeader3(tj.h, data, size, &w, &h, &subsamp, &colorspace) != 0) {
        return codec_error(tjGetErrorStr2(tj.h));
    }
    VELDANA_TRY(check_size(static_cast<std::uint64_t>(std::max(w, 0)), static_cast<std::uint64_t>(std::max(h, 0))));
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    const bool grey = colorspace == TJCS_GRAY;
    const int pf = cmyk ? TJPF_CMYK : grey ? TJPF_GRAY : TJPF_RGB;
    Image img;
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    img.channels = static_cast<std::uint32_t>(tjPixelSize[pf]);
    img.data.resize(img.row_size() * img.height);
    // LIMITSCANS stops progressive files built to make the decoder loop for minutes.
    // Warnings leave corrupt blocks filled in, but data that ends before the
    // image (a file still being copied) is no photo yet.
    if (tjDecompress2(tj.h, data, size, img.data.data(), w, 0, h, pf, TJFLAG_LIMITSCANS) != 0 &&
        (tjGetErrorCode(tj.h) == TJERR_FATAL ||
         std::string_view(tjGetErrorStr2(tj.h)).find("Premature end of JPEG file") != std::string_view::npos)) {
        return codec_error(tjGetErrorStr2(tj.h));
    }
    if (cmyk) {
        // Adobe writes CMYK JPEGs inverted (255 = no ink), which nearly all of them are.
        const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
        std::uint8_t* p = img.data.data();
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned k = p[4 * i + 3];
            p[3 * i] = static_cast<std::uint8_t>((p[4 * i] * k + 127) / 255);
            p[3 * i + 1] = static_cast<std::uint8_t>((p[4 * i + 1] * k + 127) / 255);
            p[3 * i + 2] = static_cast<std::uint8_t>((p[4 * i + 2] * k + 127) / 255);
        }
        img.channels = 3;
        img.data.resize(n * 3);
    }
    return img;
}

struct VipsRef {
    VipsImage* p = nullptr;
    VipsRef() = default;
    explicit VipsRef(VipsImage* img) : p(img) {}
    ~VipsRef() {
        if (p) g_object_unref(p);
    }
    VipsRef(const VipsRef&) = delete;
    VipsRef& operator=(const VipsRef&) = delete;
    void reset(VipsImage* img) {
        if (p) g_object_unref(p);
        p = img;
    }
};

AppError vips_failure(const char* what) {
    char* buf = vips_error_buffer_copy();
    std::string text = buf && *buf ? std::string(buf) : std::string(what);
    g_free(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return codec_error(std::move(text));
}

bool starts_with(std::span<const std::uint8_t> b, std::size_t at, std::string_view sig) {
    if (b.size() < at + sig.size()) return false;
    return std::equal(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t u) { return static_cast<std::uint8_t>(c) == u; });
}

// The raster formats handed to libvips, by their leading bytes. Everything else
// is refused before any loader sees it: libvips would also try its loaders for
// matrices, FITS, PDF or SVG, which photos never are. BMP goes to ImageMagick,
// libvips's only BMP loader, and is the one format that reaches it.
bool raster_signature(std::span<const std::uint8_t> b) {
    using namespace std::string_view_literals;
    return starts_with(b, 0, "\x89PNG\r\n\x1a\n"sv) || starts_with(b, 0, "GIF87a"sv) || starts_with(b, 0, "GIF89a"sv) ||
           (starts_with(b, 0, "RIFF"sv) && starts_with(b, 8, "WEBP"sv)) || starts_with(b, 0, "II*\0"sv) ||
           starts_with(b, 0, "MM\0*"sv) || starts_with(b, 0, "II+\0"sv) || starts_with(b, 0, "MM\0+"sv) ||
           (starts_with(b, 0, "BM"sv) && b.size() >= 26) || starts_with(b, 4, "ftyp"sv); // HEIF and AVIF
}

// The image libvips reads from `bytes`, its size checked; never a null image.
Result<std::unique_ptr<VipsRef>> open_vips(std::span<const std::uint8_t> bytes) {
    if (!vips_raster(bytes)) return codec_error("unsupported image format");
    start_vips();
    auto img = std::make_unique<VipsRef>(
        vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!img->p) return vips_failure("unrecognised image format");
    VELDANA_TRY(check_size(static_cast<std::uint64_t>(vips_image_get_width(img->p)),
                           static_cast<std::uint64_t>(vips_image_get_height(img->p))));
    return img;
}

// The pixels of an opened image in one of our sample types.
Result<Image> vips_pixels(VipsRef& img) {
    const VipsInterpretation interp = vips_image_get_interpretation(img.p);
    const VipsBandFormat fmt0 = vips_image_get_format(img.p);
    const bool colour_model = interp == VIPS_INTERPRETATION_CMYK || interp == VIPS_INTERPRETATION_LAB ||
                              interp == VIPS_INTERPRETATION_LABQ || interp == VIPS_INTERPRETATION_LABS ||
                              interp == VIPS_INTERPRETATION_LCH || interp == VIPS_INTERPRETATION_CMC ||
                              interp == VIPS_INTERPRETATION_XYZ || interp == VIPS_INTERPRETATION_YXY ||
                              interp == VIPS_INTERPRETATION_scRGB || interp == VIPS_INTERPRETATION_HSV;
    if (colour_model) {
        VipsImage* out = nullptr;
        const VipsInterpretation to = fmt0 == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB;
        if (vips_colourspace(img.p, &out, to, nullptr) != 0) return vips_failure("colour conversion failed");
        img.reset(out);
    }
    if (vips_image_get_bands(img.p) > 4) {
        VipsImage* out = nullptr;
        if (vips_extract_band(img.p, &out, 0, "n", 3, nullptr) != 0) return vips_failure("band extraction failed");
        img.reset(out);
    }
    SampleType type = SampleType::U8;
    switch (vips_image_get_format(img.p)) {
    case VIPS_FORMAT_UCHAR: type = SampleType::U8; break;
    case VIPS_FORMAT_USHORT: type = SampleType::U16; break;
    case VIPS_FORMAT_FLOAT: type = SampleType::F32; break;
    case VIPS_FORMAT_DOUBLE:
    case VIPS_FORMAT_COMPLEX:
    case VIPS_FORMAT_DPCOMPLEX: {
        VipsImage* out = nullptr;
        if (vips_cast(img.p, &out, VIPS_FORMAT_FLOAT, nullptr) != 0) return vips_failure("sample conversion failed");
        img.reset(out);
        type = SampleType::F32;
        break;
    }
    default: {
        // Signed and 32-bit integer samples have no fixed range: stretch them to 8 bits.
        VipsImage* out = nullptr;
        if (vips_scale(img.p, &out, nullptr) != 0) return vips_failure("sample conversion failed");
        img.reset(out);
        type = SampleType::U8;
        break;
    }
    }
    Image result;
    result.width = static_cast<std::uint32_t>(vips_image_get_width(img.p));
    result.height = static_cast<std::uint32_t>(vips_image_get_height(img.p));
    result.channels = static_cast<std::uint32_t>(vips_image_get_bands(img.p));
    result.type = type;
    std::size_t size = 0;
    void* mem = vips_image_write_to_memory(img.p, &size);
    if (!mem) return vips_failure("decoding failed");
    if (size != result.row_size() * result.height) {
        g_free(mem);
        return codec_error("decoder returned an unexpected pixel buffer");
    }
    result.data.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
    g_free(mem);
    return result;
}

Result<Image> decode_vips(std::span<const std::uint8_t> bytes) {
    VELDANA_TRY_ASSIGN(auto img, open_vips(bytes));
    return vips_pixels(*img);
}

template <std::size_t Bpp>
void transform_pixels(const std::uint8_t* src, std::uint8_t* dst, std::int64_t w, std::int64_t h, std::int64_t base,
                      std::int64_t sx, std::int64_t sy) {
    // Tiles keep both the reads and the scattered writes of a quarter turn in cache.
    constexpr std::int64_t kTile = 64;
    for (std::int64_t ty = 0; ty < h; ty += kTile) {
        const std::int64_t ye = std::min(h, ty + kTile);
        for (std::int64_t tx = 0; tx < w; tx += kTile) {
            const std::int64_t xe = std::min(w, tx + kTile);
            for (std::int64_t y = ty; y < ye; ++y) {
                const std::uint8_t* s = src + (y * w + tx) * static_cast<std::int64_t>(Bpp);
                std::int64_t d = base + tx * sx + y * sy;
                for (std::int64_t x = tx; x < xe; ++x, s += Bpp, d += sx) {
                    std::memcpy(dst + d * static_cast<std::int64_t>(Bpp), s, Bpp);
                }
            }
        }
    }
}

void transform_any(const Image& in, Image& out, std::int64_t base, std::int64_t sx, std::int64_t sy) {
    const auto* s = in.data.data();
    auto* d = out.data.data();
    const std::int64_t w = in.width, h = in.height;
    switch (in.pixel_size()) {
    case 1: return transform_pixels<1>(s, d, w, h, base, sx, sy);
    case 2: return transform_pixels<2>(s, d, w, h, base, sx, sy);
    case 3: return transform_pixels<3>(s, d, w, h, base, sx, sy);
    case 4: return transform_pixels<4>(s, d, w, h, base, sx, sy);
    case 6: return transform_pixels<6>(s, d, w, h, base, sx, sy);
    case 8: return transform_pixels<8>(s, d, w, h, base, sx, sy);
    case 12: return transform_pixels<12>(s, d, w, h, base, sx, sy);
    case 16: return transform_pixels<16>(s, d, w, h, base, sx, sy);
    default: assert(false && "pixel size outside 1-4 channels of 1, 2 or 4 bytes");
    }
}

// Per-axis plan of the sampler: a block [lo, hi) to average, or, where the block
// is empty, the pixels lo - 1 and lo blended with weight `frac` on lo.
struct Span {
    std::uint32_t lo;
    std::uint32_t hi;
    float frac;
};

std::vector<Span> plan_axis(std::uint32_t src, std::uint32_t dst) {
    std::vector<Span> plan(dst);
    const float ratio = static_cast<float>(src) / static_cast<float>(dst);
    for (std::uint32_t i = 0; i < dst; ++i) {
        const float startf = static_cast<float>(i) * ratio;
        const float endf = static_cast<float>(i + 1) * ratio;
        const auto lo = static_cast<std::uint32_t>(std::clamp(std::ceil(startf), 0.0f, static_cast<float>(src - 1)));
        const auto hi =
            static_cast<std::uint32_t>(std::clamp(std::ceil(endf), static_cast<float>(lo), static_cast<float>(src)));
        // An empty block always has lo >= 1: its start lies strictly inside (lo - 1, lo).
        plan[i] = {lo, hi, lo == hi ? startf - std::floor(startf) : 0.0f};
    }
    return plan;
}

template <typename S>
struct SampleTraits;
template <>
struct SampleTraits<std::uint8_t> {
    using Acc = std::uint32_t; // a block holds at most kMaxPixels / 640 pixels: 255 × 312,500 fits
    static constexpr bool integral = true;
    static constexpr double max = 255.0;
};
template <>
struct SampleTraits<std::uint16_t> {
    using Acc = std::uint64_t;
    static constexpr bool integral = true;
    static constexpr double max = 65535.0;
};
template <>
struct SampleTraits<float> {
    using Acc = double;
    static constexpr bool integral = false;
};

template <typename S>
S from_double(double v) {
    if constexpr (SampleTraits<S>::integral) {
        if (!(v > 0.0)) return 0;
        if (v >= SampleTraits<S>::max) return static_cast<S>(SampleTraits<S>::max);
        return static_cast<S>(v + 0.5);
    } else {
        return static_cast<S>(v);
    }
}

template <typename S, typename V>
void sample_row(const V* __restrict vrow, std::uint64_t nv, const std::vector<Span>& cols, std::uint32_t ch,
                S* __restrict out) {
    using Acc = typename SampleTraits<S>::Acc;
    for (const Span& c : cols) {
        if (c.hi > c.lo) {
            const std::uint64_t n = nv * (c.hi - c.lo);
            for (std::uint32_t k = 0; k < ch; ++k) {
                V sum = 0;
                for (std::uint32_t x = c.lo; x < c.hi; ++x) sum += vrow[static_cast<std::size_t>(x) * ch + k];
                if constexpr (std::is_same_v<V, std::uint32_t> && std::is_same_v<Acc, std::uint32_t>) {
                    // A block's sum and size fit 32 bits (see SampleTraits); the narrow
                    // division is several times faster, and exact all the same.
                    const auto n32 = static_cast<std::uint32_t>(n);
                    *out++ = static_cast<S>((sum + n32 / 2) / n32);
                } else if constexpr (std::is_same_v<V, Acc> && SampleTraits<S>::integral) {
                    *out++ = static_cast<S>((sum + n / 2) / n);
                } else {
                    *out++ = from_double<S>(static_cast<double>(sum) / static_cast<double>(n));
                }
            }
        } else {
            const double f = c.frac;
            const V* a = vrow + static_cast<std::size_t>(c.lo - 1) * ch;
            const V* b = vrow + static_cast<std::size_t>(c.lo) * ch;
            for (std::uint32_t k = 0; k < ch; ++k) {
                const double v =
                    ((1.0 - f) * static_cast<double>(a[k]) + f * static_cast<double>(b[k])) / static_cast<double>(nv);
                *out++ = from_double<S>(v);
            }
        }
    }
}

// Fixed-length inner runs let the compiler vectorise the one loop that touches
// every source sample.
template <typename Acc, typename S>
void accumulate(Acc* __restrict acc, const S* __restrict line, std::size_t n) {
    constexpr std::size_t kRun = 32;
    std::size_t i = 0;
    for (; i + kRun <= n; i += kRun) {
        for (std::size_t k = 0; k < kRun; ++k) acc[i + k] += static_cast<Acc>(line[i + k]);
    }
    for (; i < n; ++i) acc[i] += static_cast<Acc>(line[i]);
}

template <typename S>
void resize_typed(const Image& in, Image& out) {
    using Acc = typename SampleTraits<S>::Acc;
    const std::uint32_t ch = in.channels;
    const std::size_t row_len = static_cast<std::size_t>(in.width) * ch;
    const auto cols = plan_axis(in.width, out.width);
    const auto rows = plan_axis(in.height, out.height);
    std::vector<Acc> vsum(row_len);
    std::vector<double> vblend;
    const auto* src = reinterpret_cast<const S*>(in.data.data());
    auto* dst = reinterpret_cast<S*>(out.data.data());
    const std::size_t out_row = static_cast<std::size_t>(out.width) * ch;
    for (std::uint32_t oy = 0; oy < out.height; ++oy) {
        const Span& r = rows[oy];
        if (r.hi > r.lo) {
            // Sum the block's rows column-wise first: one pass over every source sample.
            Acc* __restrict acc = vsum.data();
            const S* __restrict first = src + static_cast<std::size_t>(r.lo) * row_len;
            for (std::size_t i = 0; i < row_len; ++i) acc[i] = static_cast<Acc>(first[i]);
            for (std::uint32_t y = r.lo + 1; y < r.hi; ++y) {
                accumulate(acc, src + static_cast<std::size_t>(y) * row_len, row_len);
            }
            sample_row<S, Acc>(acc, r.hi - r.lo, cols, ch, dst + oy * out_row);
        } else {
            vblend.resize(row_len);
            const double f = r.frac;
            const S* a = src + static_cast<std::size_t>(r.lo - 1) * row_len;
            const S* b = src + static_cast<std::size_t>(r.lo) * row_len;
            for (std::size_t i = 0; i < row_len; ++i) {
                vblend[i] = (1.0 - f) * static_cast<double>(a[i]) + f * static_cast<double>(b[i]);
            }
            sample_row<S, double>(vblend.data(), 1, cols, ch, dst + oy * out_row);
        }
    }
}

template <typename S>
std::uint8_t to8(S v) {
    if constexpr (std::is_same_v<S, std::uint8_t>) {
        return v;
    } else if constexpr (std::is_same_v<S, std::uint16_t>) {
        return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) * 255u + 32767u) / 65535u);
    } else {
        if (!(v > 0.0f)) return 0;
        if (v >= 1.0f) return 255;
        return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
    }
}

template <typename S>
void to_rgb8_typed(const Image& in, std::uint8_t* out) {
    const auto* s = reinterpret_cast<const S*>(in.data.data());
    const std::size_t n = static_cast<std::size_t>(in.width) * in.height;
    const std::uint32_t ch = in.channels;
    for (std::size_t i = 0; i < n; ++i, s += ch, out += 3) {
        if (ch <= 2) {
            out[0] = out[1] = out[2] = to8(s[0]);
        } else {
            out[0] = to8(s[0]);
            out[1] = to8(s[1]);
            out[2] = to8(s[2]);
        }
    }
}

// The sampler's plan for one stored axis, made from the plan of the oriented
// axis it becomes. A mirrored axis takes the oriented blocks from the far end:
// stored output i is oriented output n - 1 - i, over the same source pixels.
std::vector<Span> stored_plan(const std::vector<Span>& oriented, std::uint32_t src, bool mirrored) {
    if (!mirrored) return oriented;
    std::vector<Span> out(oriented.size());
    for (std::size_t i = 0; i < oriented.size(); ++i) {
        const Span& o = oriented[oriented.size() - 1 - i];
        out[i] = {src - o.hi, src - o.lo, 0.0f};
    }
    return out;
}

// Blocks in increasing order, none empty and none overlapping: every source
// line then feeds at most one output line, and a row can be folded in and
// forgotten as it arrives.
bool reduces(const std::vector<Span>& plan) {
    std::uint32_t end = 0;
    for (const Span& s : plan) {
        if (s.hi <= s.lo || s.lo < end) return false;
        end = s.hi;
    }
    return true;
}

// How the stored axes lie in the oriented image (the table of apply_orientation).
struct AxisMap {
    bool swap;     // stored columns become oriented rows
    bool mirror_x; // stored x runs against the oriented axis it becomes
    bool mirror_y;
};

AxisMap axis_map(std::uint16_t orientation) {
    switch (orientation) {
    case 2: return {false, true, false};
    case 3: return {false, true, true};
    case 4: return {false, false, true};
    case 5: return {true, false, false};
    case 6: return {true, false, true};
    case 7: return {true, true, true};
    case 8: return {true, true, false};
    default: return {false, false, false};
    }
}

// Exact area weights of a uniform grid of `dst` windows over `src` >= `dst`
// pixels: pixel k gives `weight` of itself to window `first` and the rest to
// the next. Decoded at a DCT scale, a pixel is the mean of a block of the
// image: weighing it by the part of it a window covers keeps the windows where
// the full image's would lie, rather than a block's width off.
struct Share {
    std::uint32_t first;
    float weight;
};

std::vector<Share> share_plan(std::uint32_t src, std::uint32_t dst) {
    std::vector<Share> plan(src);
    // In units of 1/dst of a pixel: pixel k spans [k dst, (k + 1) dst), window i [i src, (i + 1) src).
    for (std::uint32_t k = 0; k < src; ++k) {
        const std::uint64_t start = std::uint64_t{k} * dst, end = start + dst;
        const auto i = static_cast<std::uint32_t>(start / src);
        const std::uint64_t boundary = (std::uint64_t{i} + 1) * src;
        plan[k] = {i, boundary < end ? static_cast<float>(boundary - start) / static_cast<float>(dst) : 1.0f};
    }
    return plan;
}

// Spreads the column sums of one output row over the output pixels; the
// channel count known at compile time keeps the per-pixel work free of loops.
template <std::size_t Ch>
void spread_columns(const float* __restrict cur, const Share* __restrict shares, std::uint32_t width,
                    float* __restrict out) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const Share c = shares[x];
        float* o = out + static_cast<std::size_t>(c.first) * Ch;
        const float* v = cur + static_cast<std::size_t>(x) * Ch;
        if (c.weight == 1.0f) {
            for (std::size_t k = 0; k < Ch; ++k) o[k] += v[k];
        } else {
            for (std::size_t k = 0; k < Ch; ++k) {
                o[k] += c.weight * v[k];
                o[k + Ch] += (1.0f - c.weight) * v[k];
            }
        }
    }
}

// A thread's buffers for sample_jpeg, kept for its next image.
struct RowSamplerBuffers {
    std::vector<std::uint32_t> acc;
    PixelBuffer rgb_row;
    std::vector<float> rows[2]; // the output row being summed and the next
    std::vector<float> out_row;
};

} // namespace

bool is_jpeg(std::span<const std::uint8_t> b) { return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

bool vips_raster(std::span<const std::uint8_t> bytes) { return raster_signature(bytes); }

void cmyk_row_to_rgb(const std::uint8_t* p, std::uint8_t* out, std::uint32_t width) {
    // Adobe writes CMYK JPEGs inverted (255 = no ink), as decode_jpeg reads them.
    for (std::uint32_t i = 0; i < width; ++i, p += 4, out += 3) {
        const unsigned k = p[3];
        out[0] = static_cast<std::uint8_t>((p[0] * k + 127) / 255);
        out[1] = static_cast<std::uint8_t>((p[1] * k + 127) / 255);
        out[2] = static_cast<std::uint8_t>((p[2] * k + 127) / 255);
    }
}

void start_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("veldana") != 0) return;
        // Nothing is cached: every image is decoded once.
        vips_cache_set_max(0);
    });
}

Result<Image> decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return codec_error("empty input");
    if (is_jpeg(bytes)) return decode_jpeg(bytes);
    return decode_vips(bytes);
}

Result<std::optional<Image>> sample_large(std::span<const std::uint8_t> bytes, std::uint16_t orientation,
                                          const FitFn& fit) {
    if (bytes.empty() || is_jpeg(bytes)) return std::optional<Image>{};
    VELDANA_TRY_ASSIGN(auto img, open_vips(bytes));
    const auto w = static_cast<std::uint32_t>(vips_image_get_width(img->p));
    const auto h = static_cast<std::uint32_t>(vips_image_get_height(img->p));
    if (std::uint64_t{w} * h <= kWholeDecodePixels) return std::optional<Image>{};
    const bool turned = orientation >= 5 && orientation <= 8;
    const Size target = fit(turned ? h : w, turned ? w : h);
    const std::uint32_t tw = std::max<std::uint32_t>(1, turned ? target.height : target.width);
    const std::uint32_t th = std::max<std::uint32_t>(1, turned ? target.width : target.height);
    // Whole blocks only: a box filter that needs a few rows at a time, so the
    // read stays sequential and the rest of the resampling works on a small image.
    const std::uint32_t xs = std::max<std::uint32_t>(1, w / tw), ys = std::max<std::uint32_t>(1, h / th);
    if (xs > 1 || ys > 1) {
        VipsImage* out = nullptr;
        if (vips_shrink(img->p, &out, static_cast<double>(xs), static_cast<double>(ys), nullptr) != 0)
            return vips_failure("shrink failed");
        img->reset(out);
    }
    VELDANA_TRY_ASSIGN(Image small, vips_pixels(*img));
    small = apply_orientation(std::move(small), orientation);
    return std::optional<Image>(resize_area(small, target.width, target.height));
}

Image apply_orientation(Image image, std::uint16_t orientation) {
    if (orientation < 2 || orientation > 8 || image.data.empty()) return image;
    const std::int64_t w = image.width, h = image.height;
    Image out;
    out.channels = image.channels;
    out.type = image.type;
    const bool swap = orientation >= 5;
    out.width = swap ? image.height : image.width;
    out.height = swap ? image.width : image.height;
    out.data.resize(image.data.size());
    // Destination index of source pixel (x, y) is base + x*sx + y*sy.
    switch (orientation) {
    case 2: transform_any(image, out, w - 1, -1, w); break;                // mirror left-right
    case 3: transform_any(image, out, (h - 1) * w + w - 1, -1, -w); break; // rotate 180°
    case 4: transform_any(image, out, (h - 1) * w, 1, -w); break;          // mirror top-bottom
    case 5: transform_any(image, out, 0, h, 1); break;                     // transpose
    case 6: transform_any(image, out, h - 1, h, -1); break;                // rotate 90° clockwise
    case 7: transform_any(image, out, (w - 1) * h + h - 1, -h, -1); break; // transverse
    case 8: transform_any(image, out, (w - 1) * h, -h, 1); break;          // rotate 90° counter-clockwise
    }
    return out;
}

Image resize_area(const Image& image, std::uint32_t width, std::uint32_t height) {
    assert(width > 0 && height > 0 && "resize_area needs a non-empty target");
    Image out;
    out.width = width;
    out.height = height;
    out.channels = image.channels;
    out.type = image.type;
    out.data.resize(out.row_size() * height);
    if (image.width == 0 || image.height == 0) {
        std::fill(out.data.begin(), out.data.end(), 0);
        return out;
    }
    switch (image.type) {
    case SampleType::U8: resize_typed<std::uint8_t>(image, out); break;
    case SampleType::U16: resize_typed<std::uint16_t>(image, out); break;
    case SampleType::F32: resize_typed<float>(image, out); break;
    }
    return out;
}

Result<std::optional<Image>> sample_jpeg(std::span<const std::uint8_t> bytes, std::uint16_t orientation,
                                         const FitFn& fit) {
    if (!is_jpeg(bytes)) return std::optional<Image>{};
    thread_local RowSamplerBuffers buf;
    const AxisMap m = axis_map(orientation);
    std::vector<Span> cols, rows;
    Image small;
    std::uint32_t width = 0;
    bool cmyk = false;
    // Decoded at a DCT scale: exact area weights over the block means.
    std::vector<Share> col_shares, row_shares;
    std::uint32_t scaled_h = 0;
    float norm = 1;
    auto accept = [&](jpeg_rows::Header& h) -> Result<bool> {
        VELDANA_TRY(check_size(h.width, h.height));
        const Size target = fit(m.swap ? h.height : h.width, m.swap ? h.width : h.height);
        // The smallest decode that still has a pixel for every output pixel: the
        // area average then works on DCT block means, a fraction of the pixels.
        for (const std::uint32_t scale : {8u, 4u, 2u}) {
            const std::uint32_t sw = jpeg_rows::scaled_side(h.width, scale);
            const std::uint32_t sh = jpeg_rows::scaled_side(h.height, scale);
            if ((m.swap ? sh : sw) >= target.width && (m.swap ? sw : sh) >= target.height) {
                h.scale = scale;
                break;
            }
        }
        const std::uint32_t stored_w = jpeg_rows::scaled_side(h.width, h.scale);
        const std::uint32_t stored_h = jpeg_rows::scaled_side(h.height, h.scale);
        const std::uint32_t ow = m.swap ? stored_h : stored_w;
        const std::uint32_t oh = m.swap ? stored_w : stored_h;
        const auto px = plan_axis(ow, target.width);
        const auto py = plan_axis(oh, target.height);
        cols = stored_plan(m.swap ? py : px, stored_w, m.mirror_x);
        rows = stored_plan(m.swap ? px : py, stored_h, m.mirror_y);
        if (!reduces(cols) || !reduces(rows)) return false;
        width = stored_w;
        cmyk = h.colour == jpeg_rows::Colour::Cmyk;
        small.width = static_cast<std::uint32_t>(cols.size());
        small.height = static_cast<std::uint32_t>(rows.size());
        small.channels = cmyk ? 3 : h.channels();
        small.type = SampleType::U8;
        small.data.resize(small.row_size() * small.height);
        if (cmyk) buf.rgb_row.resize(static_cast<std::size_t>(width) * 3);
        if (h.scale == 1) {
            buf.acc.resize(static_cast<std::size_t>(width) * small.channels);
            return true;
        }
        // A uniform grid is its own mirror image: the windows need no mirroring.
        col_shares = share_plan(stored_w, small.width);
        row_shares = share_plan(stored_h, small.height);
        scaled_h = stored_h;
        norm = static_cast<float>(static_cast<double>(small.width) * small.height /
                                  (static_cast<double>(stored_w) * stored_h));
        for (auto& r : buf.rows) r.assign(static_cast<std::size_t>(width) * small.channels, 0.0f);
        // One more pixel than the row: the second share of the last pixel, always 0.
        buf.out_row.resize((static_cast<std::size_t>(small.width) + 1) * small.channels);
        return true;
    };
    std::uint32_t y = 0;
    std::size_t next = 0; // the output row being summed
    auto shared_row = [&](const std::uint8_t* p) {
        const std::uint32_t line = y++;
        if (next == small.height) return;
        if (cmyk) {
            cmyk_row_to_rgb(p, buf.rgb_row.data(), width);
            p = buf.rgb_row.data();
        }
        const std::size_t ch = small.channels, n = static_cast<std::size_t>(width) * ch;
        const Share share = row_shares[line];
        float* __restrict cur = buf.rows[0].data();
        float* __restrict after = buf.rows[1].data();
        if (share.weight == 1.0f) {
            for (std::size_t i = 0; i < n; ++i) cur[i] += p[i];
        } else {
            const float rest = 1.0f - share.weight;
            for (std::size_t i = 0; i < n; ++i) {
                cur[i] += share.weight * p[i];
                after[i] += rest * p[i];
            }
        }
        // The window ends within this line, or at its end.
        if (std::uint64_t{line + 1} * small.height < (std::uint64_t{next} + 1) * scaled_h) return;
        float* __restrict out = buf.out_row.data();
        // All-zero bytes are 0.0f.
        std::memset(out, 0, buf.out_row.size() * sizeof(float));
        if (ch == 3)
            spread_columns<3>(cur, col_shares.data(), width, out);
        else
            spread_columns<1>(cur, col_shares.data(), width, out);
        const std::size_t row_size = small.row_size();
        std::uint8_t* __restrict dst = small.data.data() + next * row_size;
        const float scale = norm;
        for (std::size_t i = 0; i < row_size; ++i)
            dst[i] = static_cast<std::uint8_t>(std::min(out[i] * scale + 0.5f, 255.0f)); // sums are never negative
        ++next;
        std::swap(buf.rows[0], buf.rows[1]);
        std::memset(buf.rows[1].data(), 0, buf.rows[1].size() * sizeof(float));
    };
    auto row = [&](const std::uint8_t* p) {
        if (!col_shares.empty()) return shared_row(p);
        const std::uint32_t line = y++;
        if (next == rows.size() || line < rows[next].lo) return; // a line no block covers
        if (cmyk) {
            cmyk_row_to_rgb(p, buf.rgb_row.data(), width);
            p = buf.rgb_row.data();
        }
        const Span& r = rows[next];
        std::uint32_t* __restrict acc = buf.acc.data();
        const std::size_t n = buf.acc.size();
        if (line == r.lo) {
            for (std::size_t i = 0; i < n; ++i) acc[i] = p[i];
        } else {
            accumulate(acc, p, n);
        }
        if (line + 1 == r.hi) {
            sample_row<std::uint8_t, std::uint32_t>(acc, r.hi - r.lo, cols, small.channels,
                                                    small.data.data() + next * small.row_size());
            ++next;
        }
    };
    auto decoded = jpeg_rows::decode(bytes, accept, row);
    if (!decoded) return std::move(decoded).error();
    if (!*decoded) return std::optional<Image>{};
    // The decoder hands over every row, also of a truncated file; should one be
    // missing, its outputs stay black rather than undefined.
    if (next < rows.size()) {
        std::fill(small.data.begin() + static_cast<std::ptrdiff_t>(next * small.row_size()), small.data.end(), 0);
    }
    return std::optional<Image>(apply_orientation(std::move(small), orientation));
}

Image to_rgb8(Image image) {
    if (image.type == SampleType::U8 && image.channels == 3) return image;
    Image out;
    out.width = image.width;
    out.height = image.height;
    out.channels = 3;
    out.type = SampleType::U8;
    out.data.resize(out.row_size() * out.height);
    switch (image.type) {
    case SampleType::U8: to_rgb8_typed<std::uint8_t>(image, out.data.data()); break;
    case SampleType::U16: to_rgb8_typed<std::uint16_t>(image, out.data.data()); break;
    case SampleType::F32: to_rgb8_typed<float>(image, out.data.data()); break;
    }
    return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const Image& rgb8, int quality, std::size_t reserve) {
    assert(rgb8.type == SampleType::U8 && rgb8.channels == 3 && "encode_jpeg takes 8-bit RGB");
    if (rgb8.width == 0 || rgb8.height == 0) return codec_error("image has no pixels");
    // A fresh compressor each time: a reused one keeps the buffer it grew last
    // time as its own and frees it again when the next output grows.
    TjHandle tj(tjInitCompress());
    if (!tj.h) return codec_error(tjGetErrorStr2(nullptr));
    // TurboJPEG takes the size we state as the buffer's true size and writes up
    // to it: state exactly what was allocated (tjAlloc takes an int).
    const std::size_t first = std::min<std::size_t>(reserve, kMaxEncoderReserve);
    unsigned char* buf = first > 0 ? tjAlloc(static_cast<int>(first)) : nullptr;
    unsigned long size = buf ? static_cast<unsigned long>(first) : 0;
    // TurboJPEG grows a buffer that turns out too small into a new one and leaves
    // the one we gave it to us.
    unsigned char* const given = buf;
    const int rc = tjCompress2(tj.h, rgb8.data.data(), static_cast<int>(rgb8.width), 0, static_cast<int>(rgb8.height),
                               TJPF_RGB, &buf, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
    if (buf != given) tjFree(given);
    if (rc != 0) {
        std::string err = tjGetErrorStr2(tj.h);
        tjFree(buf);
        return codec_error(std::move(err));
    }
    std::vector<std::uint8_t> out;
    out.reserve(std::max<std::size_t>(reserve, size));
    out.assign(buf, buf + size);
    tjFree(buf);
    return out;
}

} // namespace veldana::storage::image
