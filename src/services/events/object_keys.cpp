/*
 * Turns photo records into the object keys they refer to. `collect_photo_keys` walks the matching
 * photos and passes values that start with an http or https scheme through `key_from_url`, while
 * other non-empty text is taken as a key unchanged.
 */
#include "events/object_keys.hpp"

#include "db/collections.hpp"

namespace veldana::events {

namespace {

// Lets the base be configured with or without a final "/"; a base of slashes alone becomes empty
// and is ignored.
std::string_view trim_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

} // namespace

std::optional<std::string> key_from_url(std::string_view url, std::string_view public_base_url) {
    std::string_view rest = url;
    const std::string_view base = trim_trailing_slashes(public_base_url);
    // The "/" right after the base keeps a base ending in "/media" from matching a URL that goes
    // on as "/media2/a.jpg". The size test also keeps that index in range.
    if (!base.empty() && url.size() > base.size() && url.substr(0, base.size()) == base && url[base.size()] == '/') {
        rest = url.substr(base.size() + 1);
    } else if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        rest = url.substr(scheme + 3);
        const auto slash = rest.find('/');
        // A host with no path names no object.
        if (slash == std::string_view::npos) return std::nullopt;
        rest = rest.substr(slash + 1);
    }
    // Runs for every branch, so "a/b.jpg?v=2" gives "a/b.jpg" whether or not a base was removed.
    if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

Result<std::vector<std::string>> collect_photo_keys(const db::Database& db, const bson::Document& filter,
                                                    std::string_view public_base_url,
                                                    std::vector<bson::ObjectId>* ids) {
    db::FindOptions options;
    // MongoDB returns `_id` unless it is switched off, so it is excluded when the caller doesn't
    // want ids.
    options.projection = ids ? bson::Document{{"r2_key", std::int32_t{1}}, {"thumbnail_r2_key", std::int32_t{1}}}
                             : bson::Document{{"r2_key", std::int32_t{1}},
                                              {"thumbnail_r2_key", std::int32_t{1}},
                                              {"_id", std::int32_t{0}}};
    VELDANA_TRY_ASSIGN(auto cursor, db.collection(db::kPhotosCollection).find(filter, options));
    std::vector<std::string> keys;
    for (;;) {
        auto doc = cursor.next();
        if (!doc) continue; // an unreadable row: its keys are missing, the walk goes on
        if (!*doc) return keys;
        // Ids are appended to what the vector already holds, and before the keys are looked at, so
        // a photo without usable keys is still reported. A photo may give zero, one or two keys,
        // so positions in the two lists don't correspond.
        if (ids) {
            if (const bson::Value* id = (*doc)->get("_id"); id && id->is<bson::ObjectId>())
                ids->push_back(id->as_object_id());
        }
        for (std::string_view field : {"r2_key", "thumbnail_r2_key"}) {
            const bson::Value* v = (*doc)->get(field);
            if (!v || !v->is_string() || v->as_string().empty()) continue;
            const std::string& text = v->as_string();
            if (text.starts_with("http://") || text.starts_with("https://")) {
                if (auto key = key_from_url(text, public_base_url)) keys.push_back(std::move(*key));
            } else {
                // Stored verbatim: a "?", "#" or leading "/" here is part of the key and isn't
                // stripped.
                keys.push_back(text);
            }
        }
    }
}

} // namespace veldana::events
