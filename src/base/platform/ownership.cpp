/*
 * Checks that a path belongs to the current user or root and that its mode bits give group and
 * others no write access. An empty Verdict means it passes; otherwise the text gives the reason.
 * trusted_file applies the test to the file and then to the folder holding it, and returns the
 * first failure.
 */
#include "platform/ownership.hpp"

#include "error/result.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veldana::platform::ownership {

namespace {

using Verdict = Expected<void, std::string>;

Verdict trusted_entry(const std::filesystem::path& path, bool folder) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return std::string(folder ? "it is not a folder" : "it is not a regular file");
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return (folder ? "its folder " : "it ") + std::string("belongs to another user (uid ") +
               std::to_string(st.st_uid) + ")";
    // Mode 0644 passes; 0664 carries the group write bit 0020 and is refused, as is a folder with
    // 0775.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::string(folder ? "others may write to its folder" : "others may write to it");
    return {};
}

} // namespace

Verdict trusted_folder(const std::filesystem::path& folder) { return trusted_entry(folder, true); }

Verdict trusted_file(const std::filesystem::path& file) {
    // Judged where the links lead: the folder that really holds the file is the one that could be swapped.
    std::error_code ec;
    const auto real = std::filesystem::canonical(file, ec);
    if (ec) return ec.message();
    VELDANA_TRY(trusted_entry(real, false));
    return trusted_entry(real.parent_path(), true);
}

} // namespace veldana::platform::ownership
