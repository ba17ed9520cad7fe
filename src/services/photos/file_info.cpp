/*
 * Answers a path's name, size and modification time as JSON, with size and time taken from a
 * single stat call so that they belong together.
 */
#include "photos/file_info.hpp"

#include "photos/file_name.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace veldana::photos {

Result<nlohmann::ordered_json> get_file_info(const std::string& path) {
    struct stat st {};
    // errno is read at once, before another call can overwrite it.
    if (::stat(path.c_str(), &st) != 0) return AppError::io_errno(errno);
    if (st.st_mtim.tv_sec < 0) return AppError::unknown("second time provided was later than self");
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = last_component(path).value_or("unknown");
    out["size"] = static_cast<std::uint64_t>(st.st_size);
    out["modified"] = std::to_string(st.st_mtim.tv_sec);
    return out;
}

} // namespace veldana::photos
