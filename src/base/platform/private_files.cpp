#include "platform/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veldana::platform::private_files {

namespace {

// Tightens one entry of this user's; links and other users' entries stay.
void make_private(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
    if (S_ISDIR(st.st_mode)) {
        if ((st.st_mode & 07777) != 0700) (void)::chmod(path.c_str(), 0700);
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        (void)::chmod(path.c_str(), st.st_mode & 0700);
    }
}

} // namespace

Status create_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return AppError::io_errno(ec.value(), "cannot create " + folder.string());
    if (::chmod(folder.c_str(), 0700) != 0)
        return AppError::io_errno(errno, "cannot make " + folder.string() + " private");
    return ok_status();
}

void make_tree_private(const std::filesystem::path& root) {
    make_private(root);
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    for (const std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        make_private(it->path());
    }
}

} // namespace veldana::platform::private_files
