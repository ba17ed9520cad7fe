/*
 * Builds the text of a log line and the name of the daily log file. format_line() joins the
 * timestamp, level, thread, target, message and fields into one string ending in a newline. Line
 * times and file names both go through utc(), so a line's date and the file name for the same
 * instant agree whatever the local time zone.
 */
#include "logging/format.hpp"

#include <fmt/format.h>

#include <ctime>

namespace veldana::logging {

namespace {

std::tm utc(Clock::time_point t) {
    std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return tm;
}

} // namespace

std::string format_timestamp(Clock::time_point t) {
    // Rounding down keeps the fraction non-negative even before 1970: 1.5 s before the epoch gives
    // second -2 and 500000 microseconds.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
    std::tm tm = utc(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Each name is padded to five characters so that the text after it lines up.
std::string_view level_column(log::Level level) {
    switch (level) {
    case log::Level::Trace: return "TRACE";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Info: return " INFO";
    case log::Level::Warn: return " WARN";
    case log::Level::Error: return "ERROR";
    }
    return "ERROR";
}

std::string format_field_value(const log::FieldValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>)
                return x;
            else if constexpr (std::is_same_v<T, bool>)
                return x ? "true" : "false";
            else
                return fmt::format("{}", x);
        },
        v);
}

std::string format_line(Clock::time_point t, log::Level level, std::string_view thread, std::size_t thread_width,
                        std::string_view target, std::string_view message, log::Fields fields) {
    std::string line = format_timestamp(t);
    line += ' ';
    line += level_column(level);
    line += ' ';
    if (!thread.empty()) {
        // Short names are padded on the left: "main" with a width of 6 gets two spaces in front.
        // Longer names are not cut, and an empty name drops the column.
        if (thread.size() < thread_width) line.append(thread_width - thread.size(), ' ');
        line += thread;
        line += ' ';
    }
    line += target;
    line += ": ";
    line += message;
    for (const auto& f : fields) {
        line += ' ';
        line += f.name;
        line += '=';
        line += format_field_value(f.value);
    }
    line += '\n';
    return line;
}

std::string daily_file_name(Clock::time_point t) {
    std::tm tm = utc(t);
    return fmt::format("main.log.{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

} // namespace veldana::logging
