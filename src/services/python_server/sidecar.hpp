#pragma once

#include "diagnose/redact.hpp"
#include "error/expected.hpp"
#include "python_server/log_pump.hpp"
#include "rt/child.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Finding, starting and stopping the sidecar process.
namespace veldana::python_server::sidecar {

inline constexpr const char* kExecutableName = "veldana-python-server";
inline constexpr std::string_view kResolveError =
    "could not resolve python server: no bundled exe and no source tree found";
// The variable through which the child learns the launch's secret.
inline constexpr const char* kSecretVariable = "VELDANA_SIDECAR_SECRET";

// The sidecar executable and the folder it runs in.
struct SidecarTarget {
    std::filesystem::path exe;
    std::filesystem::path dir;
};

struct CudaPaths {
    std::filesystem::path root;
    std::filesystem::path bin;
    std::filesystem::path libnvvp;
    // CudaPaths { root: "…", bin: "…", libnvvp: "…" }
    std::string debug() const;
};

// Folders that hold toolkit versions ("v12.4" and the like), searched in order.
std::vector<std::filesystem::path> default_cuda_roots();

// What a launch needs besides the port: where to look, what to pass on.
struct LaunchSettings {
    // The folder of the executable; the sidecar is looked for beside it.
    std::optional<std::filesystem::path> resource_dir;
    std::vector<std::filesystem::path> cuda_roots = default_cuda_roots();
    // The page origins the sidecar must allow (the bridge's), asked at each launch.
    std::function<std::vector<std::string>()> page_origins;
    // The sidecar's data folder (VELDANA_SIDECAR_DATA) unless the environment names one.
    std::optional<std::filesystem::path> data_dir;
    // Set on top of the passed-on variables (tests: the fault switches).
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Secrets masked in the sidecar's output.
    std::shared_ptr<const diagnose::Redactor> redactor;
};

// The variable that names the child's end of the port pipe, and its number there.
inline constexpr const char* kPortFdVariable = "VELDANA_SIDECAR_PORT_FD";
inline constexpr int kPortFd = 3;

// The program's end of the pipe through which the child tells the port it
// holds; closed with the last owner.
class PortPipe {
public:
    PortPipe() = default;
    explicit PortPipe(int fd) : fd_(fd) {}
    PortPipe(PortPipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PortPipe& operator=(PortPipe&& other) noexcept;
    PortPipe(const PortPipe&) = delete;
    PortPipe& operator=(const PortPipe&) = delete;
    ~PortPipe();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A started sidecar; its two output pumps run on their own.
struct SpawnedSidecar {
    rt::Child child;
    std::uint32_t pid = 0;
    // Only this child holds the other end: a port read here is the one it bound.
    PortPipe port_pipe;
    // The last line it wrote to standard error: what a sidecar that refuses to start says.
    std::shared_ptr<log_pump::LastLine> last_stderr_line = std::make_shared<log_pump::LastLine>();
};

// Beside the executable (or in "sidecar/" there), among the files no other
// user could have written (a file passed over is named in a warning).
Expected<SidecarTarget, std::string> resolve_sidecar(const LaunchSettings& settings);

// The version folder with the greatest name (byte-wise) that holds "bin".
std::optional<CudaPaths> detect_cuda(const std::vector<std::filesystem::path>& roots);

// The child's whole environment: the variables it needs from this process (no
// credentials), then PORT, the launch secret, the origins, the data folder,
// the CUDA folders and the extra variables.
std::vector<std::pair<std::string, std::string>> child_environment(const LaunchSettings& settings, std::uint16_t port,
                                                                   const std::string& secret,
                                                                   const std::optional<CudaPaths>& cuda);

// Whether a variable of this process is passed on to the sidecar.
bool passed_on(std::string_view name);

// Starts the sidecar with `port` as the one it tries first (0: any) and the
// write end of its port pipe as descriptor kPortFd.
Expected<SpawnedSidecar, std::string> spawn_sidecar(const LaunchSettings& settings, std::uint16_t port,
                                                    const std::string& secret);

// Kills the child's process group and reaps it; a child already reaped is left alone.
void kill_child_tree(SpawnedSidecar& sidecar);

} // namespace veldana::python_server::sidecar
