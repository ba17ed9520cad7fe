#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>

// Runs veldana-python-server from the build folder on a free 127.0.0.1 port,
// in a scratch working folder, with its standard output in a file.
namespace veldana::test {

class SidecarProcess {
public:
    // `env` is added to this process's environment; `work_dir` empty makes a new scratch folder.
    explicit SidecarProcess(std::map<std::string, std::string> env = {}, std::filesystem::path work_dir = {});
    ~SidecarProcess();
    SidecarProcess(const SidecarProcess&) = delete;
    SidecarProcess& operator=(const SidecarProcess&) = delete;

    // Waits until GET /health answers 200; false after `seconds`.
    bool wait_healthy(double seconds = 30);
    // Waits until standard output holds `text`, without sending a request.
    bool wait_output(const std::string& text, double seconds = 30);
    // Waits for the process to end by itself; its exit code, or -1 after `seconds`.
    int wait_exit(double seconds);
    void kill_hard();
    void stop();

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& work_dir() const { return work_dir_; }
    std::string output() const;

private:
    std::filesystem::path work_dir_;
    bool own_dir_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
};

std::filesystem::path sidecar_executable();

} // namespace veldana::test
