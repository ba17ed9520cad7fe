/*
 * Answers each request for a store backend with a configuration error that quotes the URI's
 * scheme.
 */
#include "db/store/open.hpp"

namespace veldana::db {

Result<std::shared_ptr<Backend>> open_backend(std::string_view uri, const std::filesystem::path& app_data_dir) {
    (void)app_data_dir;
    return AppError::config("document store engines are not available yet for " + std::string(uri.substr(0, uri.find(':'))));
}

} // namespace veldana::db
