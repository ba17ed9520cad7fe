#pragma once

#include "error/result.hpp"

#include <filesystem>
#include <string_view>

// The folders the program writes its local copies of recompressed photos into
// carry a marker file, so that a later folder walk over the same tree never
// takes those copies for photos of the studio. A marker, not the "_resized"
// name: a studio's own folder of that name is still walked.
namespace veldana::background {

inline constexpr std::string_view kOwnCopiesMarker = ".veldana-copies";

// Writes the marker into `dir` unless it is there already.
Status mark_own_copies_folder(const std::filesystem::path& dir);

// True when `dir` holds the marker as a regular file (a link does not count).
bool is_own_copies_folder(const std::filesystem::path& dir);

} // namespace veldana::background
