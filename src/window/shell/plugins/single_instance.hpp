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
// start-up. Both ends check that the other is a process of the same user. The
// first also holds a lock in the data folder for its whole life, so that a
// start that cannot reach it (another runtime folder, a removed socket) does
// not run beside it.
namespace veldana::shell::plugins::single_instance {

using SecondInstance = std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// The user's runtime folder for this program: `{XDG_RUNTIME_DIR}/{identifier}`,
// else `{data_dir}/run`; made with mode 0700 and used only while it is a
// directory of this user that no one else may enter. None otherwise.
std::optional<std::filesystem::path> runtime_folder(std::string_view identifier, const std::filesystem::path& data_dir);

// The socket file in the runtime folder, per data folder; none without a folder.
std::optional<std::filesystem::path> socket_path(std::string_view identifier, const std::filesystem::path& data_dir);

// The first instance's listening socket (-1 when unavailable) and the data
// folder's lock (-1 when it could not be had), released with the claim.
class Claim {
public:
    Claim(int fd, int lock_fd) : fd_(fd), lock_fd_(lock_fd) {}
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    // Hands the socket over; the claim no longer closes it, but keeps the lock.
    int release();

private:
    int fd_;
    int lock_fd_;
};

// What the check found: another instance that took this start's arguments,
// another one that holds the data folder but could not be reached (this start
// must not run), or the claim of this one (without a socket it runs without
// being found).
struct Check {
    bool handed_over = false;
    bool another_running = false;
    std::shared_ptr<Claim> claim;
};

// Why a start that found another_running stops.
std::string another_instance_text(const std::filesystem::path& data_dir);

// Hands this process's arguments to a running instance, else claims the
// socket. Does nothing else: it runs before the start-up, so a second start
// touches none of the first's files.
Check check_instance(std::string_view identifier, const std::filesystem::path& data_dir);

// `on_second` runs on the main thread for every hand-over. Without a claim made
// beforehand the plugin's set-up runs the check itself and ends the process
// with code 0 when it hands over, or fails when another instance holds the data
// folder.
Plugin single_instance_plugin(std::filesystem::path data_dir, SecondInstance on_second,
                              std::shared_ptr<Claim> claim = nullptr);

// This process's arguments, the program path first.
std::vector<std::string> own_arguments();

} // namespace veldana::shell::plugins::single_instance
