/*
 * Decodes four characters at a time into up to three bytes, using a reverse lookup table built at
 * compile time, and gives up at the first group that breaks the rules.
 */
#include "base64.hpp"

#include <array>
#include <cstdint>

namespace veldana::sidecar {
namespace {

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    // -1 marks bytes outside the alphabet, "=" among them, so padding passes only through the
    // decoder's own test.
    for (auto& v : t) v = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto kTable = make_table();

AppError not_base64() { return AppError::validation("not standard base64"); }

} // namespace

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return not_base64();
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const unsigned char c = static_cast<unsigned char>(text[i + j]);
            std::int8_t v = kTable[c];
            // "=" stands for zero bits only in the final padded places: "TQ==" has padding 2, so j
            // = 2 and 3 pass, while "TQ=A" has padding 1 and fails at j = 2.
            if (c == '=' && last && j >= 4 - padding) v = 0;
            if (v < 0) return not_base64();
            group = (group << 6) | std::uint32_t(v);
        }
        out.push_back(static_cast<char>((group >> 16) & 0xff));
        if (!last || padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
        if (!last || padding < 1) out.push_back(static_cast<char>(group & 0xff));
        // Bits under the padding must be zero, or two texts would decode alike.
        if (last && padding == 1 && (group & 0xff) != 0) return not_base64();
        // "TQ==" leaves the low 16 bits zero; "TR==" leaves 0x1000 there and is refused.
        if (last && padding == 2 && (group & 0xffff) != 0) return not_base64();
    }
    return out;
}

} // namespace veldana::sidecar
