#pragma once

#include <filesystem>

namespace veldana::test {

// This build's source and build folders. They come from one generated source
// (cmake/Helpers.cmake), so that every other test object is the same in every
// clone and a clone in another folder finds it in the compiler cache.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

} // namespace veldana::test
