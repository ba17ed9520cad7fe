/*
 * Routes a named command from the shell to its registered body and settles the reply. The
 * delivering thread looks up the name, then either answers greet at once or moves the invocation
 * into a spawned task. There the body is found, the arguments are decoded, a standard exception
 * becomes an error, and the reply is settled at a single point. The tasks share one registry,
 * which has to be filled before calls arrive.
 */
#include "commands/dispatch.hpp"

#include "commands/greet.hpp"
#include "logging/log.hpp"

#include <exception>

namespace veldana::commands {

namespace {
constexpr std::string_view kTarget = "veldana_lib::commands::dispatch";
}

Expected<void, std::string> Call::decode() {
    // A second call after a success does nothing. A failure leaves args_ and decoded_ as they
    // were.
    if (decoded_) return {};
    auto args = decode_args(spec_, invocation_.payload);
    if (!args) return std::move(args).error();
    args_ = std::move(args).value();
    decoded_ = true;
    return {};
}

void Call::settle(shell::Reply reply) { invocation_.responder.settle(std::move(reply)); }

std::string Call::missing_state_text(std::size_t position) const {
    // Positions count from 0: with states db and auth, 1 gives `auth`, while 5 is past the end and
    // is printed as `5`.
    std::string key = position < spec_.states.size() ? std::string(spec_.states[position]) : std::to_string(position);
    return "state not managed for field `" + key + "` on command `" + std::string(spec_.name) +
           "`. You must call `.manage()` before using this command";
}

Status Registry::put(std::string_view name, Body body, bool binds, std::size_t state_count) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return AppError::shell(LowerError{"no such command: " + std::string(name), "UnknownCommand"});
    // A bind with three state types is refused when the table lists two. Bodies from add carry no
    // count, so they skip this check.
    if (binds && state_count != spec->states.size()) {
        return AppError::shell(
            LowerError{"command " + std::string(name) + " takes " + std::to_string(spec->states.size()) + " states",
                       "StateCount"});
    }
    // emplace keeps the first body when the name is already taken.
    if (!entries_.emplace(std::string(name), Entry{std::move(body), binds}).second) {
        return AppError::shell(LowerError{"command registered twice: " + std::string(name), "DuplicateCommand"});
    }
    return ok_status();
}

Status Registry::add(std::string_view name, Body body) { return put(name, std::move(body), false, 0); }

const Registry::Entry* Registry::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

bool Dispatcher::invoke_handler(const shell::AppHandle& app, shell::Invocation& inv) const {
    const CommandSpec* spec = find_command(inv.command);
    if (!spec) return false;
    if (spec->name == "greet") {
        answer_greet(*spec, inv);
        return true;
    }
    app.spawn_command(
        [registry = registry_, app, spec, inv = std::move(inv)](const rt::CancellationToken& token) mutable {
            Call call(app, *spec, std::move(inv), token);
            run(registry, call);
        });
    return true;
}

void Dispatcher::run(const std::shared_ptr<const Registry>& registry_, Call& call) {
    const auto& name = call.spec().name;
    shell::Reply reply;
    try {
        const Registry::Entry* entry = registry_ ? registry_->find(name) : nullptr;
        // A bound body checks its states before it decodes, so a missing state is reported ahead
        // of bad arguments. A name without a body still decodes first, so bad arguments are
        // reported ahead of "not implemented yet".
        if (entry && entry->binds_states) {
            reply = entry->body(call).reply();
        } else if (auto decoded = call.decode(); !decoded) {
            reply = Outcome::rejection(decoded.error()).reply();
        } else if (!entry) {
            reply = Outcome(AppError::unavailable("not implemented yet: " + std::string(name))).reply();
        } else {
            reply = entry->body(call).reply();
        }
    } catch (const std::exception& e) {
        log::error(kTarget, "command body threw", {{"command", name}, {"error", e.what()}});
        reply = Outcome(AppError::unknown(e.what())).reply();
    }
    call.settle(std::move(reply));
}

shell::InvokeHandler Dispatcher::handler() const {
    // The copy shares the registry, so the handler does not depend on this Dispatcher staying
    // alive.
    return
        [self = *this](const shell::AppHandle& app, shell::Invocation& inv) { return self.invoke_handler(app, inv); };
}

} // namespace veldana::commands
