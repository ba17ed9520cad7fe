#pragma once

#include "error/result.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

// The window-state file: each resizable window's size, position and maximised
// flag, saved when the application exits and restored when it starts again.
namespace veldana::shell::plugins::window_state {

inline constexpr const char* kFileName = ".window-state.json";

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
    bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry>;

// A missing or unreadable file, and entries that are not whole, give nothing;
// sizes below 1 are dropped.
WindowStates load_states(const std::filesystem::path& file);

// Written through a temporary file and a rename.
Status save_states(const std::filesystem::path& file, const WindowStates& states);

} // namespace veldana::shell::plugins::window_state
