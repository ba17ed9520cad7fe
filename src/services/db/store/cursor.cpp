/*
 * Reads documents one at a time from a source the cursor owns, and lets the source go once it
 * reports the end, so that later reads yield nullopt without asking it again.
 */
#include "db/store/cursor.hpp"

namespace veldana::db {

Result<std::optional<bson::Document>> Cursor::next() {
    if (!source_) return std::optional<bson::Document>{};
    auto r = source_->next();
    // An error keeps the source, so the next call can go on past the failed document.
    if (r && !r->has_value()) source_.reset();
    return r;
}

Result<std::optional<Fetched>> CursorSource::next_fetched() {
    VELDANA_TRY_ASSIGN(auto doc, next());
    if (!doc) return std::optional<Fetched>{};
    return std::optional<Fetched>(std::move(*doc));
}

Result<std::optional<Fetched>> Cursor::next_fetched() {
    if (!source_) return std::optional<Fetched>{};
    auto r = source_->next_fetched();
    if (r && !r->has_value()) source_.reset();
    return r;
}

Result<std::vector<bson::Document>> Cursor::to_vector() {
    std::vector<bson::Document> out;
    while (true) {
        VELDANA_TRY_ASSIGN(auto doc, next());
        if (!doc) break;
        out.push_back(std::move(*doc));
    }
    return out;
}

} // namespace veldana::db
