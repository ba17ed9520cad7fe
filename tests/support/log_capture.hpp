#pragma once

#include "logging/pipeline.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Keeps the lines of the storage modules (or of the targets another suite
// names) that the suite's code writes, so that tests can check the log events.
// Installed once per test process.
namespace log_capture {

struct Line {
    veldana::log::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;
};

class Capture : public veldana::logging::Pipeline {
public:
    explicit Capture(std::string_view filter = "veldana_lib::storage=debug")
        : Pipeline(*veldana::logging::Filter::parse(filter)) {}
    void emit(veldana::log::Level level, std::string_view target, std::string_view message,
              veldana::log::Fields fields) override {
        Line line{level, std::string(target), std::string(message), {}};
        for (const auto& f : fields) {
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::string>)
                        line.fields[std::string(f.name)] = v;
                    else if constexpr (std::is_same_v<T, bool>)
                        line.fields[std::string(f.name)] = v ? "true" : "false";
                    else
                        line.fields[std::string(f.name)] = std::to_string(v);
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
    std::vector<Line> with_message(std::string_view message) {
        std::lock_guard lock(mu_);
        std::vector<Line> out;
        for (const auto& l : lines_) {
            if (l.message == message) out.push_back(l);
        }
        return out;
    }
    // Whether any line, in its message or a field, holds the text.
    bool mention(std::string_view text) {
        std::lock_guard lock(mu_);
        for (const auto& l : lines_) {
            if (l.message.find(text) != std::string::npos) return true;
            for (const auto& [k, v] : l.fields)
                if (v.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex mu_;
    std::vector<Line> lines_;
};

// The first call installs the capture with its filter.
inline Capture& capture(std::string_view filter = "veldana_lib::storage=debug") {
    static std::shared_ptr<Capture> c = [filter] {
        auto p = std::make_shared<Capture>(filter);
        veldana::logging::install(p);
        return p;
    }();
    return *c;
}

} // namespace log_capture
