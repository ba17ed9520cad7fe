// libFuzzer target: the two readers of JSON from peers (the invoke channel's
// and the sidecar's) on any text, nested as deep as the input asks. The first
// two bytes repeat a prefix up to 65535 times, so that a short input reaches
// depths far past the limit; both readers must agree, and what they accept
// must read as the plain parser reads it.
#include "shell/json_reader.hpp"
#include "text/bounded_json.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t repeats = std::size_t(data[0]) << 8 | data[1];
    const std::size_t prefix_length = 1 + data[2] % 8;
    if (size < 3 + prefix_length) return 0;
    const std::string prefix(reinterpret_cast<const char*>(data + 3), prefix_length);
    std::string text;
    text.reserve(repeats * prefix_length + size);
    for (std::size_t i = 0; i < repeats; ++i) text += prefix;
    text.append(reinterpret_cast<const char*>(data + 3 + prefix_length), size - 3 - prefix_length);

    const auto bounded = veldana::text::parse_json_bounded(text);
    const auto kept = veldana::shell::parse_keeping_repeats(text);
    if (bool(bounded) != bool(kept)) __builtin_trap();
    if (!bounded) {
        if ((bounded.error() == veldana::text::json_too_deep_text()) !=
            (kept.error() == veldana::text::json_too_deep_text()))
            __builtin_trap();
        return 0;
    }
    // Within the depth limit the plain parser is safe, and must agree.
    const auto plain = nlohmann::ordered_json::parse(text, nullptr, false);
    if (plain.is_discarded() || plain != *bounded) __builtin_trap();
    return 0;
}
