#pragma once

#include "error/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

// The date-time text of invoice documents and payment records: RFC 3339 read
// with the common relaxations, held in UTC to the nanosecond, written back in
// UTC with the shortest of a 0, 3, 6 or 9 digit fraction and "Z".
namespace veldana::billing::datetime {

struct UtcTime {
    std::int64_t seconds = 0; // since the epoch
    std::uint32_t nanos = 0;  // 0 .. 999'999'999

    static UtcTime now();
    static UtcTime from_millis(std::int64_t millis);
    std::int64_t millis() const; // rounded down

    auto operator<=>(const UtcTime&) const = default;
};

// A date, "T", "t" or a blank, a time with seconds and an optional fraction, and
// an offset: "Z", "z", "UTC" in any case, or a sign ("+", "-", U+2212) with
// hours and minutes, with or without ":". White space after the offset is
// ignored. The failure is a decode error with the parser's words.
Result<UtcTime> parse(std::string_view text);

// "2025-03-01T10:20:30Z", "2025-03-01T10:20:30.250Z", "…30.123456700Z".
std::string format(const UtcTime& time);

// "%Y-%m-%d" of the UTC day.
std::string format_date(const UtcTime& time);

// 00:00:00 UTC on the first day of the time's UTC month.
UtcTime month_start(const UtcTime& time);

} // namespace veldana::billing::datetime
