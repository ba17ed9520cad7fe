#include "python_server/log_pump.hpp"

#include "platform/utf8.hpp"

namespace veldana::python_server::log_pump {

std::string clean_line(std::string_view raw, const diagnose::Redactor* redactor) {
    std::string text = platform::utf8::is_valid(raw) ? std::string(raw) : platform::utf8::lossy(raw);
    return redactor ? redactor->scrub(text) : text;
}

void pump_lines(rt::LineReader& reader, log::Level level, std::shared_ptr<const diagnose::Redactor> redactor) {
    // The pump ends with the stream, so it takes no token: a cancelled pump
    // would leave the pipe full and block the sidecar's writes.
    const rt::CancellationToken never;
    for (;;) {
        auto line = reader.next_line(never);
        if (!line || !*line) return;
        log::write(level, kTarget, clean_line(**line, redactor.get()));
    }
}

} // namespace veldana::python_server::log_pump
