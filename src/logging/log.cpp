#include "logging/log.hpp"

#include <cstdio>
#include <mutex>

namespace veldana::log {

// Until logging::init installs the real writer, lines at info and above go to
// standard error so that nothing is lost during start-up.
bool enabled(Level level, std::string_view) { return level >= Level::Info; }

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    if (!enabled(level, target)) return;
    static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    static std::mutex mu;
    std::string line = std::string(names[static_cast<int>(level)]) + " " + std::string(target) + ": " +
                       std::string(message);
    for (const auto& f : fields) {
        line += ' ';
        line += f.name;
        line += '=';
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) line += v;
                else if constexpr (std::is_same_v<T, bool>) line += v ? "true" : "false";
                else line += std::to_string(v);
            },
            f.value);
    }
    std::lock_guard lock(mu);
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace veldana::log
