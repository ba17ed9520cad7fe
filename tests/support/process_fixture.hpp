#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Runs the real executable in a scratch folder with HOME and TMPDIR pointed
// into it, XDG_RUNTIME_DIR at a private folder of its own, and nothing else of
// the caller's environment but PATH.
class Scratch {
public:
    explicit Scratch(const std::string& name);
    ~Scratch();

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path tmp() const { return root_ / "tmp"; }
    std::filesystem::path app_data() const { return home() / ".Veldana"; }
    std::filesystem::path log_dir() const { return app_data() / "logs" / "app"; }
    // Short, as a session's /run/user/{uid} is, so that a socket path in it
    // fits in an address wherever the build folder lies.
    const std::filesystem::path& runtime() const { return runtime_; }

    static void write(const std::filesystem::path& p, const std::string& text);
    static std::string read(const std::filesystem::path& p);

private:
    std::filesystem::path root_;
    std::filesystem::path runtime_;
};

struct RunResult {
    int exit_code = -1; // 128 + signal when killed
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

struct RunOptions {
    std::vector<std::string> args;          // after the program path
    std::optional<std::string> argv0;       // replaces the program path as argv[0]
    std::map<std::string, std::string> env; // added to HOME, TMPDIR, XDG_RUNTIME_DIR and PATH
    std::vector<std::string> unset;         // of HOME, TMPDIR, XDG_RUNTIME_DIR, PATH
    std::filesystem::path cwd;
    std::filesystem::path executable;          // default: the built veldana
    std::chrono::milliseconds timeout{120000}; // a guard against a hang, not a measure
    // When set, the process gets SIGTERM once its log file contains this text.
    std::optional<std::string> terminate_after_log;
    // When set, the process gets SIGTERM once this returns true.
    std::function<bool()> terminate_when;

    RunOptions& with_args(std::vector<std::string> v) {
        args = std::move(v);
        return *this;
    }
    RunOptions& with_argv0(std::string v) {
        argv0 = std::move(v);
        return *this;
    }
    RunOptions& with_env(std::map<std::string, std::string> v) {
        env = std::move(v);
        return *this;
    }
    RunOptions& without(std::string v) {
        unset.push_back(std::move(v));
        return *this;
    }
    RunOptions& in(std::filesystem::path v) {
        cwd = std::move(v);
        return *this;
    }
    RunOptions& program(std::filesystem::path v) {
        executable = std::move(v);
        return *this;
    }
    RunOptions& terminate_when_logged(std::string v) {
        terminate_after_log = std::move(v);
        return *this;
    }
};

RunResult run_veldana(const Scratch& scratch, RunOptions options);

std::filesystem::path veldana_executable();
// The lines of the only main.log.* file in the scratch log folder.
std::vector<std::string> log_lines(const Scratch& scratch);
