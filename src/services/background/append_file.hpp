#pragma once

#include "error/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

// A file of the queues written only at its end, and flushed to the disk when
// asked: the queue journal, and the temporary file of a snapshot.
namespace veldana::background {

class AppendFile {
public:
    // Created empty, or emptied when it exists.
    static Result<std::unique_ptr<AppendFile>> create(const std::filesystem::path& path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // All of the text or none of it: a failed write is cut off again, so that
    // the next append does not follow half a line. One writer at a time.
    Status append(std::string_view text);
    // The file's data on the disk; may run beside an append.
    Status sync();
    Status close();
    std::uint64_t size() const { return size_; }

private:
    AppendFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::filesystem::path path_;
    std::uint64_t size_ = 0; // changed by the one writer
};

// The I/O error of a failed call, with the operating system's text.
AppError os_error(std::string_view what, int err);

} // namespace veldana::background
