#pragma once

#include "error/result.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

// What a file replaced by writing a temporary and renaming it still needs to
// survive a power loss.
namespace veldana::platform::files {

// Flushes the folder that holds `file` to disk. A rename is only durable once
// the folder's own entry list is written: without this a power loss can bring
// back the older file, or none.
Status sync_parent_folder(const std::filesystem::path& file);

// Writes all of `bytes` to `fd`, going on after interrupted and short writes;
// an error's text starts with `context`.
Status write_all(int fd, std::string_view bytes, std::string_view context = {});

// Replaces `file` with `bytes` so that a crash or power loss leaves the old
// content or the new one whole: a temporary beside it, flushed, renamed over
// it, then the folder flushed. The temporary is removed on failure.
// `before_rename` (tests) is called with the temporary, once it is written.
Status replace_file(const std::filesystem::path& file, std::string_view bytes, unsigned mode = 0644,
                    const std::function<void(const std::filesystem::path& temporary)>& before_rename = {});

} // namespace veldana::platform::files
