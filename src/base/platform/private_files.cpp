#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
    // The folder as opened is the one judged and tightened: a folder someone
    // else made first (anyone may, in the temporary folder) stays theirs
    // whatever its mode, so it is refused, not used.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return AppError::io_errno(errno, "cannot open " + folder.string());
    struct stat st {};
    const bool seen = ::fstat(fd, &st) == 0;
    const int seen_errno = errno;
    if (seen && st.st_uid != ::geteuid()) {
        ::close(fd);
        return AppError::config(foreign_folder_sentence(folder, st.st_uid));
    }
    const bool tightened = seen && ::fchmod(fd, 0700) == 0;
    const int err = seen ? errno : seen_errno;
    ::close(fd);
    if (!tightened) return AppError::io_errno(err, "cannot make " + folder.string() + " private");
    return ok_status();
}

std::string foreign_folder_sentence(const std::filesystem::path& folder, unsigned owner) {
    return "The data folder " + folder.string() + " belongs to another user (uid " + std::to_string(owner) +
           "), so Veldana will not keep its data there; remove it or set HOME to a folder of your own.";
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
