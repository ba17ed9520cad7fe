#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace veldana::test {

// The least any reader of a JSON file pays: its bytes read and scanned, nothing kept. The seconds it took,
// or a negative number when the file is not JSON.
inline double read_and_scan(const std::filesystem::path& path) {
    const auto start = std::chrono::steady_clock::now();
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    if (!nlohmann::json::accept(text)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace veldana::test
