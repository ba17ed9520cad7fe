/*
 * Answers the greet command directly on the invocation's responder, resolving with the greeting
 * when the payload is a JSON object with a string name and rejecting otherwise.
 */
#include "commands/greet.hpp"

#include "commands/args.hpp"

namespace veldana::commands {

std::string greeting(std::string_view name) {
    std::string out = "Hello, ";
    out += name;
    out += "! You've been greeted by the Veldana back end.";
    return out;
}

void answer_greet(const CommandSpec& spec, shell::Invocation& inv) {
    const shell::Json* obj = std::get_if<shell::Json>(&inv.payload);
    const shell::Json* name = nullptr;
    if (obj && obj->is_object()) {
        auto it = obj->find("name");
        if (it != obj->end()) name = &*it;
    }
    if (name && name->is_string()) {
        inv.responder.resolve(greeting(name->get_ref<const std::string&>()));
        return;
    }
    // Reached when name is absent or not a string, or the payload is no JSON object. The decoder's
    // own error comes first; if it accepts the payload, the answer reports an invalid type for
    // name.
    auto decoded = decode_args(spec, inv.payload);
    inv.responder.reject(decoded ? invalid_args_text("name", "greet", "invalid type") : decoded.error());
}

} // namespace veldana::commands
