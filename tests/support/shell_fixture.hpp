/*
 * Builds a shell application around a command registry, with no bridge and no exit on signals, and
 * sends it one invocation at a time, turning the responder's callback into a plain return value. A
 * build that fails, or an answer that does not come in time, is thrown as an exception, which ends
 * the calling test.
 */
#pragma once

#include "commands/dispatch.hpp"
#include "shell/builder.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace veldana::shell::testing {

inline std::unique_ptr<App> make_app(std::shared_ptr<const commands::Registry> registry = nullptr,
                                     std::vector<Plugin> plugins = {}) {
    if (!registry) registry = std::make_shared<commands::Registry>();
    Builder b(build_app_context(embedded_asset_store()));
    b.without_bridge().exit_on_signals(false).invoke_handler(commands::Dispatcher(registry).handler());
    for (auto& p : plugins) b.plugin(std::move(p));
    auto app = b.build();
    if (!app) throw std::runtime_error(app.error().display());
    return std::move(app).value();
}

// Invokes through the router as a page of `window` would, and waits for the answer.
inline Reply call(const App& app, std::string command, Payload payload, std::string window = "main") {
    // The responder's callback holds its own share of the promise, so an answer that arrives after
    // the wait has thrown still has a live promise to set.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation inv{std::move(command), std::move(payload), Caller{Origin{true, {}}, window, window, std::nullopt},
                   Responder([promise](Reply r) { promise->set_value(std::move(r)); })};
    app.invoke(std::move(inv));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        throw std::runtime_error("no answer within 60 s");
    }
    return future.get();
}

inline Reply call(const App& app, std::string command, const char* json, std::string window = "main") {
    return call(app, std::move(command), Payload(Json::parse(json)), std::move(window));
}

} // namespace veldana::shell::testing
