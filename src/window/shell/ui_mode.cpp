/*
 * Reads three environment variables and decides from their text; an unset variable and an empty
 * one count alike, and "browser" wins even where a display is present.
 */
#include "shell/ui_mode.hpp"

#include <cstdlib>

namespace veldana::shell {

namespace {
std::string_view env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
}
} // namespace

bool headless_ui(std::string_view ui, std::string_view display, std::string_view wayland_display) {
    if (ui == "browser") return true;
    return display.empty() && wayland_display.empty();
}

bool headless_ui() { return headless_ui(env("VELDANA_UI"), env("DISPLAY"), env("WAYLAND_DISPLAY")); }

} // namespace veldana::shell
