/*
 * Runs an executable as a child process in a controlled environment and collects its exit code,
 * output and log lines. A scratch object makes the folders first and removes them when destroyed,
 * so it must outlive the runs that use it. A run forks, sends the child's output to files in the
 * scratch root, then polls until the child ends or its time is up, sending SIGTERM if a requested
 * condition is met. Those files have fixed names, so runs sharing a scratch must not overlap.
 */
#include "process_fixture.hpp"
#include "support/build_paths.hpp"
#include "support/child_env.hpp"
#include "support/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

Scratch::Scratch(const std::string& name) {
    root_ = veldana::test::binary_dir() / "scratch" / (name + "-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same name and pid may have left.
    fs::remove_all(root_);
    fs::create_directories(home());
    fs::create_directories(tmp());
    // mkdtemp writes the folder's final name over the X's, so it needs a mutable string.
    std::string runtime = "/tmp/vrt-XXXXXX";
    if (::mkdtemp(runtime.data()) == nullptr) throw std::runtime_error("mkdtemp failed for the runtime folder");
    runtime_ = runtime; // mode 0700, as a session's runtime folder
}

Scratch::~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(runtime_, ec);
}

void Scratch::write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string Scratch::read(const fs::path& p) { return veldana::test::read_file(p); }

fs::path veldana_executable() { return veldana::test::binary_dir() / "veldana"; }

std::vector<std::string> log_lines(const Scratch& scratch) {
    std::vector<std::string> lines;
    // While the log folder does not exist, the error code makes this an empty range, so polling
    // may begin before the child has logged.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(scratch.log_dir(), ec)) {
        std::istringstream in(Scratch::read(e.path()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

RunResult run_veldana(const Scratch& scratch, RunOptions o) {
    std::map<std::string, std::string> env{{"HOME", scratch.home().string()},
                                           {"TMPDIR", scratch.tmp().string()},
                                           {"XDG_RUNTIME_DIR", scratch.runtime().string()},
                                           {"PATH", "/usr/bin:/bin"},
                                           {veldana::test::kDriverCountersVar, veldana::test::kDriverCountersInMemory}};
    // Removal comes before addition: a name in both `unset` and `env` ends up with the value from
    // `env`.
    for (const auto& u : o.unset) env.erase(u);
    for (const auto& [k, v] : o.env) env[k] = v;
    fs::path exe = o.executable.empty() ? veldana_executable() : o.executable;
    fs::path cwd = o.cwd.empty() ? scratch.root() : o.cwd;
    fs::path out_path = scratch.root() / "stdout.txt", err_path = scratch.root() / "stderr.txt";

    std::vector<std::string> argv_s{o.argv0.value_or(exe.string())};
    for (auto& a : o.args) argv_s.push_back(a);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    // These pointers refer into the strings above, so they are taken only once both vectors have
    // stopped growing. Building them before the fork also spares the child from allocating memory.
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The folder changes before the exec, so a relative `executable` is resolved from `cwd`. A
        // failed chdir shows up as exit code 126, a failed exec as 127.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }

    RunResult r;
    int status = 0;
    bool terminated = false;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        auto elapsed = std::chrono::steady_clock::now() - start;
        // The blocking wait after SIGKILL reaps the child and fills `status`, so a timeout reports
        // 128 + 9 = 137.
        if (elapsed > o.timeout) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        // `terminated` is shared with the log condition below, so SIGTERM goes out once at most. A
        // child that ignores it still runs into the timeout.
        if (o.terminate_when && !terminated && o.terminate_when()) {
            ::kill(pid, SIGTERM);
            terminated = true;
        }
        if (o.terminate_after_log && !terminated) {
            // The whole log is read again on each pass, so lines already there before this run
            // count as well.
            for (const auto& line : log_lines(scratch)) {
                if (line.find(*o.terminate_after_log) != std::string::npos) {
                    ::kill(pid, SIGTERM);
                    terminated = true;
                    break;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.exit_code = 128 + WTERMSIG(status);
    // Read after the child has been reaped, when its own writes are complete.
    r.out = Scratch::read(out_path);
    r.err = Scratch::read(err_path);
    return r;
}
