#pragma once

#include <cstdint>
#include <string>

// Proleptic Gregorian calendar arithmetic on 64-bit day counts, for years far
// outside what a stored date may hold (the date parser accepts long signed years).
namespace veldana::db::models {

struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1; // 1..12
    unsigned day = 1;   // 1..31
};

bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);
// Days since 1970-01-01 of a valid date.
std::int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(std::int64_t days);

// An instant (milliseconds since the epoch) split into its UTC date and time of day.
struct UtcInstant {
    CivilDate date;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};
UtcInstant utc_instant(std::int64_t millis);

// Milliseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ" (a signed, wider
// year outside 0000..9999).
std::string format_rfc3339_millis(std::int64_t millis);

} // namespace veldana::db::models
