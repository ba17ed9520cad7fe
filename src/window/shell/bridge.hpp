#pragma once

#include "error/result.hpp"
#include "http/guarded_server.hpp"
#include "shell/app_handle.hpp"
#include "shell/invocation.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The browser bridge: the embedded assets and the invoke channel on 127.0.0.1.
//
//   GET  /{asset path}      the embedded front end, to anyone (no token)
//   POST /ipc/{command}     body: the JSON arguments (or, with Content-Type
//                           application/octet-stream, a raw byte payload);
//                           200 + the JSON result, or 400 + the rejection
//                           (a JSON string, or the {kind, message} object)
//   GET  /events            Server-Sent Events: "event: {name}" and
//                           "data: {JSON payload}" for every window event;
//                           channel messages as the event "plugin:channel"
//                           with {"id", "index", "message"} or {"id", "index", "end"}
//   POST /picker/list       body {"path", "extensions"}: what the page's own file
//                           picker shows of that folder (folder_listing), which
//                           stands in for the desktop's file dialog here; 200 +
//                           the listing, or 400 + {kind, message}
//
// /ipc, /picker and /events need the token: "Authorization: Bearer {token}", or for
// /events a "token" query parameter. A request whose Origin header is present
// and not the bridge's own is refused with 403; a missing or wrong token with 401.
// No page of the bridge may be framed by another site.
// Calls over the bridge count as the local pages of the "main" window.
namespace veldana::shell {

// The shortest token the bridge takes (a random one has 64 characters).
inline constexpr std::size_t kMinTokenLength = 32;

// Managed once the bridge listens: its origin, for peers that must let the page in.
struct BridgeOrigin {
    std::string origin; // "http://127.0.0.1:{port}"
};

// Managed once the bridge listens, when it prints its address: prints it again,
// for a start whose first lines have scrolled away among the log lines.
struct BridgeAddress {
    std::string url;
    void announce() const;
};

// The page's address in a framed block of its own on standard output (never in
// the log: it carries the token), its line "Veldana UI: {url}".
void print_address(const std::string& url);

struct BridgeOptions {
    std::uint16_t port = 0; // 0: a free one
    std::string token;      // empty: a random one; else at least kMinTokenLength characters
    bool print_url = true;  // print_address on standard output
    // Connection cap, deadlines and body limit (which never exceeds what the commands need).
    http::ServerLimits limits{};

    // VELDANA_BRIDGE_PORT and VELDANA_BRIDGE_TOKEN.
    static Result<BridgeOptions> from_env();
};

using InvokeFn = std::function<void(Invocation)>;

class Bridge {
public:
    static Result<std::unique_ptr<Bridge>> start(AppHandle app, InvokeFn invoke, BridgeOptions options);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    std::uint16_t port() const;
    const std::string& token() const;
    std::string origin() const; // "http://127.0.0.1:{port}"
    std::string url() const;    // origin + "/#token=" + token
    void stop();

    struct Impl;

private:
    explicit Bridge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Equal texts, compared in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

} // namespace veldana::shell
