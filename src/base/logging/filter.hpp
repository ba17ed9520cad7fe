#pragma once

#include "logging/log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The target filter: directives "target=level" (or a bare "level" for every
// target, or a bare "target" for all its levels), separated by commas. A
// directive applies to each target that begins with its prefix; the longest
// matching prefix decides; a target that no directive matches is not logged.
namespace veldana::logging {

struct Directive {
    std::string prefix;            // empty: every target
    std::optional<log::Level> min; // nullopt: off
};

class Filter {
public:
    // The program's own list: its modules at debug, forwarded sidecar output,
    // the HTTP middleware and the database client at info, the HTTP core and
    // the S3 layers at warn.
    static Filter defaults();
    // Parses a filter value; nullopt when any directive is invalid. An empty or
    // all-comma value gives a filter that enables nothing.
    static std::optional<Filter> parse(std::string_view text);
    // The filter for this process: `value` (the filter variable's content, when
    // set and valid UTF-8) when it parses, else the defaults.
    static Filter from_variable(const std::optional<std::string>& value);

    bool enabled(log::Level level, std::string_view target) const;
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// "trace" … "error" (any case) and "off".
bool parse_level(std::string_view text, std::optional<log::Level>& out);

} // namespace veldana::logging
