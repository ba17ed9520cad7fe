#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// Structured logging: a fixed message, named fields and a target (the module
// path, "veldana_lib::storage::thumbnail"). Where lines go, their layout and the
// target filter are set up by logging::init.
namespace veldana::log {

enum class Level { Trace, Debug, Info, Warn, Error };

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
    std::string_view name;
    FieldValue value;

    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, bool v) : name(n), value(v) {}
    Field(std::string_view n, double v) : name(n), value(v) {}
    Field(std::string_view n, float v) : name(n), value(static_cast<double>(v)) {}
    Field(std::string_view n, int v) : name(n), value(static_cast<std::int64_t>(v)) {}
    Field(std::string_view n, long v) : name(n), value(static_cast<std::int64_t>(v)) {}
    Field(std::string_view n, long long v) : name(n), value(static_cast<std::int64_t>(v)) {}
    Field(std::string_view n, unsigned v) : name(n), value(static_cast<std::uint64_t>(v)) {}
    Field(std::string_view n, unsigned long v) : name(n), value(static_cast<std::uint64_t>(v)) {}
    Field(std::string_view n, unsigned long long v) : name(n), value(static_cast<std::uint64_t>(v)) {}
};

using Fields = std::initializer_list<Field>;

// Whether a line of this level and target would be written; lets callers skip
// building expensive fields.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

// Waits, at most `limit`, until the lines logged so far are in the log file;
// for shutdown paths that end the process right after.
void flush(std::chrono::milliseconds limit = std::chrono::seconds(2));

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
    write(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
    write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
    write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
    write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
    write(Level::Error, target, message, fields);
}

} // namespace veldana::log
