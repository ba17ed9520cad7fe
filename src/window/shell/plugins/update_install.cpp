/*
 * Builds the program's new folder in stages and leaves the installed one untouched until the last.
 * install_package makes an empty folder beside it, unpack fills that from the package, and the
 * result must hold the executable before the two are exchanged. Entry names and link targets are
 * checked before libarchive writes the entry. A failure once the new folder exists removes it
 * before the error is returned.
 */
#include "shell/plugins/update_install.hpp"

#include "logging/log.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

namespace veldana::shell::plugins::update_install {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::plugins::update_install";

// The text serves as both message and debug form, so it is copied before the move gives it away.
AppError io_error(std::string message) {
    auto debug = message;
    return AppError::io(LowerError{std::move(message), std::move(debug)});
}

std::string random_suffix() {
    std::random_device rd;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 12; ++i) s += kHex[rd() % 16];
    return s;
}

// An entry name that stays inside the folder: relative, no "..".
bool safe_name(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    while (!name.empty()) {
        auto slash = name.find('/');
        auto part = name.substr(0, slash);
        // Whole parts are compared: "a/../b" is refused, while "a..b" passes.
        if (part == "..") return false;
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return true;
}

// A symbolic link of entry `name` whose target stays inside the folder too:
// relative, and never above the folder when read from the link's own place.
bool link_stays_inside(std::string_view name, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // Folders below the root at the current point of the walk. For link "lib/x" with target
    // "../bin/y", the name gives 1, ".." brings it to 0, and "bin" and "y" raise it to 2, so it
    // passes. Target "../../y" meets its second ".." at 0 and is refused.
    std::size_t depth = 0;
    auto walk = [&depth](std::string_view path, bool last_is_entry) {
        while (!path.empty()) {
            const auto slash = path.find('/');
            const auto part = path.substr(0, slash);
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
            if (last_is_entry && path.empty()) break; // the link itself, not a folder
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (depth == 0) return false;
                --depth;
            } else {
                ++depth;
            }
        }
        return true;
    };
    // The order matters: the first walk leaves depth at the link's own folder, and the target is
    // read from there.
    return walk(name, true) && walk(target, false);
}

// Frees the handle on every return from unpack. libarchive's free functions accept null, so a
// failed allocation needs no test in the destructors.
struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
    archive* a = archive_write_disk_new();
    ~ArchiveWriter() { archive_write_free(a); }
};

Status unpack(const std::filesystem::path& package, const std::filesystem::path& into) {
    ArchiveReader in;
    ArchiveWriter out;
    if (!in.a || !out.a) return io_error("could not set up the package reader");
    archive_read_support_filter_gzip(in.a);
    archive_read_support_format_tar(in.a);
    // Nothing is written through a symbolic link or above the folder.
    archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                              ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.a, package.c_str(), 1 << 16) != ARCHIVE_OK)
        return io_error(std::string("could not open the update package: ") + archive_error_string(in.a));
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK)
            return io_error(std::string("the update package is damaged: ") + archive_error_string(in.a));
        // A missing path becomes an empty name and is skipped like the root entry. "./bin/app"
        // turns into "bin/app", the form the checks and messages use.
        std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        while (name.starts_with("./")) name.erase(0, 2);
        if (name.empty()) continue; // the archive's own root folder
        const auto type = archive_entry_filetype(entry);
        // Hard links are refused whatever their target, and so are devices, pipes and sockets.
        // This comes before any write for the entry.
        if (!safe_name(name) || archive_entry_hardlink(entry) ||
            (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK))
            return io_error("the update package holds an entry that may not be installed: " + name);
        if (type == AE_IFLNK) {
            const char* to = archive_entry_symlink(entry);
            if (!to || !link_stays_inside(name, to))
                return io_error("the update package holds a link that points outside the program's folder: " + name);
        }
        // The disk writer would resolve a relative path against the process's working folder, so
        // the entry gets its full path under `into`.
        const auto target = (into / name).string();
        archive_entry_set_pathname(entry, target.c_str());
        if (archive_write_header(out.a, entry) != ARCHIVE_OK)
            return io_error("could not unpack " + name + ": " + archive_error_string(out.a));
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // Blocks carry their own offset because a sparse file has gaps between them. A folder or
        // link has no data and reaches the end at once.
        while ((r = archive_read_data_block(in.a, &buf, &size, &offset)) == ARCHIVE_OK) {
            if (archive_write_data_block(out.a, buf, size, offset) != ARCHIVE_OK)
                return io_error("could not unpack " + name + ": " + archive_error_string(out.a));
        }
        if (r != ARCHIVE_EOF)
            return io_error(std::string("the update package is damaged: ") + archive_error_string(in.a));
        if (archive_write_finish_entry(out.a) != ARCHIVE_OK)
            return io_error("could not unpack " + name + ": " + archive_error_string(out.a));
    }
    // libarchive puts off some folder permissions and times until the writer closes. The
    // destructor does that on return, before the caller inspects the folder.
    return ok_status();
}

void remove_quietly(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec)
        log::warn(kTarget, "could not remove a leftover update folder",
                  {{"path", dir.string()}, {"error", ec.message()}});
}

} // namespace

Status install_package(const InstallPlan& plan, const std::filesystem::path& package) {
    std::error_code ec;
    // Without links in the path, the symlink guard of the unpacking only sees the package's own.
    const auto dir = std::filesystem::canonical(plan.install_dir, ec);
    if (ec) return io_error("the program folder " + plan.install_dir.string() + " cannot be resolved: " + ec.message());
    // A sibling, because a rename cannot cross file systems: "/opt/app" is staged as
    // "/opt/.app.update-" plus twelve hex digits.
    const auto staging = dir.parent_path() / ("." + dir.filename().string() + ".update-" + random_suffix());
    // create_directory returns false without an error when the folder already exists, so both
    // results are tested and an existing folder is never unpacked into.
    if (!std::filesystem::create_directory(staging, ec) || ec)
        return io_error("could not create the folder for the new version beside " + dir.string() + ": " + ec.message());
    ::chmod(staging.c_str(), 0755);

    if (auto st = unpack(package, staging); !st) {
        remove_quietly(staging);
        return st;
    }
    const auto exe = staging / plan.executable;
    struct stat sb {};
    // stat follows links, so the executable may be a link to a regular file. The owner's execute
    // bit is the one that counts.
    if (::stat(exe.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || (sb.st_mode & S_IXUSR) == 0) {
        remove_quietly(staging);
        return io_error("the update package holds no executable " + plan.executable);
    }
    // One rename puts the new folder in place and the old one at the staging name.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
        // Saved first, since the clean-up makes system calls that can overwrite errno.
        const int err = errno;
        remove_quietly(staging);
        return io_error("could not put the new version in place: " + std::string(std::strerror(err)));
    }
    log::info(kTarget, "update installed", {{"path", dir.string()}});
    // After the exchange this path holds the old version. Linux keeps a running executable's file
    // alive after its name is removed, so the current process goes on.
    remove_quietly(staging);
    return ok_status();
}

} // namespace veldana::shell::plugins::update_install
