#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veldana::bson {

// A 12-byte MongoDB ObjectId: 4 bytes of seconds, 5 random bytes, a 3-byte counter.
class ObjectId {
public:
    using Bytes = std::array<std::uint8_t, 12>;

    ObjectId() = default;
    explicit ObjectId(const Bytes& bytes) : bytes_(bytes) {}

    // A fresh id, unique across threads and processes.
    static ObjectId generate();
    // Exactly 24 hexadecimal digits (either case); anything else is nullopt.
    static std::optional<ObjectId> from_hex(std::string_view hex);

    // 24 lower-case hexadecimal digits.
    std::string to_hex() const;
    // The creation time, in seconds since the epoch.
    std::uint32_t timestamp() const;
    const Bytes& bytes() const { return bytes_; }

    auto operator<=>(const ObjectId&) const = default;
    bool operator==(const ObjectId&) const = default;

private:
    Bytes bytes_{};
};

} // namespace veldana::bson
