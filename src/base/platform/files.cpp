/*
 * Replaces files durably: replace_file writes a temporary, flushes and closes it, renames it over
 * the target and then flushes the folder. `written` carries the first error through these steps,
 * and the rename is skipped once it holds one.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace veldana::platform::files {

Status sync_parent_folder(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    // A bare name such as "a.txt" has no parent part; its folder is the current one.
    if (folder.empty()) folder = ".";
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return AppError::io_errno(errno, "cannot open folder " + folder.string());
    int rc = ::fsync(fd);
    // Read before close, which may change errno.
    const int err = errno;
    ::close(fd);
    // Some file systems cannot flush a folder on its own (they answer EINVAL); their
    // renames are as durable as they get.
    if (rc != 0 && err != EINVAL) return AppError::io_errno(err, "cannot flush folder " + folder.string());
    return ok_status();
}

Status write_all(int fd, std::string_view bytes, std::string_view context) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AppError::io_errno(errno, context);
        // write may take fewer bytes than asked: if 4 of 10 go out, the loop comes round with the
        // other 6.
        bytes.remove_prefix(std::size_t(n));
    }
    return ok_status();
}

Status replace_file(const std::filesystem::path& file, std::string_view bytes, unsigned mode,
                    const std::function<void(const std::filesystem::path&)>& before_rename) {
    std::filesystem::path tmp = file;
    // Kept in the target's folder, because rename cannot cross file systems. The target ends up
    // with the temporary's mode, not the one it had before.
    tmp += ".tmp." + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return AppError::io_errno(errno, "cannot write " + tmp.string());
    const std::string context = "cannot replace " + file.string();
    Status written = write_all(fd, bytes, context);
    // The rename must not publish bytes that are still only in the cache.
    if (written && ::fsync(fd) != 0) written = AppError::io_errno(errno, context);
    if (::close(fd) != 0 && written) written = AppError::io_errno(errno, context);
    if (written && before_rename) before_rename(tmp);
    if (written && ::rename(tmp.c_str(), file.c_str()) != 0) written = AppError::io_errno(errno, context);
    if (!written) ::unlink(tmp.c_str());
    if (!written) return written;
    // An error from here means the new content is already in place but perhaps not yet durable.
    return sync_parent_folder(file);
}

} // namespace veldana::platform::files
