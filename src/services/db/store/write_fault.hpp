#pragma once

#include <optional>
#include <string>

// A test switch that makes a full disk reproducible: with VELDANA_TEST_STORE_FULL
// naming a file, every write of the embedded store's files answers SQLITE_FULL
// while that file exists, as a disk without space does, and goes through again
// once it is removed. Reads are untouched.
namespace veldana::db::store::write_fault {

inline constexpr const char* kSetting = "VELDANA_TEST_STORE_FULL";

// The SQLite file layer to open the store with: none without the switch (the
// default layer); with it, one that checks the file before each write.
std::optional<std::string> vfs_name();

} // namespace veldana::db::store::write_fault
