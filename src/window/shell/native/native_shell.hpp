#pragma once

#include "error/result.hpp"
#include "shell/builder.hpp"

#include <optional>
#include <string>

// The native front end of the window shell: GTK windows with WebKitGTK web
// views in place of the browser bridge, on the calling (main) thread.
namespace veldana::shell::native {

// Whether a display can be opened; initialises GTK on the calling thread.
bool display_available();

// Adds the native windows to the builder: a plugin that creates them before the
// set-up hook, and the front end that runs GTK's main loop. False, with the
// builder untouched, when no display can be opened.
bool install(Builder& builder);

// A modal error box on its own, for a start that stops before any window exists;
// returns when it is closed, at once when no display can be opened.
void show_error_box(const std::string& title, const std::string& message);

// install, build and run until an exit request goes through; returns its code.
// None when no display could be opened (nothing was built then).
std::optional<Result<int>> run(Builder& builder, RunEventHandler handler);

} // namespace veldana::shell::native
