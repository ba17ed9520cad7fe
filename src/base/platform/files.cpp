#include "platform/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace veldana::platform::files {

Status sync_parent_folder(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return AppError::io_errno(errno, "cannot open folder " + folder.string());
    int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    // Some file systems cannot flush a folder on its own (they answer EINVAL); their
    // renames are as durable as they get.
    if (rc != 0 && err != EINVAL) return AppError::io_errno(err, "cannot flush folder " + folder.string());
    return ok_status();
}

} // namespace veldana::platform::files
