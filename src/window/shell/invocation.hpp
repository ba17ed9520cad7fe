#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace veldana::shell {

// Every value that crosses the invoke channel; member order is kept as built.
using Json = nlohmann::ordered_json;

// The JSON text of a value for a transport. Texts that are not UTF-8 (file names
// can be anything) get replacement characters instead of failing.
inline std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Where a call comes from: pages served from the embedded assets are local.
struct Origin {
    bool local = true;
    std::string url; // remote origins only
};

// The page that made a call, as the access check sees it.
struct Caller {
    Origin origin;
    std::string window;  // window label, "main" or "splash"
    std::string webview; // web-view label; equal to the window's in this shell
    // The document that made the call, where the page counts its loads (native
    // web views): what is sent back reaches that document only.
    std::optional<std::uint64_t> load;
};

// The arguments of one call: a JSON object as a rule, or a raw byte payload.
using Payload = std::variant<Json, std::vector<std::uint8_t>>;

// How a call ends: resolved with a JSON value, or rejected with one (a plain
// string for faults of the invocation itself, {kind, message} for AppError).
struct Reply {
    bool ok = false;
    Json value;
};

// Settles one page promise, once. Copies share the promise; the first settle
// wins. A responder dropped by everyone without settling rejects the call, so a
// lost task never leaves the page waiting forever.
class Responder {
public:
    using Sink = std::function<void(Reply)>;

    Responder() = default;
    explicit Responder(Sink sink);

    void resolve(Json value) const;
    void reject(Json value) const;
    void settle(Reply reply) const;
    bool settled() const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One invocation as the shell hands it on: name, payload, caller and responder.
struct Invocation {
    std::string command;
    Payload payload;
    Caller caller;
    Responder responder;
};

} // namespace veldana::shell
