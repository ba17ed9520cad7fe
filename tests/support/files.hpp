#pragma once

#include "support/build_paths.hpp"

#include <cstdint>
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

// Writes `bytes` over the file's own at `offset`, as a failing disk would.
inline void overwrite_at(const std::filesystem::path& path, std::uintmax_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// A photo of tests/fixtures/faces.
inline std::filesystem::path face_fixture(const std::string& name) {
    return source_dir() / "tests/fixtures/faces" / name;
}

} // namespace veldana::test
