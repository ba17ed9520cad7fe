/*
 * Converts between calendar dates and day counts, and splits or prints millisecond instants in
 * UTC. Both date conversions count from 0000-03-01 in eras of 400 years, 146097 days each, with
 * years starting in March so that a leap day falls at the year's end. Printing goes through
 * utc_instant, which leaves the date part to civil_from_days.
 */
#include "db/models/civil_time.hpp"

#include <cstdio>

namespace veldana::db::models {

namespace {

// Floor division for a positive divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && (a < 0)); }

} // namespace

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1..12, because it indexes the table unchecked.
unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return kDays[month - 1];
}

// Howard Hinnant's days_from_civil / civil_from_days, in 64-bit arithmetic.
std::int64_t days_from_civil(const CivilDate& date) {
    const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t m = date.month;
    // Day of the March-based year: 1 March gives 0, 1 April gives 155 / 5 = 31, and 29 February
    // gives 337 + 28 = 365.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01. For that date era is 4 and doe
    // 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing, so the result stays in 0..399. The era's last day,
    // 146096, gives 145999 / 365 = 399; without the last term it would give 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

UtcInstant utc_instant(std::int64_t millis) {
    // Division and remainder only: days * 86400000 overflows for the extreme instants.
    std::int64_t days = millis / 86400000;
    std::int64_t in_day = millis % 86400000;
    // The remainder takes the sign of millis. For -1 it is -1, which becomes 86399999 on day -1:
    // 1969-12-31 at 23:59:59.999.
    if (in_day < 0) {
        in_day += 86400000;
        --days;
    }
    const auto secs = static_cast<int>(in_day / 1000);
    return {civil_from_days(days), secs / 3600, secs / 60 % 60, secs % 60, static_cast<int>(in_day % 1000)};
}

std::string format_rfc3339_millis(std::int64_t millis) {
    const UtcInstant t = utc_instant(millis);
    char buf[64];
    // Year 33 prints as "0033", 10000 as "+10000" and -5 as "-5".
    const char* year_format = (t.date.year >= 0 && t.date.year <= 9999) ? "%04lld" : "%+lld";
    int n = std::snprintf(buf, sizeof buf, year_format, static_cast<long long>(t.date.year));
    std::snprintf(buf + n, sizeof buf - n, "-%02u-%02uT%02d:%02d:%02d.%03dZ", t.date.month, t.date.day, t.hour,
                  t.minute, t.second, t.millisecond);
    return buf;
}

} // namespace veldana::db::models
