#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Whole source files for the image work. Only regular files are read: a FIFO
// would hold the reading thread until some writer comes, and a device such as
// /dev/zero never ends. A file beyond the limit is refused before any memory is
// taken for it.
namespace veldana::storage::file_bytes {

inline constexpr std::uint64_t kMaxFileBytes = 1ull << 30; // 1 GiB

// Reads the whole file into `out`, replacing its contents; the capacity `out`
// already has is used first. Returns the reason when the file cannot be read
// (the operating system's text, "not a regular file", or the size limit), with
// `out` emptied; an empty text on success.
std::string read_regular_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out,
                              std::uint64_t limit = kMaxFileBytes);

} // namespace veldana::storage::file_bytes
