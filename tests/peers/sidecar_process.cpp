#include "peers/sidecar_process.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/scratch.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>

extern char** environ;

namespace veldana::test {
namespace fs = std::filesystem;

fs::path sidecar_executable() { return binary_dir() / "veldana-python-server"; }

SidecarProcess::SidecarProcess(std::map<std::string, std::string> env, fs::path work_dir)
    : work_dir_(std::move(work_dir)) {
    if (work_dir_.empty()) {
        work_dir_ = scratch_path("veldana-sidecar-test-");
        own_dir_ = true;
    }
    fs::create_directories(work_dir_);
    if (auto it = env.find("PORT"); it != env.end()) {
        port_ = std::stoi(it->second);
    } else {
        port_ = free_port();
        env["PORT"] = std::to_string(port_);
    }

    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!env.count(name)) entries.push_back(entry);
    }
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string exe = sidecar_executable().string();
    const std::string out = (work_dir_ / "stdout.log").string();
    const std::string dir = work_dir_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
        // The sidecar goes with the test, even when the test dies without cleaning up.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(fd, 1);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        ::execve(exe.c_str(), argv, envp.data());
        ::_exit(127);
    }
}

SidecarProcess::~SidecarProcess() {
    stop();
    if (own_dir_) {
        std::error_code ec;
        fs::remove_all(work_dir_, ec);
    }
}

bool SidecarProcess::wait_healthy(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto res = client.Get("/health"); res && res->status == 200) return true;
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool SidecarProcess::wait_output(const std::string& text, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int SidecarProcess::wait_exit(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void SidecarProcess::kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void SidecarProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait_exit(5) < 0) kill_hard();
}

std::string SidecarProcess::output() const { return read_file(work_dir_ / "stdout.log"); }

} // namespace veldana::test
