#pragma once

#include "logging/log.hpp"

#include <chrono>
#include <string>
#include <string_view>

// The line layout shared by the file and standard output:
//   2026-12-14T17:52:33.123456Z  INFO {thread} veldana_lib: message field=value
// where the thread column, right-aligned to `thread_width`, is in the file only.
namespace veldana::logging {

using Clock = std::chrono::system_clock;

std::string format_timestamp(Clock::time_point t);
std::string_view level_column(log::Level level);
std::string format_field_value(const log::FieldValue& v);

// `thread` empty leaves the thread column out.
std::string format_line(Clock::time_point t, log::Level level, std::string_view thread, std::size_t thread_width,
                        std::string_view target, std::string_view message, log::Fields fields);

// "main.log.YYYY-MM-DD" for the UTC date of `t`.
std::string daily_file_name(Clock::time_point t);

} // namespace veldana::logging
