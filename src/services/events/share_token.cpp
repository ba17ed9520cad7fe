/*
 * Draws 16 random bytes, stamps the UUID version and variant bits on them, and packs them six bits
 * at a time.
 */
#include "events/share_token.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

namespace veldana::events {

Result<std::string> new_share_token() {
    std::array<std::uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        return AppError::unknown("secure random source failed");
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(22);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t byte : b) {
        acc = (acc << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
        }
    }
    // 16 bytes are 128 bits: 21 full groups use 126, and the last two bits are padded with four
    // zeros into the 22nd character.
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
    return out;
}

} // namespace veldana::events
