/*
 * Converts between timestamp text and UtcTime, which holds whole seconds since the Unix epoch plus
 * nanoseconds. parse moves a Reader from left to right, checking the shape as it goes and the date
 * and time ranges at the end, then subtracts the offset to reach UTC. The formatters and
 * month_start split the seconds into a day number and a rest. Division rounds down, so moments
 * before 1970 fall on the right day and nanos never goes negative.
 */
#include "billing/datetime.hpp"

#include "db/models/civil_time.hpp"
#include "db/models/decode.hpp"

#include <chrono>
#include <cstdio>

namespace veldana::billing::datetime {

namespace {

using db::models::CivilDate;

constexpr std::int64_t kDay = 86'400;

// The parser's words for what went wrong.
AppError out_of_range() { return db::models::decode_error("input is out of range"); }
AppError invalid() { return db::models::decode_error("input contains invalid characters"); }
AppError too_short() { return db::models::decode_error("premature end of input"); }
AppError trailing() { return db::models::decode_error("trailing input"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A forward cursor over text it does not own, so the text must outlive it. A failed read leaves
// the position where it stopped; nothing is rewound.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    // Gives a NUL at the end, so callers can compare the next character without checking at_end
    // first.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
    // Has no bounds check: callers skip what they have just seen. With pos_ past the end, substr
    // in rest and starts_with would throw.
    void skip(std::size_t n) { pos_ += n; }
    std::string_view rest() const { return text_.substr(pos_); }

    // Exactly n digits.
    Result<std::int64_t> digits(std::size_t n) {
        std::int64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Running out and meeting a wrong character are different errors: for four digits,
            // "20" is a premature end and "20x4" is invalid.
            if (at_end()) return too_short();
            if (!is_digit(peek())) return invalid();
            v = v * 10 + (peek() - '0');
            ++pos_;
        }
        return v;
    }

    Status expect(char c) {
        if (at_end()) return too_short();
        if (peek() != c) return invalid();
        ++pos_;
        return {};
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Seconds east of UTC.
Result<std::int64_t> read_offset(Reader& r) {
    if (r.at_end()) return too_short();
    const char c = r.peek();
    if (c == 'Z' || c == 'z') {
        r.skip(1);
        return std::int64_t{0};
    }
    // Accepts "UTC" in any letter case as offset zero; the length test keeps the three index reads
    // inside the text.
    if (r.rest().size() >= 3) {
        std::string_view utc = r.rest().substr(0, 3);
        auto lower = [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); };
        if (lower(utc[0]) == 'u' && lower(utc[1]) == 't' && lower(utc[2]) == 'c') {
            r.skip(3);
            return std::int64_t{0};
        }
    }
    int sign = 0;
    if (c == '+') {
        sign = 1;
        r.skip(1);
    } else if (c == '-') {
        sign = -1;
        r.skip(1);
    } else if (r.starts_with("\xE2\x88\x92")) { // U+2212 MINUS SIGN
        sign = -1;
        // The sign takes three bytes in UTF-8.
        r.skip(3);
    } else {
        return invalid();
    }
    VELDANA_TRY_ASSIGN(auto hours, r.digits(2));
    // The colon is optional: "+05:30" and "+0530" both give 5 * 3600 + 30 * 60 = 19800.
    if (r.peek() == ':') r.skip(1);
    VELDANA_TRY_ASSIGN(auto minutes, r.digits(2));
    if (hours > 23 || minutes > 59) return out_of_range();
    // The sign covers the minutes too: "-03:30" gives -12600.
    return sign * (hours * 3600 + minutes * 60);
}

// Rounds towards minus infinity where plain division truncates: -1 / 1000 is 0, and this returns
// -1. It relies on b being positive, as the callers' constants are.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && (a < 0)); }

} // namespace

UtcTime UtcTime::now() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::int64_t s = floor_div(ns, 1'000'000'000);
    return UtcTime{s, static_cast<std::uint32_t>(ns - s * 1'000'000'000)};
}

// For -1 this gives second -1 and 999,000,000 nanos, which millis() turns back into -1.
UtcTime UtcTime::from_millis(std::int64_t millis) {
    const std::int64_t s = floor_div(millis, 1000);
    return UtcTime{s, static_cast<std::uint32_t>((millis - s * 1000) * 1'000'000)};
}

// Anything finer than a millisecond is dropped.
std::int64_t UtcTime::millis() const { return seconds * 1000 + nanos / 1'000'000; }

Result<UtcTime> parse(std::string_view text) {
    Reader r(text);
    VELDANA_TRY_ASSIGN(auto year, r.digits(4));
    VELDANA_TRY(r.expect('-'));
    VELDANA_TRY_ASSIGN(auto month, r.digits(2));
    VELDANA_TRY(r.expect('-'));
    VELDANA_TRY_ASSIGN(auto day, r.digits(2));
    // Without this, a bare date such as "2024-05-01" would be reported as an invalid character,
    // not as a premature end.
    if (r.at_end()) return too_short();
    if (const char sep = r.peek(); sep == 'T' || sep == 't' || sep == ' ') {
        r.skip(1);
    } else {
        return invalid();
    }
    VELDANA_TRY_ASSIGN(auto hour, r.digits(2));
    VELDANA_TRY(r.expect(':'));
    VELDANA_TRY_ASSIGN(auto minute, r.digits(2));
    VELDANA_TRY(r.expect(':'));
    VELDANA_TRY_ASSIGN(auto second, r.digits(2));
    std::uint32_t nanos = 0;
    if (r.peek() == '.') {
        r.skip(1);
        // A dot needs at least one digit after it.
        if (!is_digit(r.peek())) return r.at_end() ? too_short() : invalid();
        std::uint32_t scale = 100'000'000;
        while (is_digit(r.peek())) {
            // Digits past the ninth are read and dropped.
            nanos += static_cast<std::uint32_t>(r.peek() - '0') * scale;
            // ".25" adds 2 * 100,000,000 and 5 * 10,000,000. After the ninth digit the scale
            // becomes 0, so further digits add nothing and cannot overflow.
            scale /= 10;
            r.skip(1);
        }
    }
    VELDANA_TRY_ASSIGN(auto offset, read_offset(r));
    while (!r.at_end() && is_blank(r.peek())) r.skip(1);
    if (!r.at_end()) return trailing();

    // The month is tested first, so days_in_month is called with 1 to 12 only. Second 60 is
    // refused, so leap seconds do not parse.
    if (month < 1 || month > 12 || day < 1 ||
        day > static_cast<std::int64_t>(db::models::days_in_month(year, static_cast<unsigned>(month))) || hour > 23 ||
        minute > 59 || second > 59)
        return out_of_range();
    const std::int64_t days =
        db::models::days_from_civil(CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)});
    // Local time minus the offset is UTC: 00:30 at +01:00 is 1800 - 3600 = -1800, or 23:30 the day
    // before.
    return UtcTime{days * kDay + hour * 3600 + minute * 60 + second - offset, nanos};
}

std::string format(const UtcTime& time) {
    const std::int64_t days = floor_div(time.seconds, kDay);
    // Lies between 0 and 86,399 even before 1970: second -1 is day -1 with 86,399 left, printed as
    // 1969-12-31T23:59:59Z.
    const std::int64_t secs = time.seconds - days * kDay;
    const CivilDate d = db::models::civil_from_days(days);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(d.year), d.month,
                  d.day, static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60));
    std::string out = buf;
    if (time.nanos != 0) {
        // Picks the shortest of three, six or nine digits that loses nothing: 250,000,000 prints
        // ".250", 1,500 prints ".000001500", and zero prints no fraction.
        if (time.nanos % 1'000'000 == 0) {
            std::snprintf(buf, sizeof buf, ".%03u", time.nanos / 1'000'000);
        } else if (time.nanos % 1000 == 0) {
            std::snprintf(buf, sizeof buf, ".%06u", time.nanos / 1000);
        } else {
            std::snprintf(buf, sizeof buf, ".%09u", time.nanos);
        }
        out += buf;
    }
    out += 'Z';
    return out;
}

std::string format_date(const UtcTime& time) {
    const CivilDate d = db::models::civil_from_days(floor_div(time.seconds, kDay));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(d.year), d.month, d.day);
    return buf;
}

// Works on the UTC date, so 2024-03-15T10:00:00Z becomes 2024-03-01T00:00:00Z whatever the
// caller's local zone.
UtcTime month_start(const UtcTime& time) {
    CivilDate d = db::models::civil_from_days(floor_div(time.seconds, kDay));
    d.day = 1;
    return UtcTime{db::models::days_from_civil(d) * kDay, 0};
}

} // namespace veldana::billing::datetime
