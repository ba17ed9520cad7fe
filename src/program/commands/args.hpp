#pragma once

#include "commands/command_table.hpp"
#include "error/expected.hpp"
#include "shell/invocation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldana::commands {

// An RFC 3339 date-time argument: the text as sent and its instant.
struct DateTimeArg {
    std::string text;
    std::int64_t epoch_ms = 0;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; the cause text when it is not one.
std::optional<std::string> parse_rfc3339(std::string_view text, DateTimeArg& out);

// The decoded arguments of one call. Getters take the key of a table argument of
// the matching kind; decoding has checked every value already.
class Args {
public:
    Args() = default;
    explicit Args(const shell::Json* object) : object_(object) {}

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    std::int64_t whole(std::string_view key) const;
    std::optional<std::int64_t> opt_whole(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<bool> opt_flag(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;
    std::vector<std::uint8_t> bytes(std::string_view key) const;
    // The object argument as sent, for the subsystem's own request decoder.
    const shell::Json& object(std::string_view key) const;
    std::optional<DateTimeArg> opt_datetime(std::string_view key) const;
    DateTimeArg datetime(std::string_view key) const;

    // Present and not null.
    bool given(std::string_view key) const;
    // Present, JSON null included.
    bool sent(std::string_view key) const;

private:
    const shell::Json* value(std::string_view key) const;
    const shell::Json* object_ = nullptr;
};

// The JSON reader's words for a value of the wrong kind ("string \"x\"", "map", ...).
std::string unexpected(const shell::Json& v);
// "invalid type: {unexpected}, expected {expected}"
std::string mismatch(const shell::Json& v, std::string_view expected);

// "invalid args `{key}` for command `{command}`: {cause}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);

// Checks every argument of the command in declaration order; the first failure
// gives the invalid-args text. Arguments of a call that has none are not looked at.
Expected<Args, std::string> decode_args(const CommandSpec& spec, const shell::Payload& payload);

} // namespace veldana::commands
