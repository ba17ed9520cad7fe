#pragma once

#include "error/result.hpp"

#include <filesystem>
#include <string>

// The application data folder holds password hashes, share tokens, face
// vectors and logs: it and everything under it are this user's alone, whatever
// the umask, and an install made before that rule is tightened at start.
namespace veldana::platform::private_files {

// Creates `folder` (and missing parents) and leaves it with mode 0700. A
// folder another user owns is refused (a config error with the sentence of
// foreign_folder_sentence), also when this process runs as root.
Status create_private_folder(const std::filesystem::path& folder);

// What the user is told of a data folder that `owner` owns.
std::string foreign_folder_sentence(const std::filesystem::path& folder, unsigned owner);

// Takes group and other access away from everything of this user's under
// `root`, `root` included: folders become 0700, files lose all but the owner's
// bits. Links are not followed; what cannot be changed is left as it is.
void make_tree_private(const std::filesystem::path& root);

} // namespace veldana::platform::private_files
