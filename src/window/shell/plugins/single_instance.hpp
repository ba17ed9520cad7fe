#pragma once

#include "shell/plugin.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One running instance per user and data folder. The first start listens on a
// socket file in the user's private runtime folder; a later start hands its
// arguments and working folder to it and exits with code 0 before its own
// start-up. Both ends check that the other is a process of the same user.
namespace veldana::shell::plugins::single_instance {

using SecondInstance = std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// The user's runtime folder for this program: `{XDG_RUNTIME_DIR}/{identifier}`,
// else `{temp}/{identifier}-{uid}`; made with mode 0700 and used only while it
// is a directory of this user that no one else may enter. None otherwise.
std::optional<std::filesystem::path> runtime_folder(std::string_view identifier);

// The socket file in the runtime folder, per data folder; none without a folder.
std::optional<std::filesystem::path> socket_path(std::string_view identifier, const std::filesystem::path& data_dir);

// The listening socket of the first instance.
class Claim {
public:
    explicit Claim(int fd) : fd_(fd) {}
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    // Hands the socket over; the claim no longer closes it.
    int release();

private:
    int fd_;
};

// What the check found: another instance that took this start's arguments, or
// the claim of this one (none when the socket is unavailable; it then runs
// without being found).
struct Check {
    bool handed_over = false;
    std::shared_ptr<Claim> claim;
};

// Hands this process's arguments to a running instance, else claims the
// socket. Does nothing else: it runs before the start-up, so a second start
// touches none of the first's files.
Check check_instance(std::string_view identifier, const std::filesystem::path& data_dir);

// `on_second` runs on the main thread for every hand-over. Without a claim made
// beforehand the plugin's set-up runs the check itself and ends the process
// with code 0 when it hands over.
Plugin single_instance_plugin(std::filesystem::path data_dir, SecondInstance on_second,
                              std::shared_ptr<Claim> claim = nullptr);

// This process's arguments, the program path first.
std::vector<std::string> own_arguments();

} // namespace veldana::shell::plugins::single_instance
