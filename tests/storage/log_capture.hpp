/*
 * Puts a log pipeline in place that holds emitted lines in memory instead of writing them out. The
 * first call of capture() installs it, so a line logged before that call is not kept. All tests of
 * the process share one buffer: a test calls clear(), runs the code under test, then reads the
 * result through with_message().
 */
#pragma once

#include "logging/pipeline.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Keeps the lines of the storage modules that the suite's code writes, so that
// tests can check the log events. Installed once per test process.
namespace log_capture {

struct Line {
    veldana::log::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;
};

class Capture : public veldana::logging::Pipeline {
public:
    Capture() : Pipeline(*veldana::logging::Filter::parse("veldana_lib::storage=debug")) {}
    void emit(veldana::log::Level level, std::string_view target, std::string_view message,
              veldana::log::Fields fields) override {
        Line line{level, std::string(target), std::string(message), {}};
        for (const auto& f : fields) {
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    // Values are compared as text: 640 reads back as "640". Bool needs its own
                    // branch, since std::to_string(true) would give "1".
                    if constexpr (std::is_same_v<T, std::string>) line.fields[std::string(f.name)] = v;
                    else if constexpr (std::is_same_v<T, bool>) line.fields[std::string(f.name)] = v ? "true" : "false";
                    else line.fields[std::string(f.name)] = std::to_string(v);
                },
                f.value);
        }
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
    }
    void flush(std::chrono::milliseconds) override {}

    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }
    // Matches the whole message, not a part of it, and returns copies in order of arrival, so they
    // outlive a later clear().
    std::vector<Line> with_message(std::string_view message) {
        std::lock_guard lock(mu_);
        std::vector<Line> out;
        for (const auto& l : lines_) {
            if (l.message == message) out.push_back(l);
        }
        return out;
    }

private:
    std::mutex mu_;
    std::vector<Line> lines_;
};

inline Capture& capture() {
    static std::shared_ptr<Capture> c = [] {
        auto p = std::make_shared<Capture>();
        veldana::logging::install(p);
        return p;
    }();
    return *c;
}

} // namespace log_capture
