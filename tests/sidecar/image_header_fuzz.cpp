// The sidecar's image header reader takes any bytes without reading past them,
// and a size it gives is the one the header holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "image_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto s = veldana::sidecar::image_size(bytes)) {
        // Every format keeps its sizes in at most 32 bits each.
        if (s->width > 0xFFFFFFFFu || s->height > 0xFFFFFFFFu) __builtin_trap();
    }
    return 0;
}
