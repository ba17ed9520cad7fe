#pragma once

#include "commands/answer_shape.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

// The fixed table of the front end's named commands: argument keys and kinds
// in declaration order, the shape of the answer, the managed states each takes, and its
// guard. The page's typed calls and their answer types are made from it (tools/command_contract).
namespace veldana::commands {

enum class ArgKind {
    Text,     // JSON string
    Number,   // any JSON number
    Whole,    // JSON integer within [min, max]
    Flag,     // JSON boolean
    Texts,    // JSON array of strings
    Bytes,    // JSON array of numbers 0 to 255
    Object,   // a request record, checked and decoded by the command's own reader
    DateTime, // RFC 3339 date-time text
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
    bool optional = false;
    std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t max = std::numeric_limits<std::int64_t>::max();
};

enum class Guard { None, Auth, Admin, EventAccess };

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    // What a call that succeeds answers (commands/answer_shape).
    ShapeRef answer;
    // Managed-state keys in declaration order: "db", "auth", "state", "bg", ...
    std::vector<std::string_view> states;
    bool takes_handle = false;
    Guard guard = Guard::None;
};

std::span<const CommandSpec> command_table();

// Exact, case-sensitive match over the whole name: candidates by length, then
// bytes. Allocates nothing.
const CommandSpec* find_command(std::string_view name);

} // namespace veldana::commands
