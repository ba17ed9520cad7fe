/*
 * Turns a comma-separated filter text into a list of directives and decides from that list whether
 * a message is logged. from_variable() picks between the parsed text and the built-in list,
 * parse() relies on parse_level() and valid_target() for each piece, and enabled() then only reads
 * the result. One bad piece rejects the whole text, so a filter is never half applied.
 */
#include "logging/filter.hpp"

#include "text/lower_case.hpp"

namespace veldana::logging {

namespace {

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Blanks inside a name and a second '=' are refused; bytes from 0x80 up pass, so UTF-8 names are
// accepted.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        unsigned char u = static_cast<unsigned char>(c);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
                  c == '-' || c == '.' || u >= 0x80;
        if (!ok) return false;
    }
    return true;
}

} // namespace

// The return value tells "off" from a failure: "off" empties `out` and returns true, while an
// unknown word returns false and leaves `out` untouched.
bool parse_level(std::string_view text, std::optional<log::Level>& out) {
    std::string l = text::ascii_lower(text);
    if (l == "trace")
        out = log::Level::Trace;
    else if (l == "debug")
        out = log::Level::Debug;
    else if (l == "info")
        out = log::Level::Info;
    else if (l == "warn")
        out = log::Level::Warn;
    else if (l == "error")
        out = log::Level::Error;
    else if (l == "off")
        out = std::nullopt;
    else
        return false;
    return true;
}

Filter Filter::defaults() {
    Filter f;
    f.directives_ = {
        {"veldana_lib", log::Level::Debug}, {"python_server", log::Level::Info},
        {"httplib", log::Level::Info},      {"curl", log::Level::Warn},
        {"s3", log::Level::Warn},           {"mongoc", log::Level::Info},
    };
    return f;
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string_view piece =
            trim_blanks(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) {
            Directive d;
            std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                std::optional<log::Level> level;
                // Levels are tried before targets, so a bare "debug" is always a level and cannot
                // name a target.
                if (parse_level(piece, level)) {
                    d.min = level; // a bare level: every target
                } else if (valid_target(piece)) {
                    d.prefix = std::string(piece);
                    d.min = log::Level::Trace;
                } else {
                    return std::nullopt;
                }
            } else {
                std::string_view target = trim_blanks(piece.substr(0, eq));
                std::string_view level_text = trim_blanks(piece.substr(eq + 1));
                if (!valid_target(target)) return std::nullopt;
                if (!parse_level(level_text, d.min)) return std::nullopt;
                d.prefix = std::string(target);
            }
            f.directives_.push_back(std::move(d));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return f;
}

// A value that is set but empty still parses, so it yields a filter without directives, not the
// defaults.
Filter Filter::from_variable(const std::optional<std::string>& value) {
    if (value) {
        if (auto f = parse(*value)) return std::move(*f);
    }
    return defaults();
}

// With "info,curl=off", target "curl" matches both the empty prefix and "curl"; the longer one
// wins and its empty level mutes it, while other targets log from info up. Prefixes are compared
// as plain text, so "s3" also covers "s3x".
bool Filter::enabled(log::Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (target.substr(0, d.prefix.size()) != d.prefix) continue;
        // Later directives of the same length override earlier ones.
        if (!best || d.prefix.size() >= best->prefix.size()) best = &d;
    }
    return best && best->min && level >= *best->min;
}

} // namespace veldana::logging
