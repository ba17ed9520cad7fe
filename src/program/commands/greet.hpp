#pragma once

#include "commands/command_table.hpp"
#include "shell/invocation.hpp"

#include <string>
#include <string_view>

// `greet`, the one command answered at once on the delivering thread rather
// than as a task on the command runtime.
namespace veldana::commands {

// "Hello, {name}! You've been greeted by the Veldana back end."
std::string greeting(std::string_view name);

// Decodes `name` and settles the invocation with the greeting or the decoder's rejection.
void answer_greet(const CommandSpec& spec, shell::Invocation& inv);

} // namespace veldana::commands
