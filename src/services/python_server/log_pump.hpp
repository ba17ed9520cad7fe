#pragma once

#include "diagnose/redact.hpp"
#include "logging/log.hpp"
#include "rt/child.hpp"

#include <memory>
#include <string>

// Copies the sidecar's output into the log, one event per line.
namespace veldana::python_server::log_pump {

inline constexpr std::string_view kTarget = "python_server";

// The line as it is logged: invalid UTF-8 replaced, known secrets masked.
std::string clean_line(std::string_view raw, const diagnose::Redactor* redactor);

// Reads the stream to its end (or the first read error), logging each line at
// `level`. A line that is not UTF-8 is logged with replacement characters and
// the pump goes on, so the pipe is always drained.
void pump_lines(rt::LineReader& reader, log::Level level, std::shared_ptr<const diagnose::Redactor> redactor);

} // namespace veldana::python_server::log_pump
