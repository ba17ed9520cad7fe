/*
 * Starts an X server and other programs as child processes and inspects what they print and draw.
 * Both classes launch through spawn(), which puts each child in its own process group, and both
 * end and reap their child in the destructor. Process sends output to files, so it can be read
 * while the child runs and after it has ended. The window checks run command-line X and
 * ImageMagick tools against a display string such as the one Xvfb::display() returns.
 */
#include "desktop_fixture.hpp"
#include "support/child_env.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace veldana::testing {

namespace {

// The argv and envp arrays borrow the strings' own buffers, so program, args and env must stay
// unchanged until posix_spawnp returns. The caller keeps ownership of `actions`.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The child gets the default signal mask whatever the test blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 makes the child the leader of a new group numbered after its pid. Process relies on
    // this: kill(-pid) reaches the child's descendants but not the test runner.
    posix_spawnattr_setpgroup(&attr, 0);
    // Without these flags the mask and group set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

// The command's exit status is not reported; callers judge by the text, which is empty when the
// command could not run.
std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
    ::pclose(f);
    return out;
}

} // namespace

Xvfb::Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server writes its display number to descriptor 3, the pipe's write end, as -displayfd
    // asks.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_ = spawn("Xvfb", {"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
                 {"PATH=/usr/bin:/bin"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The parent's write end is closed by now, so a server that dies ends the read at once instead
    // of using up the 10 seconds allowed per byte. "99" and a newline give ":99".
    while (::poll(&p, 1, 10000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    // SIGTERM lets the server remove its lock and socket; the wait then reaps it.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

Process::Process(const std::filesystem::path& program, std::vector<std::string> args,
                 std::map<std::string, std::string> env, const std::filesystem::path& dir, const std::string& name)
    : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    std::filesystem::create_directories(dir);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // try_emplace keeps a value the caller has set itself.
    env.try_emplace(test::kDriverCountersVar, test::kDriverCountersInMemory);
    std::vector<std::string> envv;
    for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
    pid_ = spawn(program.string(), args, envv, &actions);
    posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
    // Once wait() has stored a code the pid is reaped and may belong to another process, so it
    // must not be signalled again.
    if (!code_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

std::string Process::out() const { return test::read_file(out_); }
std::string Process::err() const { return test::read_file(err_); }

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
    return eventually([&] { return out().find(text) != std::string::npos || err().find(text) != std::string::npos; },
                      limit);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    // A reaped child cannot be waited for twice, so later calls return the stored code.
    if (code_) return code_;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3, and death by SIGKILL (9) gives 137.
            code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Whatever the process left running in its group goes with it.
            ::kill(-pid_, SIGKILL);
            return code_;
        }
        // Checked after waitpid, so even a limit of zero notices a child that has already ended.
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reaches the process alone, not its group.
void Process::signal(int sig) const { ::kill(pid_, sig); }

std::filesystem::path scratch_dir(const std::string& name) { return test::build_scratch_dir("shell_native-" + name); }

double screenshot_deviation(const std::string& display, const std::string& title, const std::filesystem::path& png) {
    // A picture left from an earlier call must not be measured if this one fails.
    std::filesystem::remove(png);
    // Title and path stand inside single quotes in the shell command, so neither may contain one.
    const std::string shot =
        "DISPLAY=" + display + " import -window '" + title + "' '" + png.string() + "' 2>/dev/null";
    if (std::system(shot.c_str()) != 0 || !std::filesystem::exists(png)) return -1;
    const std::string text = run_capture("convert '" + png.string() +
                                         "' -colorspace Gray -format '%[fx:standard_deviation]' info: 2>/dev/null");
    // When convert fails there is no number to parse; stod throws and the result is -1.
    try {
        return std::stod(text);
    } catch (...) {
        return -1;
    }
}

bool window_viewable(const std::string& display, const std::string& title) {
    const std::string out =
        run_capture("DISPLAY=" + display + " xwininfo -name '" + title + "' 2>/dev/null | grep 'Map State'");
    // A window that is not found leaves the output empty, which gives false.
    return out.find("IsViewable") != std::string::npos;
}

} // namespace veldana::testing
