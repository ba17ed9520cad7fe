#include "diagnose/report_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace veldana::diagnose {

Expected<ReportFile, int> ReportFile::create(const std::filesystem::path& path) {
    // The temporary folder is shared: a name that exists, a link another user planted included, is
    // never written through, and the report, which holds log lines, is the user's alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return unexpected(errno);
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        int e = errno;
        ::close(fd);
        return unexpected(e);
    }
    return ReportFile(f);
}

ReportFile::~ReportFile() {
    if (file_) std::fclose(file_);
}

Status ReportFile::write(std::string_view text) {
    if (!file_) return AppError::io_errno(EBADF);
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0)
        return AppError::io_errno(errno ? errno : EIO);
    return ok_status();
}

Status ReportFile::close() {
    if (!file_) return ok_status();
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) return AppError::io_errno(errno ? errno : EIO);
    return ok_status();
}

} // namespace veldana::diagnose
