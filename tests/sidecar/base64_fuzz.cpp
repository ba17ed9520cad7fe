// The sidecar's base64 reader takes any bytes without crashing, and accepts
// exactly the canonical padded encodings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base64.hpp"

namespace {
std::string encode(const std::string& data) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, data.size() - i);
        std::uint32_t v = 0;
        // Missing bytes count as zero, which leaves the spare bits clear. The cast keeps bytes
        // from 128 up from being sign-extended over the earlier ones.
        for (std::size_t j = 0; j < 3; ++j) v = (v << 8) | (j < n ? static_cast<unsigned char>(data[i + j]) : 0);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += n > 1 ? a[(v >> 6) & 63] : '=';
        out += n > 2 ? a[v & 63] : '=';
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto decoded = veldana::sidecar::base64_decode(text)) {
        // Accepted text must encode back to itself: "TR==" carries the same byte as "TQ==" but has
        // a spare bit set, so accepting it traps.
        if (encode(*decoded) != text) __builtin_trap();
    }
    const std::string encoded = encode(text);
    auto back = veldana::sidecar::base64_decode(encoded);
    // The reverse direction: arbitrary bytes, encoded, must be accepted and restored.
    if (!back || *back != text) __builtin_trap();
    return 0;
}
