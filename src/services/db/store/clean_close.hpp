#pragma once

#include <filesystem>

// What the store's last clean close left on the disk, so that a start can tell
// a file nobody touched since from one it must check page by page. The mark
// ("store.sqlite3-closed" beside the file) names the main file's size, times
// and inode; any write to the file, a cut or a copy over it changes one of them.
namespace veldana::db::store::clean_close {

// After a close that folded the log into the main file and closed every
// connection: marks the file as it now is.
void record(const std::filesystem::path& file);

// Whether the file is exactly as the last clean close left it, with no log
// beside it to add to it. The mark is used once: it is removed here, so that
// only the close that follows this start can vouch for the file again.
bool take(const std::filesystem::path& file);

} // namespace veldana::db::store::clean_close
