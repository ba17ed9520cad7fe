/*
 * Creates 12-byte object ids through libbson and converts them to and from 24 hex digits.
 */
#include "bson/object_id.hpp"

#include <bson/bson.h>

#include <cstring>

namespace veldana::bson {

ObjectId ObjectId::generate() {
    bson_oid_t oid;
    // The default context is shared and thread-safe (atomic counter).
    bson_oid_init(&oid, nullptr);
    Bytes b;
    std::memcpy(b.data(), oid.bytes, b.size());
    return ObjectId(b);
}

// Accepts exactly 24 digits in either case; another length or character gives nullopt. Each pair
// makes one byte, so "4f" is 4 * 16 + 15 = 79.
std::optional<ObjectId> ObjectId::from_hex(std::string_view hex) {
    if (hex.size() != 24) return std::nullopt;
    Bytes b;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < b.size(); ++i) {
        int hi = digit(hex[2 * i]);
        int lo = digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return ObjectId(b);
}

// Writes lowercase, so uppercase input to from_hex does not come back unchanged.
std::string ObjectId::to_hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(24, '0');
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        out[2 * i] = digits[bytes_[i] >> 4];
        out[2 * i + 1] = digits[bytes_[i] & 0x0F];
    }
    return out;
}

// The first four bytes hold seconds since 1970, big-endian: 00 00 01 02 is 258.
std::uint32_t ObjectId::timestamp() const {
    return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) | (std::uint32_t{bytes_[2]} << 8) |
           std::uint32_t{bytes_[3]};
}

} // namespace veldana::bson
