#pragma once

#include "shell/access.hpp"
#include "shell/assets.hpp"
#include "shell/permissions.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldana::shell {

// The application identifier; the start-up needs it before the context is built.
inline constexpr std::string_view kIdentifier = "com.quillmar.veldana";

// The shell's record of one window; sizes are logical pixels.
struct WindowSettings {
    std::string label;
    std::string url;
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool center = true;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;
    // The same in both windows: the shell's defaults.
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool drag_drop = true;
    bool https_scheme = false;
};

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// 32 × 32 RGBA, row after row from the top.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// The one constant record the window shell is built from.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    std::string csp;
    bool global_scripting_object = false;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_bins;
    std::map<std::string, Json> plugins;
    PackageInfo package;
    std::optional<Icon> default_window_icon;
    AssetStore assets;
    ManifestTable manifests;
    ResolvedAccess access;

    const WindowSettings* window(std::string_view label) const;
};

// Assembles the context around the asset store. Every value is a constant of the
// build; nothing is read from disk or the environment.
AppContext build_app_context(AssetStore assets);

} // namespace veldana::shell
