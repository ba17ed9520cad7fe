#pragma once

#include "diagnose/redact.hpp"
#include "logging/log.hpp"
#include "rt/child.hpp"
#include "rt/mutex.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>

// Copies the sidecar's output into the log, one event per line.
namespace veldana::python_server::log_pump {

inline constexpr std::string_view kTarget = "python_server";

// The line as it is logged: invalid UTF-8 replaced, known secrets masked.
std::string clean_line(std::string_view raw, const diagnose::Redactor* redactor);

// The last non-empty line a pump logged, kept for the reason of an exit.
class LastLine {
public:
    void set(std::string line);
    void end();
    // The line once the stream has ended, or as far as it got within `limit`.
    std::string after_end(std::chrono::milliseconds limit) const;

private:
    mutable rt::Mutex mutex_;
    mutable std::condition_variable_any cv_;
    std::string line_ VELDANA_GUARDED_BY(mutex_);
    bool ended_ VELDANA_GUARDED_BY(mutex_) = false;
};

// Reads the stream to its end (or the first read error), logging each line at
// `level`. A line that is not UTF-8 is logged with replacement characters and
// the pump goes on, so the pipe is always drained. `last`, when given, follows
// the last non-empty line and is ended with the stream.
void pump_lines(rt::LineReader& reader, log::Level level, std::shared_ptr<const diagnose::Redactor> redactor,
                std::shared_ptr<LastLine> last = nullptr);

} // namespace veldana::python_server::log_pump
