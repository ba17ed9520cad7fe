#pragma once

#include "shell/plugin.hpp"

// File, folder and message dialogs of the desktop; without a display every
// dialog command fails.
namespace veldana::shell::plugins::dialog {

Plugin dialog_plugin();

} // namespace veldana::shell::plugins::dialog
