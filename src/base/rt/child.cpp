/*
 * Starts child processes with posix_spawnp and lets the caller read their pipes, wait for them and
 * kill them. spawn() turns a Command into file actions, attributes, environment and arguments,
 * then moves the parent's pipe ends into the Child. Both read methods draw on fill(), which polls
 * the pipe beside an eventfd that cancellation writes to; wait() polls the pidfd the same way.
 * reap() and kill() share a lock and the stored status, so an id already reaped is not signalled.
 * output() combines these: spawn, drain both pipes, wait, and kill on failure.
 */
#include "rt/child.hpp"

#include "rt/sleep.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace veldana::rt {

namespace {

// Resets the caller's variable to -1, so closing the same field twice does nothing the second
// time.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Waits until fd is readable (or hung up) or the token is cancelled. An eventfd
// written by the cancellation callback wakes the poll at once.
Status wait_readable(int fd, const CancellationToken& token) {
    if (token.is_cancelled()) return AppError::cancelled();
    int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev < 0) return AppError::io_errno(errno, "eventfd");
    pollfd fds[2] = {{fd, POLLIN, 0}, {ev, POLLIN, 0}};
    int rc;
    {
        // The inner block ends the registration before ev is closed; a callback running later
        // would write to a closed or reused descriptor number.
        auto wake = token.on_cancel([ev] {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(ev, &one, sizeof one);
        });
        do {
            rc = ::poll(fds, 2, -1);
        } while (rc < 0 && errno == EINTR);
    }
    int err = errno;
    ::close(ev);
    if (rc < 0) return AppError::io_errno(err, "poll");
    // Checked before the cancelled case, so a pipe that is ready wins when both wake the poll. Any
    // event counts, hang-up and error included: the read that follows then reports the end or the
    // failure.
    if (fds[0].revents != 0) return ok_status();
    return AppError::cancelled();
}

// Splits a waitpid status: on Linux raw 768 (3 << 8) gives code 3, and raw 9 gives signal 9. At
// most one of the two fields is set.
ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw))
        s.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        s.signal = WTERMSIG(raw);
    return s;
}

// Closes the descriptors of a spawn that is being set up, unless released.
struct Pipes {
    int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    ~Pipes() {
        for (auto& p : fds) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    }
};

} // namespace

Command& Command::arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
}

Command& Command::set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
}

Command& Command::remove_env(std::string name) {
    env.emplace_back(std::move(name), std::nullopt);
    return *this;
}

Command& Command::working_dir(std::filesystem::path dir) {
    cwd = std::move(dir);
    return *this;
}

std::string ExitStatus::display() const {
    if (code) return "exit code " + std::to_string(*code);
    if (signal) return "signal " + std::to_string(*signal);
    return "unknown status";
}

LineReader::LineReader(int fd) : fd_(fd) {}

LineReader::~LineReader() { close_fd(fd_); }

Status LineReader::fill(const CancellationToken& token) {
    VELDANA_TRY(wait_readable(fd_, token));
    char chunk[8192];
    ssize_t n;
    do {
        n = ::read(fd_, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return AppError::io_errno(errno, "read pipe");
    if (n == 0)
        eof_ = true;
    else
        buf_.append(chunk, static_cast<std::size_t>(n));
    return ok_status();
}

Result<std::optional<std::string>> LineReader::next_line(const CancellationToken& token) {
    // Bytes before this offset are known to hold no line feed. With "ab" buffered it becomes 2;
    // once "c\n" arrives the search starts at 2, finds 3 and the line is "abc".
    std::size_t scanned = 0;
    while (true) {
        auto nl = buf_.find('\n', scanned);
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return std::optional<std::string>(std::move(line));
        }
        scanned = buf_.size();
        if (eof_) {
            // An unfinished last line is handed out once, keeping a trailing carriage return. The
            // exchange empties the buffer, so the call after it reports the end.
            if (buf_.empty()) return std::optional<std::string>();
            return std::optional<std::string>(std::exchange(buf_, {}));
        }
        VELDANA_TRY(fill(token));
    }
}

// The result starts with whatever earlier next_line() calls left in the buffer. On failure the
// bytes read so far stay there.
Result<std::string> LineReader::read_to_end(const CancellationToken& token) {
    while (!eof_) VELDANA_TRY(fill(token));
    return std::exchange(buf_, {});
}

Result<Child> Child::spawn(const Command& command) {
    // Closes whatever it still holds on every return. After a successful spawn that is the child's
    // ends: if this process kept a write end of stdout or stderr open, its reader would never see
    // the end of the stream.
    Pipes pipes;
    const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
    for (int i = 0; i < 3; ++i)
        if (modes[i] == Stdio::Pipe && ::pipe2(pipes.fds[i], O_CLOEXEC) != 0) return AppError::io_errno(errno, "pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* b;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(b);
        }
    } cleanup{&actions, &attr};

    // The index is also the descriptor number in the child. Inherit adds no action, so that stream
    // stays this process's own.
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Null)
            posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (modes[i] == Stdio::Pipe)
            // The child's end: the read end for stdin, the write end for the outputs.
            posix_spawn_file_actions_adddup2(&actions, pipes.fds[i][i == 0 ? 0 : 1], i);
    }
    // Actions run in the order added, so a pass_fds entry aimed at 0, 1 or 2 replaces the stream
    // set up above.
    for (const auto& [here, there] : command.pass_fds) posix_spawn_file_actions_adddup2(&actions, here, there);
    std::string cwd = command.cwd ? command.cwd->string() : std::string();
    // Takes effect before the exec, so a relative program path containing a slash is resolved from
    // the new directory.
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    // The mask, default signals and group set on attr are ignored unless their flags are given
    // here.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (command.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Zero makes the child's own pid the group id, which is why kill() can pass pid_ to
        // killpg().
        posix_spawnattr_setpgroup(&attr, 0);
    }
    // Signals this process ignores or blocks (SIGPIPE, say) would stay so in the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, flags);

    std::map<std::string, std::string> env;
    if (!command.clear_env) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            // Splits at the first '=' only: "A=b=c" gives name A and value "b=c". Entries without
            // one are dropped.
            auto eq = kv.find('=');
            if (eq != std::string_view::npos)
                env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
    }
    // Applied in call order, so the last change to a name wins: set_env followed by remove_env
    // leaves it unset.
    for (const auto& [name, value] : command.env) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    std::vector<std::string> env_lines;
    env_lines.reserve(env.size());
    for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
    // Pointers are taken only once env_lines is complete, since growing that vector could move the
    // strings and leave them dangling. The argument list below follows the same order.
    std::vector<char*> envp;
    for (auto& line : env_lines) envp.push_back(line.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text;
    argv_text.push_back(command.program);
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // The error comes back as the return value, not in errno. The PATH searched is this process's,
    // not the one in envp.
    int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc != 0) return AppError::io_errno(rc, "spawn " + command.program);

    Child child;
    child.pid_ = pid;
    child.own_group_ = command.own_process_group;
    // -1 on old kernels: wait() then polls.
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Each exchange leaves -1 behind, so the Pipes destructor skips the ends the Child now owns.
    if (modes[0] == Stdio::Pipe) child.stdin_fd_ = std::exchange(pipes.fds[0][1], -1);
    if (modes[1] == Stdio::Pipe) child.stdout_ = std::make_unique<LineReader>(std::exchange(pipes.fds[1][0], -1));
    if (modes[2] == Stdio::Pipe) child.stderr_ = std::make_unique<LineReader>(std::exchange(pipes.fds[2][0], -1));
    return child;
}

Result<Output> Child::output(Command command, const CancellationToken& token) {
    command.stdout_mode = Stdio::Pipe;
    command.stderr_mode = Stdio::Pipe;
    VELDANA_TRY_ASSIGN(Child child, spawn(command));
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    Result<std::string> err_text = std::string();
    // Both pipes must be drained at once: a child blocked on a full stderr pipe would never finish
    // stdout, and reading one after the other would hang. err_text is read only after the join.
    std::thread err_reader([&] { err_text = err->read_to_end(token); });
    auto out_text = out->read_to_end(token);
    err_reader.join();
    // The cancelled error is a placeholder leading into the cleanup below, where the real read
    // error is returned first.
    auto status = out_text && err_text ? child.wait(token) : Result<ExitStatus>(AppError::cancelled());
    if (!status) {
        // Our own run: leave no process or zombie behind.
        (void)child.kill();
        (void)child.wait(CancellationToken());
        if (!out_text) return std::move(out_text).error();
        if (!err_text) return std::move(err_text).error();
        return std::move(status).error();
    }
    return Output{*status, std::move(*out_text), std::move(*err_text)};
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), own_group_(o.own_group_), pidfd_(std::exchange(o.pidfd_, -1)),
      reaped_(std::move(o.reaped_)), stdout_(std::move(o.stdout_)), stderr_(std::move(o.stderr_)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        close_fd(pidfd_);
        close_fd(stdin_fd_);
        pid_ = std::exchange(o.pid_, -1);
        own_group_ = o.own_group_;
        pidfd_ = std::exchange(o.pidfd_, -1);
        reaped_ = std::move(o.reaped_);
        stdout_ = std::move(o.stdout_);
        stderr_ = std::move(o.stderr_);
        stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    }
    return *this;
}

Child::~Child() {
    close_fd(pidfd_);
    close_fd(stdin_fd_);
}

int Child::take_stdin_fd() { return std::exchange(stdin_fd_, -1); }

// waitpid can collect a child only once, so the status is stored and later calls return it without
// asking the system again.
Result<std::optional<ExitStatus>> Child::reap(bool block) {
    MutexLock lock(reaped_->mutex);
    if (reaped_->status) return reaped_->status;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return AppError::io_errno(errno, "wait for child " + std::to_string(pid_));
    // With WNOHANG, zero means the child is still running.
    if (r == 0) return std::optional<ExitStatus>();
    reaped_->status = decode(raw);
    return reaped_->status;
}

Result<std::optional<ExitStatus>> Child::try_wait() { return reap(false); }

Result<ExitStatus> Child::wait(const CancellationToken& token) {
    while (true) {
        // Reaping comes first, so a process that has already ended yields its status even under a
        // cancelled token. The non-blocking form also releases the lock between rounds, letting
        // another thread call kill() meanwhile.
        VELDANA_TRY_ASSIGN(auto done, reap(false));
        if (done) return *done;
        if (pidfd_ >= 0) {
            // Readable once the process has ended.
            VELDANA_TRY(wait_readable(pidfd_, token));
        } else if (!sleep_for(std::chrono::milliseconds(10), token)) {
            return AppError::cancelled();
        }
    }
}

Status Child::kill() {
    MutexLock lock(reaped_->mutex);
    if (reaped_->status) return ok_status();
    // Until it is waited for, the ended child stays a zombie holding its id, so
    // the id (and its group) still names our process tree.
    int rc = own_group_ ? ::killpg(pid_, SIGKILL) : ::kill(pid_, SIGKILL);
    if (rc != 0 && errno != ESRCH) return AppError::io_errno(errno, "kill " + std::to_string(pid_));
    return ok_status();
}

} // namespace veldana::rt
