/*
 * Passes links, files and folders to xdg-open as a separate process. "open_url" and "open_path"
 * refuse a chosen program and ask the access scope before launching; "reveal_item_in_dir" checks
 * that the item exists and opens the folder to show. A resolved call means that the process was
 * started, not that the desktop managed to open the target, since nobody looks at its exit status.
 */
#include "shell/plugins/opener.hpp"

#include "logging/log.hpp"
#include "shell/access.hpp"
#include "shell/plugins/plugin_support.hpp"

#include <cerrno>
#include <filesystem>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veldana::shell::plugins::opener {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::plugins::opener";

void settle(PluginCall& call, const Status& st) {
    if (st) {
        call.invocation.responder.resolve(nullptr);
    } else {
        call.invocation.responder.reject(st.error().display());
    }
}

// The chosen program of `with` is not offered: the system's handler only.
bool refuse_with(PluginCall& call, ArgReader& args) {
    // A true result means the call is already settled, either by ArgReader for a value that is not
    // text or by the refusal below. A missing or null "with" reads as "" and lets the call go on.
    auto with = args.optional_text("with");
    if (!with) return true;
    if (!with->empty()) {
        call.invocation.responder.reject("opening with a chosen program is not supported");
        return true;
    }
    return false;
}

} // namespace

Status launch_detached(const std::string& program, const std::vector<std::string>& args) {
    // The pointers borrow from `program` and `args`, which live until the spawn has returned. The
    // list starts with the program's own name and has to end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The handler may outlive the call; a detached wait reaps it.
    pid_t pid = 0;
    // The error number is the return value, not errno. A name without a slash is looked up in
    // PATH.
    const int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (err != 0) return AppError::io_errno(err, "cannot start " + program);
    // `pid` is captured by value because the thread runs on after this function has returned.
    std::thread([pid] {
        int status = 0;
        // Only a wait interrupted by a signal is repeated; any other failure ends the thread.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return ok_status();
}

Plugin opener_plugin() {
    Plugin p;
    p.name = "opener";
    p.commands["open_url"] = [](PluginCall call) {
        ArgReader args(call);
        auto url = args.text("url");
        if (!url || refuse_with(call, args)) return;
        if (!scope_allows(call.app.context().access, "opener", call.grants, "url", *url, false)) {
            call.invocation.responder.reject("Not allowed to open url " + *url);
            return;
        }
        log::info(kTarget, "opening a link with the desktop's handler");
        settle(call, launch_detached("xdg-open", {*url}));
    };
    p.commands["open_path"] = [](PluginCall call) {
        ArgReader args(call);
        auto path = args.text("path");
        if (!path || refuse_with(call, args)) return;
        if (!scope_allows(call.app.context().access, "opener", call.grants, "path", *path, false)) {
            call.invocation.responder.reject("Not allowed to open path " + *path);
            return;
        }
        settle(call, launch_detached("xdg-open", {*path}));
    };
    p.commands["reveal_item_in_dir"] = [](PluginCall call) {
        ArgReader args(call);
        auto path = args.text("path");
        if (!path) return;
        std::error_code ec;
        std::filesystem::path item(*path);
        if (!item.is_absolute() || !std::filesystem::exists(item, ec)) {
            call.invocation.responder.reject("path does not exist: " + *path);
            return;
        }
        // A folder is opened itself, a file through its parent: "/a/b.txt" opens "/a".
        const auto folder = std::filesystem::is_directory(item, ec) ? item : item.parent_path();
        settle(call, launch_detached("xdg-open", {folder.string()}));
    };
    return p;
}

} // namespace veldana::shell::plugins::opener
