/*
 * Turns launch settings into a running child process: it picks the executable, builds the child's
 * environment from an empty one, opens the pipe on which the child reports its port, and hands the
 * two output streams to pump threads. spawn_sidecar ties these steps together and reports a failed
 * lookup, pipe or spawn as an error text, while a missing CUDA toolkit is merely logged. The
 * caller owns the returned child and ends it with kill_child_tree; the pumps share what they need
 * and may outlive it.
 */
#include "python_server/sidecar.hpp"

#include "logging/log.hpp"
#include "platform/ownership.hpp"
#include "platform/utf8.hpp"
#include "python_server/log_pump.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// POSIX leaves this declaration to the program. It must stay outside the namespace, or it would
// name a different variable.
extern char** environ;

namespace veldana::python_server::sidecar {

namespace {

constexpr std::string_view kSidecarTarget = "veldana_lib::python_server::sidecar";
constexpr std::string_view kSupervisorTarget = "veldana_lib::python_server::supervisor";

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

std::string quoted(const std::filesystem::path& p) { return debug_quote(platform::utf8::lossy(p.string())); }

std::string lossy_text(const std::filesystem::path& p) { return platform::utf8::lossy(p.string()); }

} // namespace

// The old descriptor is closed before the new one is taken, and the source is left at -1, so each
// descriptor has one owner to close it. Without the self-check, a move onto itself would close the
// descriptor it keeps.
PortPipe& PortPipe::operator=(PortPipe&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PortPipe::~PortPipe() {
    if (fd_ >= 0) ::close(fd_);
}

std::string CudaPaths::debug() const {
    return "CudaPaths { root: " + quoted(root) + ", bin: " + quoted(bin) + ", libnvvp: " + quoted(libnvvp) + " }";
}

std::vector<std::filesystem::path> default_cuda_roots() { return {"/usr/local/nvidia/cuda", "/opt/nvidia/cuda"}; }

// The first candidate that exists and passes the ownership checks wins; one that fails them is
// passed over and the next is tried. Without a resource folder nothing is searched and the result
// is the error.
Expected<SidecarTarget, std::string> resolve_sidecar(const LaunchSettings& settings) {
    // Only the install's own: the program runs what it finds as this user, so
    // nothing from the working folder, and nothing another user could have written.
    if (settings.resource_dir) {
        const auto& dir = *settings.resource_dir;
        for (const auto& candidate :
             {dir / kExecutableName, dir / "sidecar" / kExecutableName, dir / "facialrecognition"}) {
            if (!path_exists(candidate)) continue;
            auto trusted = platform::ownership::trusted_file(candidate);
            // A subfolder is as safe as the folder that could swap it.
            if (trusted && candidate.parent_path() != dir) trusted = platform::ownership::trusted_folder(dir);
            if (!trusted) {
                log::warn(kSidecarTarget, "passing over a sidecar another user could write",
                          {{"exe", quoted(candidate)}, {"reason", trusted.error()}});
                continue;
            }
            log::info(kSidecarTarget, "resolved bundled python sidecar", {{"exe", quoted(candidate)}});
            // The child runs in the executable's own folder: with /opt/app as the resource folder,
            // a match in "sidecar/" runs in /opt/app/sidecar.
            return SidecarTarget{candidate, candidate.parent_path()};
        }
    }
    return std::string(kResolveError);
}

std::optional<CudaPaths> detect_cuda(const std::vector<std::filesystem::path>& roots) {
    std::optional<std::pair<std::string, std::filesystem::path>> best;
    for (const auto& root : roots) {
        std::error_code ec;
        std::filesystem::directory_iterator it(root, ec), end;
        // A root that is missing or unreadable is skipped, so the default roots need not exist.
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string name = platform::utf8::lossy(it->path().filename().string());
            if (name.empty() || name.front() != 'v') continue;
            if (!path_exists(it->path() / "bin")) continue;
            // Folders of all roots compete by name, and on equal names the earlier root stays. The
            // comparison is of text, not numbers: "v12.4" beats "v11.8", and "v9.0" beats both.
            if (!best || name > best->first) best.emplace(name, it->path());
        }
    }
    if (!best) return std::nullopt;
    return CudaPaths{best->second, best->second / "bin", best->second / "libnvvp"};
}

bool passed_on(std::string_view name) {
    // What a process needs to run and to find its libraries and fonts, the
    // sidecar's own settings, and the sanitizers' options in test builds.
    // Credentials (object store, database, analytics, bridge token) stay here.
    static constexpr std::string_view kNames[] = {"PATH",     "HOME", "USER",   "LOGNAME",         "LANG",
                                                  "LANGUAGE", "TZ",   "TMPDIR", "LD_LIBRARY_PATH", "OMP_NUM_THREADS"};
    static constexpr std::string_view kPrefixes[] = {"LC_",   "VELDANA_SIDECAR_", "VELDANA_FACE_", "OPENCV_",
                                                     "ASAN_", "UBSAN_",           "LSAN_"};
    // Both names begin with "VELDANA_SIDECAR_", so they must be refused before the prefixes are
    // tried. Each launch sets its own values for them.
    if (name == kSecretVariable || name == kPortFdVariable) return false;
    for (auto n : kNames)
        if (name == n) return true;
    for (auto p : kPrefixes)
        if (name.starts_with(p)) return true;
    return false;
}

// Order matters, as a later value replaces an earlier one of the same name: inherited variables
// come first, the launch's own next, and extra_env last, so it wins over both.
std::vector<std::pair<std::string, std::string>> child_environment(const LaunchSettings& settings, std::uint16_t port,
                                                                   const std::string& secret,
                                                                   const std::optional<CudaPaths>& cuda) {
    std::vector<std::pair<std::string, std::string>> env;
    auto set = [&env](std::string name, std::string value) {
        auto it = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
        if (it != env.end())
            it->second = std::move(value);
        else
            env.emplace_back(std::move(name), std::move(value));
    };
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        // The split is at the first '=', so "LC_ALL=a=b" gives the value "a=b"; an entry without
        // one is dropped.
        if (eq == std::string_view::npos) continue;
        if (passed_on(kv.substr(0, eq))) set(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    set("PORT", std::to_string(port));
    set("PYTHONUNBUFFERED", "1");
    set("PYTHONIOENCODING", "utf-8");
    set(kSecretVariable, secret);
    set("VELDANA_SIDECAR_PARENT_PID", std::to_string(::getpid()));
    // Origins from this process's environment come first, then the callback's, with empty ones
    // skipped: "a" with {"b", "", "c"} gives "a,b,c". If none remain, the variable is left as it
    // was.
    if (settings.page_origins) {
        std::string origins;
        if (const char* extra = std::getenv("VELDANA_SIDECAR_ORIGINS"); extra && *extra) origins = extra;
        for (const auto& o : settings.page_origins()) {
            if (o.empty()) continue;
            if (!origins.empty()) origins += ",";
            origins += o;
        }
        if (!origins.empty()) set("VELDANA_SIDECAR_ORIGINS", origins);
    }
    // A variable that is set but empty also counts as named. Its value has already been passed on
    // through the prefix list.
    if (settings.data_dir && !std::getenv("VELDANA_SIDECAR_DATA"))
        set("VELDANA_SIDECAR_DATA", settings.data_dir->string());
    if (cuda) {
        // The CUDA folders go ahead of this process's PATH. A PATH that is not valid UTF-8 is left
        // out, and the child's then holds these two alone.
        std::string path = lossy_text(cuda->bin) + ":" + lossy_text(cuda->libnvvp);
        if (auto own = std::getenv("PATH"); own && platform::utf8::is_valid(own)) path += std::string(":") + own;
        set("PATH", path);
        set("CUDA_PATH", lossy_text(cuda->root));
    }
    for (const auto& [name, value] : settings.extra_env) set(name, value);
    return env;
}

Expected<SpawnedSidecar, std::string> spawn_sidecar(const LaunchSettings& settings, std::uint16_t port,
                                                    const std::string& secret) {
    auto resolved = resolve_sidecar(settings);
    if (!resolved) return resolved.error();
    const auto& target = *resolved;

    std::optional<rt::Command> command;
    command.emplace(target.exe.string());
    command->working_dir(target.dir);
    const auto cuda = detect_cuda(settings.cuda_roots);
    if (cuda) {
        log::info(kSupervisorTarget, "injected cuda paths into python child env", {{"cuda", cuda->debug()}});
    } else {
        log::info(kSupervisorTarget, "no cuda toolkit detected; python server will fall back to CPU");
    }
    // Without this the child would also inherit the variables that passed_on holds back.
    command->clear_env = true;
    for (auto& [name, value] : child_environment(settings, port, secret, cuda)) command->set_env(name, value);
    command->stdin_mode = rt::Stdio::Null;
    command->stdout_mode = rt::Stdio::Pipe;
    command->stderr_mode = rt::Stdio::Pipe;
    command->own_process_group = true;
    // Close-on-exec here, so that no other child this process starts holds it.
    int port_pipe[2] = {-1, -1};
    if (::pipe2(port_pipe, O_CLOEXEC) != 0) return "failed to spawn python: port pipe: " + std::string(strerror(errno));
    PortPipe read_end(port_pipe[0]);
    // This copy closes on return. If it stayed open, a reader of the pipe would never see
    // end-of-file after the child died.
    const PortPipe write_end(port_pipe[1]);
    // Set after the whole child environment, so extra_env cannot replace it.
    command->set_env(kPortFdVariable, std::to_string(kPortFd));
    command->pass_fds.emplace_back(write_end.fd(), kPortFd);

    auto child = rt::Child::spawn(*command);
    if (!child) return "failed to spawn python: " + child.error().text();
    SpawnedSidecar out{std::move(child).value(), 0, std::move(read_end)};
    out.pid = static_cast<std::uint32_t>(out.child.id());
    // The pumps share ownership of the readers, so the returned sidecar can be moved or destroyed
    // while they still read.
    std::shared_ptr<rt::LineReader> out_reader = out.child.take_stdout();
    std::shared_ptr<rt::LineReader> err_reader = out.child.take_stderr();
    auto redactor = settings.redactor;
    // Detached: each ends with its stream, and releasing the child must not wait for them.
    std::thread([out_reader, redactor] { log_pump::pump_lines(*out_reader, log::Level::Info, redactor); }).detach();
    // The last line is shared as well, so the pump can still store into it once the sidecar object
    // is gone.
    std::thread([err_reader, redactor, last = out.last_stderr_line] {
        log_pump::pump_lines(*err_reader, log::Level::Warn, redactor, last);
    }).detach();
    return out;
}

void kill_child_tree(SpawnedSidecar& sidecar) {
    // Asked before any kill, because the system may give a reaped child's id to another process.
    auto reaped = sidecar.child.try_wait();
    if (reaped && *reaped) {
        // Already ended: its id may be someone else's by now.
    } else {
        if (auto st = sidecar.child.kill(); !st)
            log::warn(kSupervisorTarget, "child.kill() failed", {{"error", st.error().display()}});
        // A killed child stays a zombie until it is waited for. Failures here are logged and not
        // returned.
        if (auto waited = sidecar.child.wait({}); !waited)
            log::warn(kSupervisorTarget, "child.kill() failed", {{"error", waited.error().display()}});
    }
    (void)sidecar.child.wait({});
}

} // namespace veldana::python_server::sidecar
