#pragma once

#include <string_view>

namespace veldana::shell {

// Whether the interface runs headless on the browser bridge: with
// VELDANA_UI=browser, or where neither DISPLAY nor WAYLAND_DISPLAY is set.
bool headless_ui();

// The same decision from given values (empty: unset).
bool headless_ui(std::string_view ui, std::string_view display, std::string_view wayland_display);

} // namespace veldana::shell
