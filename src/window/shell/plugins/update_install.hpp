#pragma once

#include "error/result.hpp"

#include <filesystem>
#include <string>

// Putting a verified update package in place of the program's folder so that a
// failure at any step leaves the running version whole: the package is
// unpacked into a new folder beside the old one, which must hold the program's
// executable, and the two folders then trade places in one rename.
namespace veldana::shell::plugins::update_install {

struct InstallPlan {
    std::filesystem::path install_dir; // the program's folder, replaced whole
    std::string executable;            // its file name, which the package must hold
};

// Unpacks `package` (a gzip-compressed tar of the folder's contents) and swaps
// it in. The old files are removed afterwards; a failure to remove them is only
// logged.
Status install_package(const InstallPlan& plan, const std::filesystem::path& package);

} // namespace veldana::shell::plugins::update_install
