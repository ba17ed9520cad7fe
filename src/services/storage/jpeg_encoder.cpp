#include "storage/jpeg_encoder.hpp"

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <string>

namespace veldana::storage::jpeg_encoder {

namespace {

// The most the first buffer holds; a fuller one grows as the output does.
constexpr std::size_t kMaxReserve = std::size_t{1} << 30;
// What the output grows by at a time.
constexpr std::size_t kWindow = 256 * 1024;

AppError encoder_error(std::string text) {
    std::string debug = "ImageError(\"" + text + "\")";
    return AppError::image(LowerError{std::move(text), std::move(debug)});
}

} // namespace

// libjpeg reports fatal errors through error_exit, which must not return: it
// jumps back into the function that called the library, past C frames only.
struct Encoder::State {
    struct ErrorMgr {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
        char message[JMSG_LENGTH_MAX];
    };
    jpeg_compress_struct info{};
    ErrorMgr err{};
    jpeg_destination_mgr dest{};
    std::vector<std::uint8_t> out;
    std::size_t reserve = 0;
    bool created = false;
    bool failed = false;

    State() {
        info.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = [](j_common_ptr c) {
            auto* e = reinterpret_cast<ErrorMgr*>(c->err);
            (*c->err->format_message)(c, e->message);
            std::longjmp(e->jump, 1);
        };
        err.pub.output_message = [](j_common_ptr) {};
        // The reserve is taken whole but handed out a window at a time, so
        // that only the pages the file fills become resident.
        dest.init_destination = [](j_compress_ptr c) {
            auto* s = static_cast<State*>(c->client_data);
            s->out.reserve(std::max(s->reserve, kWindow));
            s->out.clear();
            next_window(c, *s);
        };
        // Called with the window full.
        dest.empty_output_buffer = [](j_compress_ptr c) -> boolean {
            next_window(c, *static_cast<State*>(c->client_data));
            return TRUE;
        };
        dest.term_destination = [](j_compress_ptr c) {
            auto* s = static_cast<State*>(c->client_data);
            s->out.resize(s->out.size() - c->dest->free_in_buffer);
        };
        created = create();
    }
    ~State() {
        if (created) jpeg_destroy_compress(&info);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The next window past what is written: within the reserve while it
    // lasts, then in a buffer twice the size, as jpeg_mem_dest grows.
    static void next_window(j_compress_ptr c, State& s) {
        const std::size_t used = s.out.size();
        if (used == s.out.capacity()) s.out.reserve(used * 2);
        s.out.resize(std::min(s.out.capacity(), used + kWindow));
        c->dest->next_output_byte = s.out.data() + used;
        c->dest->free_in_buffer = s.out.size() - used;
    }

    // Each call into the library that may jump has its own jump target, and
    // none holds a local with a destructor across it.
    bool create() {
        if (setjmp(err.jump) != 0) return false;
        jpeg_create_compress(&info);
        info.client_data = this;
        info.dest = &dest;
        return true;
    }

    // TurboJPEG's settings for 8-bit RGB at 4:2:0 (tjCompress2 without flags).
    bool begin(std::uint32_t width, std::uint32_t height, int quality) {
        if (setjmp(err.jump) != 0) return fail();
        info.image_width = width;
        info.image_height = height;
        info.in_color_space = JCS_EXT_RGB;
        info.input_components = 3;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, quality, TRUE);
        info.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
        jpeg_set_colorspace(&info, JCS_YCbCr);
        info.comp_info[0].h_samp_factor = 2;
        info.comp_info[0].v_samp_factor = 2;
        for (int c = 1; c < 3; ++c) {
            info.comp_info[c].h_samp_factor = 1;
            info.comp_info[c].v_samp_factor = 1;
        }
        jpeg_start_compress(&info, TRUE);
        return true;
    }

    bool write(const std::uint8_t* const* rows, std::uint32_t count) {
        if (setjmp(err.jump) != 0) return fail();
        write_all(&info, rows, count);
        return true;
    }

    // Its own frame: the locals it changes are none of the jump target's.
    static void write_all(jpeg_compress_struct* c, const std::uint8_t* const* rows, std::uint32_t count) {
        // libjpeg takes non-const row pointers but only reads the rows.
        auto** array = const_cast<JSAMPARRAY>(reinterpret_cast<const JSAMPLE* const*>(rows));
        while (count > 0) {
            const JDIMENSION n = jpeg_write_scanlines(c, array, count);
            if (n == 0) break; // only a suspending destination returns short, and ours never suspends
            array += n;
            count -= n;
        }
    }

    bool end() {
        if (setjmp(err.jump) != 0) return fail();
        jpeg_finish_compress(&info);
        return true;
    }

    bool fail() {
        failed = true;
        jpeg_abort_compress(&info);
        return false;
    }
};

Encoder::Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<Encoder> Encoder::start(std::uint32_t width, std::uint32_t height, int quality, std::size_t reserve) {
    if (width == 0 || height == 0) return encoder_error("image has no pixels");
    auto state = std::make_unique<State>();
    if (!state->created) return encoder_error(state->err.message);
    state->reserve = std::min(reserve, kMaxReserve);
    if (!state->begin(width, height, std::clamp(quality, 1, 100))) return encoder_error(state->err.message);
    return Encoder(std::move(state));
}

Status Encoder::write_rows(const std::uint8_t* const* rows, std::uint32_t count) {
    State& s = *state_;
    if (s.failed) return encoder_error(s.err.message);
    if (count > s.info.image_height - s.info.next_scanline) return encoder_error("more rows than the image has");
    if (!s.write(rows, count)) return encoder_error(s.err.message);
    return {};
}

Result<std::vector<std::uint8_t>> Encoder::finish() {
    State& s = *state_;
    if (s.failed) return encoder_error(s.err.message);
    if (s.info.next_scanline < s.info.image_height) return encoder_error("image ends before its last row");
    if (!s.end()) return encoder_error(s.err.message);
    return std::move(s.out);
}

} // namespace veldana::storage::jpeg_encoder
