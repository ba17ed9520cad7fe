#pragma once

#include "error/result.hpp"

#include <filesystem>

// The application data folder holds password hashes, share tokens, face
// vectors and logs: it and everything under it are this user's alone, whatever
// the umask, and an install made before that rule is tightened at start.
namespace veldana::platform::private_files {

// Creates `folder` (and missing parents) and leaves it with mode 0700.
Status create_private_folder(const std::filesystem::path& folder);

// Takes group and other access away from everything of this user's under
// `root`, `root` included: folders become 0700, files lose all but the owner's
// bits. Links are not followed; what cannot be changed is left as it is.
void make_tree_private(const std::filesystem::path& root);

} // namespace veldana::platform::private_files
