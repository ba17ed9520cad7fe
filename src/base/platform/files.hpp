#pragma once

#include "error/result.hpp"

#include <filesystem>

// What a file replaced by writing a temporary and renaming it still needs to
// survive a power loss.
namespace veldana::platform::files {

// Flushes the folder that holds `file` to disk. A rename is only durable once
// the folder's own entry list is written: without this a power loss can bring
// back the older file, or none.
Status sync_parent_folder(const std::filesystem::path& file);

} // namespace veldana::platform::files
