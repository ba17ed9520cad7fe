#pragma once

#include "error/expected.hpp"

#include <filesystem>
#include <string>

// Whether a file the program reads settings or code from can only have been
// written by this user: another local user must not be able to plant it.
namespace veldana::platform::ownership {

// The folder (after links) is this user's or root's, and neither its group
// nor others may write to it. The error says why not, for a warning.
Expected<void, std::string> trusted_folder(const std::filesystem::path& folder);

// The same of a regular file (after links) and of the folder that holds it.
Expected<void, std::string> trusted_file(const std::filesystem::path& file);

} // namespace veldana::platform::ownership
