#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace veldana::storage::file_bytes {

// The whole file, or the operating system's error in `ec`.
std::vector<std::uint8_t> read_all(const std::filesystem::path& path, std::error_code& ec);

} // namespace veldana::storage::file_bytes
