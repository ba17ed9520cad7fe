#include "storage/jpeg_rows.hpp"

#include <csetjmp>
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>

#include <string>
#include <vector>

namespace veldana::storage::jpeg_rows {

namespace {

// TurboJPEG's limit for progressive files built to make the decoder loop for minutes.
constexpr int kMaxScans = 500;
constexpr JDIMENSION kRowsPerRead = 16;

AppError decoder_error(std::string text) {
    std::string debug = "ImageError(\"" + text + "\")";
    return AppError::image(LowerError{std::move(text), std::move(debug)});
}

// One decompressor per thread, reset between images. libjpeg reports fatal
// errors through error_exit, which must not return: it jumps back into the
// function that called the library, past C frames only.
struct Decoder {
    struct ErrorMgr {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
        char message[JMSG_LENGTH_MAX];
    };
    jpeg_decompress_struct info{};
    ErrorMgr err{};
    jpeg_progress_mgr progress{};
    std::vector<JSAMPLE> rows;
    bool too_many_scans = false;

    Decoder() {
        info.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = [](j_common_ptr c) {
            auto* e = reinterpret_cast<ErrorMgr*>(c->err);
            (*c->err->format_message)(c, e->message);
            std::longjmp(e->jump, 1);
        };
        // Warnings (corrupt data that the decoder fills in) do not stop the decode,
        // as with TurboJPEG; they are not printed. Data that ends before the
        // image does (a file still being copied) does: its rows are made up.
        err.pub.emit_message = [](j_common_ptr c, int level) {
            if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) {
                auto* e = reinterpret_cast<ErrorMgr*>(c->err);
                (*c->err->format_message)(c, e->message);
                std::longjmp(e->jump, 1);
            }
        };
        err.pub.output_message = [](j_common_ptr) {};
        jpeg_create_decompress(&info);
        progress.progress_monitor = [](j_common_ptr c) {
            auto* d = reinterpret_cast<j_decompress_ptr>(c);
            if (d->is_decompressor && d->input_scan_number > kMaxScans) {
                std::snprintf(reinterpret_cast<ErrorMgr*>(c->err)->message, JMSG_LENGTH_MAX,
                              "Progressive JPEG image has more than %d scans", kMaxScans);
                std::longjmp(reinterpret_cast<ErrorMgr*>(c->err)->jump, 2);
            }
        };
        info.progress = &progress;
    }
    ~Decoder() { jpeg_destroy_decompress(&info); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
};

Decoder& thread_decoder() {
    thread_local Decoder d;
    return d;
}

// The two halves of a decode, each with its own jump target. Neither holds a
// local with a destructor across a library call that may jump back.
bool read_header(Decoder& d, std::span<const std::uint8_t> bytes, Header& h) {
    jpeg_decompress_struct* const info = &d.info;
    if (setjmp(d.err.jump) != 0) {
        jpeg_abort_decompress(info);
        return false;
    }
    jpeg_mem_src(info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(info, TRUE);
    h.width = info->image_width;
    h.height = info->image_height;
    switch (info->jpeg_color_space) {
    case JCS_GRAYSCALE:
        h.colour = Colour::Grey;
        info->out_color_space = JCS_GRAYSCALE;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        h.colour = Colour::Cmyk;
        info->out_color_space = JCS_CMYK;
        break;
    default:
        h.colour = Colour::Rgb;
        info->out_color_space = JCS_RGB;
        break;
    }
    return true;
}

bool read_rows(Decoder& d, std::uint32_t scale, const std::function<void(const std::uint8_t*)>& row) {
    jpeg_decompress_struct* const info = &d.info;
    if (setjmp(d.err.jump) != 0) {
        jpeg_abort_decompress(info);
        return false;
    }
    info->scale_num = 1;
    info->scale_denom = scale;
    jpeg_start_decompress(info);
    const std::size_t stride = static_cast<std::size_t>(info->output_width) * info->output_components;
    d.rows.resize(stride * kRowsPerRead);
    JSAMPROW pointers[kRowsPerRead];
    for (JDIMENSION i = 0; i < kRowsPerRead; ++i) pointers[i] = d.rows.data() + i * stride;
    while (info->output_scanline < info->output_height) {
        const JDIMENSION n = jpeg_read_scanlines(info, pointers, kRowsPerRead);
        if (n == 0) break;
        for (JDIMENSION i = 0; i < n; ++i) row(pointers[i]);
    }
    // What follows the last row (the end marker) is not needed.
    jpeg_abort_decompress(info);
    return true;
}

} // namespace

Result<bool> decode(std::span<const std::uint8_t> bytes, const std::function<Result<bool>(Header&)>& accept,
                    const std::function<void(const std::uint8_t*)>& row) {
    Decoder& d = thread_decoder();
    // Whatever an earlier call left (a callback that threw), the decoder starts afresh.
    jpeg_abort_decompress(&d.info);
    Header h;
    if (!read_header(d, bytes, h)) return decoder_error(d.err.message);
    auto accepted = accept(h);
    if (!accepted || !*accepted) {
        jpeg_abort_decompress(&d.info);
        return accepted;
    }
    if (h.scale != 1 && h.scale != 2 && h.scale != 4 && h.scale != 8)
        return decoder_error("unsupported scale 1/" + std::to_string(h.scale));
    if (!read_rows(d, h.scale, row)) return decoder_error(d.err.message);
    return true;
}

} // namespace veldana::storage::jpeg_rows
