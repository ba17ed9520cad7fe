/*
 * Builds per-user paths from environment variables, read afresh on each call. The log folder hangs
 * off app_data_dir, which falls back to temp_dir; shell_data_dir stands apart from both, and
 * current_exe asks the kernel through /proc.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace veldana::platform::paths {

namespace {

const char* raw(const char* name) { return std::getenv(name); }

} // namespace

std::filesystem::path temp_dir() {
    const char* t = raw("TMPDIR");
    // An empty TMPDIR counts as unset, since an empty path would make the result relative.
    if (t && *t) return std::filesystem::path(t);
    return std::filesystem::path("/tmp");
}

std::filesystem::path app_data_dir() {
    if (const char* v = raw("APPDATA")) return std::filesystem::path(v) / "Veldana";
    if (const char* v = raw("USERPROFILE")) return std::filesystem::path(v) / "AppData" / "Roaming" / "Veldana";
    if (const char* v = raw("HOME")) return std::filesystem::path(v) / ".Veldana";
    return temp_dir() / "Veldana";
}

std::filesystem::path log_dir() { return app_data_dir() / "logs" / kLogSubfolder; }

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The error_code overload keeps a failed link read from throwing; the caller gets nullopt.
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::filesystem::path shell_data_dir(std::string_view identifier) {
    // Apart from the program's own folder: the shell keeps its files where the
    // desktop keeps every application's data.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
    }
    // The identifier must be relative: joining an absolute path would replace base altogether.
    return base / std::string(identifier);
}

} // namespace veldana::platform::paths
