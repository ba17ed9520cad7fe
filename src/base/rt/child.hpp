#pragma once

#include "error/result.hpp"
#include "rt/cancellation.hpp"
#include "rt/mutex.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veldana::rt {

enum class Stdio { Null, Inherit, Pipe };

// What to start. The program is looked up in PATH when its name has no slash.
struct Command {
    std::string program;
    std::vector<std::string> args;
    // Set (a value) or removed (no value) on top of this process's environment,
    // or of an empty one with clear_env.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool clear_env = false;
    std::optional<std::filesystem::path> cwd;
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;
    // The child leads a process group of its own, so kill() reaches its descendants.
    bool own_process_group = true;
    // Descriptors of this process handed to the child: {here, number there}.
    // Only these cross: everything this process opens is close-on-exec.
    std::vector<std::pair<int, int>> pass_fds;

    explicit Command(std::string program_) : program(std::move(program_)) {}
    Command& arg(std::string a);
    Command& set_env(std::string name, std::string value);
    Command& remove_env(std::string name);
    Command& working_dir(std::filesystem::path dir);
};

struct ExitStatus {
    std::optional<int> code;   // when it exited
    std::optional<int> signal; // when a signal ended it

    bool success() const { return code == 0; }
    // "exit code 3" or "signal 9"
    std::string display() const;
};

// Lines of a pipe. A line ends at a line feed; the line feed and one carriage
// return right before it are removed. A last line without a line feed is still
// a line. Bytes are passed through as they are.
class LineReader {
public:
    explicit LineReader(int fd);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line; nothing at the end of the stream. An io error when reading
    // fails, Cancelled when the token is cancelled first.
    Result<std::optional<std::string>> next_line(const CancellationToken& token);
    // Everything up to the end of the stream.
    Result<std::string> read_to_end(const CancellationToken& token);

private:
    Status fill(const CancellationToken& token);
    int fd_;
    std::string buf_;
    bool eof_ = false;
};

// The output of a program run to its end.
struct Output {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
};

// A started process. Dropping a Child neither kills nor waits for it.
class Child {
public:
    static Result<Child> spawn(const Command& command);
    // Starts the program with piped stdout and stderr and collects both until it ends.
    static Result<Output> output(Command command, const CancellationToken& token);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t id() const { return pid_; }

    // The pipes, for the caller to read (once each; null when not piped).
    std::unique_ptr<LineReader> take_stdout() { return std::move(stdout_); }
    std::unique_ptr<LineReader> take_stderr() { return std::move(stderr_); }
    // The write end of stdin when piped; the caller closes it.
    int take_stdin_fd();

    // The status once the process has ended; nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits for the end; Cancelled when the token is cancelled first.
    Result<ExitStatus> wait(const CancellationToken& token);
    // SIGKILL to the whole process group (to the process alone without one). A
    // process that already ended counts as killed; after it was waited for,
    // nothing is sent, since its id may belong to someone else by then.
    Status kill();

private:
    Child() = default;
    Result<std::optional<ExitStatus>> reap(bool block);

    pid_t pid_ = -1;
    bool own_group_ = true;
    int pidfd_ = -1;
    // The status once reaped, with the lock that orders reaping against kill():
    // on the heap, so that both move with the Child.
    struct Reaped {
        Mutex mutex;
        std::optional<ExitStatus> status VELDANA_GUARDED_BY(mutex);
    };
    std::unique_ptr<Reaped> reaped_ = std::make_unique<Reaped>();
    std::unique_ptr<LineReader> stdout_, stderr_;
    int stdin_fd_ = -1;
};

} // namespace veldana::rt
