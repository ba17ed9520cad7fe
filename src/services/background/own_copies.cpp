/*
 * Marks a folder with a small file and later recognises the folder by it.
 */
#include "background/own_copies.hpp"

#include <fstream>

namespace veldana::background {

namespace fs = std::filesystem;

Status mark_own_copies_folder(const fs::path& dir) {
    if (is_own_copies_folder(dir)) return ok_status();
    const fs::path marker = dir / kOwnCopiesMarker;
    std::ofstream os(marker, std::ios::binary | std::ios::trunc);
    os << "Local copies of recompressed photos, written by Veldana. Folder uploads skip this folder.\n";
    // Closing first flushes the text, so a full disk shows in the check below.
    os.close();
    if (!os) return AppError::io({"cannot write " + marker.string(), "writing " + marker.string()});
    return ok_status();
}

bool is_own_copies_folder(const fs::path& dir) {
    std::error_code ec;
    // A missing marker or a failed lookup gives another type, hence false.
    return fs::symlink_status(dir / kOwnCopiesMarker, ec).type() == fs::file_type::regular;
}

} // namespace veldana::background
