#pragma once

#include "support/wait.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// A real X server (Xvfb on a free display), child processes with their output
// in files, and screenshots checked for content.
namespace veldana::testing {

class Xvfb {
public:
    // Starts Xvfb on a display it picks itself; throws when it cannot.
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; } // ":N"

private:
    pid_t pid_ = -1;
    std::string display_;
};

class Process {
public:
    // Starts `program` with exactly `env` as its environment; standard output
    // and error go to files in `dir`.
    Process(const std::filesystem::path& program, std::vector<std::string> args, std::map<std::string, std::string> env,
            const std::filesystem::path& dir, const std::string& name);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    std::string out() const;
    std::string err() const;
    // Waits until `text` appears in standard output or error.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) const;
    // The exit code (128 + signal when killed), or none on time-out.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void signal(int sig) const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
    std::filesystem::path out_, err_;
};

// A fresh folder under the build's temporary area.
std::filesystem::path scratch_dir(const std::string& name);

// Takes a screenshot of the top-level window with this title with
// ImageMagick's `import` and returns the standard deviation of its grey levels:
// 0 for a window that shows nothing (an unpainted web view is plain white),
// -1 when there is no such window.
double screenshot_deviation(const std::string& display, const std::string& title, const std::filesystem::path& png);

// Whether the top-level window with this title is mapped and viewable.
bool window_viewable(const std::string& display, const std::string& title);

using test::eventually;

} // namespace veldana::testing
