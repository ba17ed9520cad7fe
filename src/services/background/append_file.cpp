/*
 * Writes a file at its logical end, size_, which moves on only once a whole text is down; a write
 * error truncates back to it. create opens the descriptor, append and sync use it, and after close
 * both answer EBADF while a second close succeeds.
 */
#include "background/append_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace veldana::background {

AppError os_error(std::string_view what, int err) {
    return AppError::io(LowerError{std::string(what) + ": " + std::error_code(err, std::generic_category()).message(),
                                   std::string(what) + " (os error " + std::to_string(err) + ")"});
}

Result<std::unique_ptr<AppendFile>> AppendFile::create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return os_error("create " + path.filename().string(), errno);
    return std::unique_ptr<AppendFile>(new AppendFile(fd, path));
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status AppendFile::append(std::string_view text) {
    if (fd_ < 0) return os_error("write " + path_.filename().string(), EBADF);
    std::size_t done = 0;
    while (done < text.size()) {
        // An explicit offset lets a short write resume: with size_ 100 and 30 of 50 bytes written,
        // the next call writes 20 at offset 130.
        const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(size_ + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            if (done > 0) (void)::ftruncate(fd_, static_cast<off_t>(size_));
            return os_error("write " + path_.filename().string(), err);
        }
        done += static_cast<std::size_t>(n);
    }
    size_ += done;
    return ok_status();
}

Status AppendFile::sync() {
    if (fd_ < 0) return os_error("flush " + path_.filename().string(), EBADF);
    int rc;
    do {
        rc = ::fdatasync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return os_error("flush " + path_.filename().string(), errno);
    return ok_status();
}

Status AppendFile::close() {
    if (fd_ < 0) return ok_status();
    const int fd = fd_;
    // Cleared before the call, so that the destructor cannot close the number again after a
    // failure, when the system may have given it to another file.
    fd_ = -1;
    if (::close(fd) != 0) return os_error("close " + path_.filename().string(), errno);
    return ok_status();
}

} // namespace veldana::background
