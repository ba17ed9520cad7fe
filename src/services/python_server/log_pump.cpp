/*
 * Moves the sidecar's output line by line into the log until the stream ends. pump_lines cleans
 * each line, records it in an optional LastLine and logs it; another thread can wait in after_end
 * for the final line, which is why LastLine has its own lock.
 */
#include "python_server/log_pump.hpp"

#include "platform/utf8.hpp"

namespace veldana::python_server::log_pump {

std::string clean_line(std::string_view raw, const diagnose::Redactor* redactor) {
    std::string text = platform::utf8::is_valid(raw) ? std::string(raw) : platform::utf8::lossy(raw);
    return redactor ? redactor->scrub(text) : text;
}

void LastLine::set(std::string line) {
    rt::MutexLock lock(mutex_);
    line_ = std::move(line);
}

void LastLine::end() {
    {
        rt::MutexLock lock(mutex_);
        ended_ = true;
    }
    cv_.notify_all();
}

std::string LastLine::after_end(std::chrono::milliseconds limit) const {
    rt::MutexLock lock(mutex_);
    // Returns at once if the stream has already ended, because the flag is tested before sleeping.
    cv_.wait_for(lock, limit, [this]() VELDANA_REQUIRES(mutex_) { return ended_; });
    return line_;
}

void pump_lines(rt::LineReader& reader, log::Level level, std::shared_ptr<const diagnose::Redactor> redactor,
                std::shared_ptr<LastLine> last) {
    // The pump ends with the stream, so it takes no token: a cancelled pump
    // would leave the pipe full and block the sidecar's writes.
    const rt::CancellationToken never;
    for (;;) {
        auto line = reader.next_line(never);
        if (!line || !*line) break;
        std::string text = clean_line(**line, redactor.get());
        // The line must be copied into `last` before the log call below moves it away.
        if (last && text.find_first_not_of(" \t\r") != std::string::npos) last->set(text);
        log::write(level, kTarget, std::move(text));
    }
    if (last) last->end();
}

} // namespace veldana::python_server::log_pump
