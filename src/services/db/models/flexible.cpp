/*
 * Turns loosely typed stored values into millisecond timestamps and unsigned sizes. Both date
 * readers settle Null themselves, then share date_of, which sends text to parse_date_string; that
 * tries the RFC 3339 parser first and the plain date parser second. Both parsers walk the text
 * with a Scan cursor and must consume it to the end. The size readers share one template that
 * clamps numbers but rejects text that does not fit.
 */
#include "db/models/flexible.hpp"

#include "db/models/civil_time.hpp"
#include "db/models/decode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace veldana::db::models {

namespace {

// Floors to whole milliseconds, the same rounding direction as parsed dates.
std::int64_t now_millis() {
    using namespace std::chrono;
    return floor<milliseconds>(system_clock::now()).time_since_epoch().count();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the date text.
struct Scan {
    // The view does not own the text, which must outlive the cursor. Each method advances pos only
    // over characters it has checked, so pos stays at or below s.size() and the substr call in
    // take cannot throw.
    std::string_view s;
    std::size_t pos = 0;

    bool done() const { return pos >= s.size(); }
    char peek() const { return done() ? '\0' : s[pos]; }
    bool take(char c) {
        // peek returns '\0' at the end, so the done() test is what stops take('\0') from
        // succeeding there and moving past the text.
        if (peek() != c || done()) return false;
        ++pos;
        return true;
    }
    bool take(std::string_view lit) {
        if (s.substr(pos, lit.size()) != lit) return false;
        pos += lit.size();
        return true;
    }
    // Exactly `n` ASCII digits.
    bool fixed(std::size_t n, std::int64_t& out) {
        // On failure neither pos nor out changes. There is no overflow test, which is fine for the
        // widths of 2 and 4 used here.
        if (pos + n > s.size()) return false;
        std::int64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (!is_digit(c)) return false;
            v = v * 10 + (c - '0');
        }
        pos += n;
        out = v;
        return true;
    }
    // Between `min` and `max` digits, failing on a value beyond int64.
    bool digits(std::size_t min, std::size_t max, std::int64_t& out) {
        // Stops after max digits and leaves further ones for the caller to trip over. Unlike
        // fixed, it may have moved pos when it fails, so callers give up instead of trying another
        // form.
        std::size_t n = 0;
        std::int64_t v = 0;
        while (n < max && !done() && is_digit(s[pos])) {
            int d = s[pos] - '0';
            // Tests before multiplying, since signed overflow is undefined. With v =
            // 922337203685477580, a next digit of 7 gives exactly the int64 maximum and passes; 8
            // is refused.
            if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return false;
            v = v * 10 + d;
            ++pos;
            ++n;
        }
        if (n < min) return false;
        out = v;
        return true;
    }
    // Any Unicode white space.
    void skip_space() {
        while (!done()) {
            std::size_t next = pos;
            UChar32 c;
            U8_NEXT(s.data(), next, s.size(), c);
            // U8_NEXT yields a negative value for malformed UTF-8. Scanning stops there with pos
            // still before the bad byte, so the next expected digit fails to match.
            if (c < 0 || !u_isUWhiteSpace(c)) return;
            pos = next;
        }
    }
};

bool valid_date(std::int64_t y, std::int64_t m, std::int64_t d) {
    // The month is tested first, so days_in_month is asked only about months 1 to 12.
    return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, static_cast<unsigned>(m));
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
    Scan sc{text};
    std::int64_t year, month, day, hour, minute, second;
    if (!sc.fixed(4, year) || !sc.take('-') || !sc.fixed(2, month) || !sc.take('-') || !sc.fixed(2, day))
        return std::nullopt;
    if (!(sc.take('T') || sc.take('t') || sc.take(' '))) return std::nullopt;
    if (!sc.fixed(2, hour) || !sc.take(':') || !sc.fixed(2, minute) || !sc.take(':') || !sc.fixed(2, second))
        return std::nullopt;
    // These limits cover the clock only; the day is checked against its month and year further
    // down, before the conversion to days.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::int64_t nanos = 0;
    if (sc.take('.')) {
        std::size_t count = 0;
        while (!sc.done() && is_digit(sc.peek())) {
            // Digits after the ninth are consumed but dropped, so long fractions are accepted.
            // Shorter ones are padded below: ".5" gives 5, then eight multiplications by 10 make
            // 500000000 ns, or 500 ms. A dot with no digit is refused.
            if (count < 9) nanos = nanos * 10 + (sc.peek() - '0');
            ++count;
            ++sc.pos;
        }
        if (count == 0) return std::nullopt;
        for (; count < 9; ++count) nanos *= 10;
    }
    std::int64_t offset_minutes = 0;
    if (!(sc.take('Z') || sc.take('z'))) {
        int sign;
        if (sc.take('+')) {
            sign = 1;
        } else if (sc.take('-') || sc.take("\xE2\x88\x92")) { // U+2212 MINUS SIGN
            sign = -1;
        } else {
            return std::nullopt;
        }
        std::int64_t oh, om;
        if (!sc.fixed(2, oh) || !sc.take(':') || !sc.fixed(2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // Minutes east of UTC, subtracted below to get back to UTC: 2024-05-01T02:00:00+02:00
        // becomes midnight UTC, 1714521600000.
        offset_minutes = sign * (oh * 60 + om);
    }
    if (!sc.done()) return std::nullopt;
    if (!valid_date(year, month, day)) return std::nullopt;
    const std::int64_t days = days_from_civil({year, static_cast<unsigned>(month), static_cast<unsigned>(day)});
    // A second of 60 simply runs into the next minute.
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
    // The fraction is added to the floored second, so times before 1970 also round down:
    // 1969-12-31T23:59:59.5Z is -1 * 1000 + 500 = -500.
    return secs * 1000 + nanos / 1000000;
}

// Years a stored date can name (those of a 32-bit calendar type with 13 bits
// kept for the day of the year).
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

std::optional<std::int64_t> parse_date_only(std::string_view text) {
    Scan sc{text};
    std::int64_t year, month, day;
    sc.skip_space();
    // A signed year may have any number of digits that fits int64; an unsigned one has at most
    // four. "12024-01-01" fails because "1202" is taken and '4' stands where the dash should be,
    // while "+12024-01-01" is read.
    if (sc.take('-')) {
        if (!sc.digits(1, std::numeric_limits<std::size_t>::max(), year)) return std::nullopt;
        year = -year;
    } else if (sc.take('+')) {
        if (!sc.digits(1, std::numeric_limits<std::size_t>::max(), year)) return std::nullopt;
    } else if (!sc.digits(1, 4, year)) {
        return std::nullopt;
    }
    if (!sc.take('-')) return std::nullopt;
    // White space is allowed before each number but not before a dash or at the end. One-digit
    // months and days pass too, so "2024- 5-1" is a valid date.
    sc.skip_space();
    if (!sc.digits(1, 2, month)) return std::nullopt;
    if (!sc.take('-')) return std::nullopt;
    sc.skip_space();
    if (!sc.digits(1, 2, day)) return std::nullopt;
    if (!sc.done()) return std::nullopt;
    // The year limits come before the calendar arithmetic and keep the product with 86400000 far
    // inside int64. For 2024-05-01 it is 19844 * 86400000 = 1714521600000.
    if (year < kMinYear || year > kMaxYear || !valid_date(year, month, day)) return std::nullopt;
    return days_from_civil({year, static_cast<unsigned>(month), static_cast<unsigned>(day)}) * 86400000;
}

// An unsigned decimal text as Rust-style integer parsing reads it.
template <typename U>
Result<U> parse_unsigned(std::string_view text) {
    if (text.empty()) return decode_error("cannot parse integer from empty string");
    // A lone sign is caught before the plus is stripped, otherwise "+" would become empty text and
    // read as 0. A minus is not stripped, so "-5" and even "-0" fail as an invalid digit.
    if (text == "+" || text == "-") return decode_error("invalid digit found in string");
    if (text.front() == '+') text.remove_prefix(1);
    U value = 0;
    for (char c : text) {
        if (!is_digit(c)) return decode_error("invalid digit found in string");
        const U d = static_cast<U>(c - '0');
        // Same test before multiplying as in Scan::digits. For 32 bits, 4294967295 passes and
        // 4294967296 is an error, whereas the same number stored as an integer is clamped.
        if (value > (std::numeric_limits<U>::max() - d) / 10)
            return decode_error("number too large to fit in target type");
        value = value * 10 + d;
    }
    return value;
}

template <typename U>
Result<U> flexible_unsigned(const bson::Value& value, std::string_view refusal) {
    constexpr U max = std::numeric_limits<U>::max();
    switch (value.type()) {
    case bson::Type::Double: {
        const double d = value.as_double();
        // NaN and out-of-range values must be dealt with before the cast, which is undefined for
        // them. What remains is cut towards zero: 12.9 becomes 12.
        if (std::isnan(d) || d <= 0) return U{0};
        // static_cast<double>(max) rounds up to 2^64 for the 64-bit reader.
        if (d >= static_cast<double>(max)) return max;
        return static_cast<U>(d);
    }
    case bson::Type::Int32: {
        const std::int32_t i = value.as_int32();
        return i < 0 ? U{0} : static_cast<U>(i);
    }
    case bson::Type::Int64: {
        const std::int64_t i = value.as_int64();
        if (i < 0) return U{0};
        // The negative case is gone by now, so the cast to unsigned keeps the value. For the
        // 32-bit reader, 5000000000 becomes 4294967295; for the 64-bit one this test cannot be
        // true.
        if (static_cast<std::uint64_t>(i) > max) return max;
        return static_cast<U>(i);
    }
    case bson::Type::String: return parse_unsigned<U>(value.as_string());
    case bson::Type::Null: return U{0};
    default: return decode_error(std::string(refusal) + debug_value(value));
    }
}

// The date forms both date readers share; nullopt for a type they refuse.
std::optional<Result<std::int64_t>> date_of(const bson::Value& value) {
    // Two levels of failure: nullopt means the type is not a date form, so each caller words its
    // own message, while an error inside the Result means a text that did not parse. Doubles and
    // Null are among the refused types.
    switch (value.type()) {
    case bson::Type::DateTime: return Result<std::int64_t>(value.as_datetime().millis);
    case bson::Type::Int64: return Result<std::int64_t>(value.as_int64());
    case bson::Type::Int32: return Result<std::int64_t>(static_cast<std::int64_t>(value.as_int32()));
    case bson::Type::String: return parse_date_string(value.as_string());
    default: return std::nullopt;
    }
}

} // namespace

Result<std::int64_t> parse_date_string(std::string_view text) {
    // A date-time without an offset fails both parsers: the first needs the offset, the second
    // allows nothing after the day.
    if (auto t = parse_rfc3339(text)) return *t;
    if (auto t = parse_date_only(text)) return *t;
    return decode_error("could not parse " + debug_quote(text) + " as RFC3339 or YYYY-MM-DD");
}

Result<std::int64_t> deserialize_flexible_date(const bson::Value& value) {
    // Null has to be answered before date_of, which would refuse it.
    if (value.is_null()) return now_millis();
    if (auto r = date_of(value)) return std::move(*r);
    return decode_error("expected DateTime/String/Int for date field, got " + debug_value(value));
}

Result<std::optional<std::int64_t>> deserialize_flexible_optional_date(const bson::Value& value) {
    if (value.is_null()) return std::optional<std::int64_t>();
    if (auto r = date_of(value)) {
        // The error is moved into a new Result because the value type here is an optional, not a
        // plain integer.
        if (!*r) return std::move(*r).error();
        return std::optional<std::int64_t>(r->value());
    }
    return decode_error("expected DateTime/String/Int/null for optional date field, got " + debug_value(value));
}

Result<std::uint32_t> deserialize_flexible_u32(const bson::Value& value) {
    return flexible_unsigned<std::uint32_t>(value, "expected number for u32 field, got ");
}

Result<std::uint64_t> deserialize_flexible_u64(const bson::Value& value) {
    return flexible_unsigned<std::uint64_t>(value, "expected number for u64 field, got ");
}

} // namespace veldana::db::models
