#pragma once

#include "support/build_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

// Scratch folders under the temporary folder. Other suites run on this machine
// at the same time, so every name carries the process id and a part that is
// new for each folder.
namespace veldana::test {

// A folder path no other run uses: `prefix`, the process id, a random part. Not created.
inline std::filesystem::path scratch_path(const std::string& prefix) {
    std::random_device rd;
    return std::filesystem::temp_directory_path() /
           (prefix + std::to_string(::getpid()) + "-" + std::to_string(rd()) + std::to_string(rd()));
}

// The current test's own folder, `prefix`-{pid}-{suite}-{test}, created empty.
inline std::filesystem::path test_scratch_dir(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto dir = std::filesystem::temp_directory_path() /
               (prefix + "-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A folder of scratch_path(prefix), created, and removed with its contents at the end of the scope.
struct ScratchDir {
    std::filesystem::path dir;

    explicit ScratchDir(const std::string& prefix) : dir(scratch_path(prefix)) {
        std::filesystem::create_directories(dir);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

// A folder under the build's temporary area, {build folder}/tmp/`name`-{pid}, created empty.
inline std::filesystem::path build_scratch_dir(const std::string& name) {
    auto dir = binary_dir() / "tmp" / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace veldana::test
