#pragma once

#include "shell/plugin.hpp"

#include <optional>
#include <string>

// File, folder and message dialogs of the desktop; without a display every
// dialog command fails, the file dialogs with the kind "unavailable" (the
// browser bridge's page then shows a picker of its own).
namespace veldana::shell::plugins::dialog {

// The setting that answers the file dialogs for tests, with no person at the
// screen: a JSON list whose entries answer "open" and "save" in turn, each as
// the dialog would (null, a path, or a list of paths). Read once at start.
inline constexpr const char* kTestAnswersSetting = "VELDANA_TEST_DIALOG_ANSWERS";

// The plugin with the test answers of the setting, when it is set.
Plugin dialog_plugin();
// The plugin with these test answers (the setting's JSON text), or none.
Plugin dialog_plugin(std::optional<std::string> test_answers);

} // namespace veldana::shell::plugins::dialog
