#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Where the program keeps its per-user files. Nothing here touches the disk
// except current_exe, which reads /proc.
namespace veldana::platform::paths {

// The first that applies: $APPDATA/Veldana, $USERPROFILE/AppData/Roaming/Veldana,
// $HOME/.Veldana, {temp}/Veldana. A variable counts when it exists, even empty.
std::filesystem::path app_data_dir();
// app_data_dir()/logs/{shell subfolder}.
std::filesystem::path log_dir();
// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();
// The folder of the window shell's own files (its key-value stores), named after
// the application identifier: $XDG_DATA_HOME/{identifier}, else
// $HOME/.local/share/{identifier} (/tmp for an unset HOME).
std::filesystem::path shell_data_dir(std::string_view identifier);
// The running executable's full path, when the system tells it.
std::optional<std::filesystem::path> current_exe();

// The shell's subfolder of "logs"; the diagnostic report reads the same folder.
inline constexpr const char* kLogSubfolder = "app";

} // namespace veldana::platform::paths
