#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace veldana::test {

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A photo of tests/fixtures/faces.
inline std::filesystem::path face_fixture(const std::string& name) {
    return std::filesystem::path(VELDANA_SOURCE_DIR) / "tests/fixtures/faces" / name;
}

} // namespace veldana::test
