/*
 * Derives the program's folders from environment variables, read afresh on each call, and finds
 * the running executable through /proc.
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
    if (t && *t) return std::filesystem::path(t);
    return std::filesystem::path("/tmp");
}

// The first variable present decides: with only HOME=/home/u set, the result is /home/u/.Veldana.
std::filesystem::path app_data_dir() {
    if (const char* v = raw("APPDATA")) return std::filesystem::path(v) / "Veldana";
    if (const char* v = raw("USERPROFILE")) return std::filesystem::path(v) / "AppData" / "Roaming" / "Veldana";
    if (const char* v = raw("HOME")) return std::filesystem::path(v) / ".Veldana";
    return temp_dir() / "Veldana";
}

std::filesystem::path log_dir() { return app_data_dir() / "logs" / kLogSubfolder; }

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    // The error_code overload turns an unreadable link into nullopt instead of an exception.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

} // namespace veldana::platform::paths
