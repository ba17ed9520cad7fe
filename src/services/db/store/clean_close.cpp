/*
 * Leaves a one-line fingerprint of a file beside it after a clean stop and checks it once at the
 * next start. record() writes the file's present identity; take() reads that line, deletes the
 * mark and compares it with a newly computed identity. The mark on the disk is all the two share,
 * so record() has to run after the last write to the file.
 */
#include "db/store/clean_close.hpp"

#include "logging/log.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace veldana::db::store::clean_close {

namespace {

constexpr std::string_view log_target = "veldana_lib::db::store::clean_close";

namespace fs = std::filesystem;

fs::path mark_of(const fs::path& file) { return fs::path(file.string() + "-closed"); }

// The file's identity on the disk, as one line.
std::optional<std::string> identity(const fs::path& file) {
    struct stat st {};
    // A missing path, a failed stat or anything but a regular file has no identity: record() then
    // writes no mark and take() answers false.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ostringstream out;
    out << "size=" << st.st_size << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec
        << " ctime=" << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec << " inode=" << st.st_ino
        << " device=" << st.st_dev;
    return out.str();
}

} // namespace

void record(const fs::path& file) {
    auto id = identity(file);
    if (!id) return;
    const fs::path mark = mark_of(file);
    // Written under another name and renamed into place, so that a stop halfway leaves no partial
    // line under the name take() reads.
    const fs::path tmp = fs::path(mark.string() + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << *id;
        if (!out.flush()) return;
    }
    std::error_code ec;
    fs::rename(tmp, mark, ec);
    if (ec) {
        fs::remove(tmp, ec);
        log::warn(log_target, "the clean-close mark could not be written; the next start checks every page",
                  {{"path", mark.string()}});
    }
}

bool take(const fs::path& file) {
    const fs::path mark = mark_of(file);
    std::string recorded;
    {
        std::ifstream in(mark, std::ios::binary);
        if (!in) return false;
        std::getline(in, recorded);
    }
    std::error_code ec;
    fs::remove(mark, ec);
    if (ec) return false; // a mark that stays could vouch for a later, unclean stop
    const fs::path wal = fs::path(file.string() + "-wal");
    // A log with content may hold writes the main file lacks, so a matching identity would not be
    // enough. An empty one is accepted.
    if (fs::exists(wal, ec) && fs::file_size(wal, ec) > 0) return false;
    auto now = identity(file);
    return now && *now == recorded;
}

} // namespace veldana::db::store::clean_close
