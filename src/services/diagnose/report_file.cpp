#include "diagnose/report_file.hpp"

#include <cerrno>

namespace veldana::diagnose {

Result<ReportFile> ReportFile::create(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return AppError::io_errno(errno);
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
