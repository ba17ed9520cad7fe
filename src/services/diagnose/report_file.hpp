#pragma once

#include "error/result.hpp"

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace veldana::diagnose {

// The report being written. The first failed write is kept and every later
// write fails with it, so a report stops at its first failure.
class ReportFile {
public:
    // Creates a new file that only the user may read; fails with the system's error code, EEXIST
    // for a name that exists.
    static Expected<ReportFile, int> create(const std::filesystem::path& path);
    ReportFile(ReportFile&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
    ReportFile& operator=(ReportFile&&) = delete;
    ~ReportFile();

    Status write(std::string_view text);
    // Flushes and closes; the last chance for a write error to show.
    Status close();

private:
    explicit ReportFile(std::FILE* f) : file_(f) {}
    std::FILE* file_;
};

} // namespace veldana::diagnose
