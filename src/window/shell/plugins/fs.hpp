#pragma once

#include "shell/plugin.hpp"

// Reads of the file system for the page, only within the "fs" scope of the
// access table; a path outside it is refused before anything is touched.
namespace veldana::shell::plugins::fs {

Plugin fs_plugin();

} // namespace veldana::shell::plugins::fs
