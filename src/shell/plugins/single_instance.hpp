#pragma once

#include "shell/plugin.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// One running instance per user and data folder. The first start listens on a
// local socket; a later start hands its arguments and working folder to it and
// exits with code 0 before the shell is built any further.
namespace veldana::shell::plugins::single_instance {

using SecondInstance = std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// The socket's name: abstract, per user, per identifier and data folder.
std::string socket_name(std::string_view identifier, const std::filesystem::path& data_dir);

// `on_second` runs on the main thread for every hand-over.
Plugin single_instance_plugin(std::filesystem::path data_dir, SecondInstance on_second);

// This process's arguments, the program path first.
std::vector<std::string> own_arguments();

} // namespace veldana::shell::plugins::single_instance
