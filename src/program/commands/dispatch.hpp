#pragma once

#include "commands/args.hpp"
#include "commands/command_table.hpp"
#include "error/result.hpp"
#include "rt/cancellation.hpp"
#include "shell/app_handle.hpp"
#include "shell/invocation.hpp"
#include "shell/router.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

// The command dispatcher: the table's names, `greet` on the spot (commands/greet), every other
// command as a detached task on the shell's command runtime. Command groups
// register their bodies from src/commands/<group>.cpp:
//
//   Status register_events(Registry& r) {
//       return r.bind<DatabaseConnection, AuthService>("get_event",
//           [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
//               VELDANA_TRY(auth::require_auth(auth)); ...
//               return event_to_json(...);
//           });
//   }
//
// A `bind` body gets its managed states first (in the table's order), then the
// decoded arguments; guards run inside the body, after decoding.
namespace veldana::commands {

// What a body answers: a JSON value, an AppError ({kind, message}), or a plain
// text rejection for a fault of the invocation itself.
class Outcome {
public:
    Outcome(shell::Json value) : reply_{true, std::move(value)} {}
    Outcome(const AppError& error) : reply_{false, error.to_value()} {}
    Outcome(const Status& status)
        : reply_{status.ok(), status.ok() ? shell::Json(nullptr) : status.error().to_value()} {}
    template <typename T, typename = std::enable_if_t<std::is_constructible_v<shell::Json, T>>>
    Outcome(const Result<T>& r) : reply_{r.ok(), r.ok() ? shell::Json(r.value()) : r.error().to_value()} {}

    static Outcome rejection(std::string text) { return Outcome(shell::Reply{false, shell::Json(std::move(text))}); }

    const shell::Reply& reply() const& { return reply_; }
    shell::Reply reply() && { return std::move(reply_); }

private:
    explicit Outcome(shell::Reply r) : reply_(std::move(r)) {}
    shell::Reply reply_;
};

// One command call inside its task. Owns the invocation, so the decoded
// arguments (which point into its payload) stay valid; not movable for that reason.
class Call {
public:
    Call(shell::AppHandle app, const CommandSpec& spec, shell::Invocation invocation, rt::CancellationToken token = {})
        : app_(std::move(app)), spec_(spec), invocation_(std::move(invocation)), token_(std::move(token)) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    const shell::AppHandle& app() const { return app_; }
    const CommandSpec& spec() const { return spec_; }
    const shell::Caller& caller() const { return invocation_.caller; }
    const Args& args() const { return args_; }
    // Cancelled when the shell's command runtime stops; long bodies pass it on.
    const rt::CancellationToken& token() const { return token_; }

    // Decodes the arguments; the invalid-args text on the first failure.
    Expected<void, std::string> decode();

    void settle(shell::Reply reply);

    // The text of a state that is not managed: a fault of the start-up.
    std::string missing_state_text(std::size_t position) const;

private:
    shell::AppHandle app_;
    const CommandSpec& spec_;
    shell::Invocation invocation_;
    rt::CancellationToken token_;
    Args args_;
    bool decoded_ = false;
};

using Body = std::function<Outcome(Call& call)>;

// The bodies of the table's commands. Filled once before the shell starts, then
// only read.
class Registry {
public:
    // A body that takes its states itself; its arguments are decoded before it runs.
    Status add(std::string_view name, Body body);

    // A body that takes managed states of these types (one per state key of the
    // table's entry, in order), then the call.
    template <typename... States, typename F>
    Status bind(std::string_view name, F fn) {
        Body body = [fn = std::move(fn)](Call& call) -> Outcome {
            std::tuple<std::shared_ptr<States>...> states{call.app().template state<States>()...};
            std::optional<std::size_t> missing;
            std::size_t pos = 0;
            std::apply(
                [&](const auto&... s) {
                    ((missing = (!missing && !s) ? std::optional<std::size_t>(pos) : missing, ++pos), ...);
                },
                states);
            if (missing) return Outcome::rejection(call.missing_state_text(*missing));
            if (auto decoded = call.decode(); !decoded) return Outcome::rejection(decoded.error());
            return std::apply([&](const auto&... s) { return fn(*s..., call); }, states);
        };
        return put(name, std::move(body), true, sizeof...(States));
    }

    struct Entry {
        Body body;
        bool binds_states = false;
    };
    const Entry* find(std::string_view name) const;

private:
    Status put(std::string_view name, Body body, bool binds, std::size_t state_count);
    std::map<std::string, Entry, std::less<>> entries_;
};

class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<const Registry> registry) : registry_(std::move(registry)) {}

    // True when the name is one of the table's; the call is then answered.
    // Runs on the delivering thread: matches the name and spawns, nothing more.
    bool invoke_handler(const shell::AppHandle& app, shell::Invocation& invocation) const;

    // The handler for shell::Builder::invoke_handler.
    shell::InvokeHandler handler() const;

private:
    static void run(const std::shared_ptr<const Registry>& registry, Call& call);
    std::shared_ptr<const Registry> registry_;
};

} // namespace veldana::commands
