/*
 * Ends the program on request, with or without a restart. Set-up stores a RestartRequest in the
 * application state; "restart" only marks it and exits, and restart_process later replaces the
 * running process with a fresh start of the program.
 */
#include "shell/plugins/process.hpp"

#include "logging/log.hpp"
#include "shell/plugins/plugin_support.hpp"
#include "shell/plugins/single_instance.hpp"

#include <unistd.h>

namespace veldana::shell::plugins::process {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::plugins::process";

} // namespace

Plugin process_plugin() {
    Plugin p;
    p.name = "process";
    p.setup = [](const AppHandle& app) -> Status {
        auto request = std::make_shared<RestartRequest>();
        std::error_code ec;
        // On failure the path stays empty, and restart_process then uses the /proc link itself.
        request->program = std::filesystem::read_symlink("/proc/self/exe", ec);
        app.manage<RestartRequest>(request);
        return ok_status();
    };
    p.commands["exit"] = [](PluginCall call) {
        ArgReader args(call);
        auto code = args.i64("code", 0, true);
        if (!code) return;
        // Settled before exit() is called, while the application still runs.
        call.invocation.responder.resolve(nullptr);
        call.app.exit(static_cast<int>(*code));
    };
    p.commands["restart"] = [](PluginCall call) {
        if (auto r = call.app.state<RestartRequest>()) r->requested = true;
        call.invocation.responder.resolve(nullptr);
        call.app.exit(0);
    };
    return p;
}

void restart_process(const std::filesystem::path& program) {
    auto args = single_instance::own_arguments();
    std::vector<char*> argv;
    // The pointers lead into `args`, which must stay alive and unchanged until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    log::info(kTarget, "restarting");
    // A successful execv never returns and flushes no buffers, so pending log lines would be lost.
    log::flush();
    const std::string path = program.empty() ? std::string("/proc/self/exe") : program.string();
    ::execv(path.c_str(), argv.data());
    log::error(kTarget, "restart failed", {{"error", std::string(std::strerror(errno))}});
}

} // namespace veldana::shell::plugins::process
