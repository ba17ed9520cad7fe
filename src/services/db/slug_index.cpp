/*
 * Repairs the events of a store so that a unique index on scope and slug can be built, then builds
 * it. All events with a slug are first read into memory and grouped by scope and slug. Each group
 * is then sorted so that its first holder keeps the slug, and the others are renamed. The index
 * must come last, because a unique index cannot be created while duplicates remain.
 */
#include "db/slug_index.hpp"

#include "logging/log.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace veldana::db::slug_index {

namespace {

constexpr std::string_view target = "veldana_lib::db::migrations";

struct Holder {
    bson::ObjectId id;
    std::string slug;
    bool has_scope = false;
    bool published = false;
    std::int64_t published_at = 0;
};

// A missing field and one of another type both give nullopt, which lets the scope lookup fall
// through to the next candidate field.
std::optional<bson::ObjectId> object_id(const bson::Document& doc, std::string_view field) {
    const bson::Value* v = doc.get(field);
    if (v && v->is<bson::ObjectId>()) return v->as_object_id();
    return std::nullopt;
}

// The holder that keeps a shared slug: a published one before an unpublished
// one, then the earliest publication, then the oldest id.
bool keeps_before(const Holder& a, const Holder& b) {
    // False sorts before true, so negating `published` puts published holders first. Two
    // unpublished holders without a date both carry 0 and are decided by the id, whose hex form
    // sorts like its bytes, which begin with the creation time.
    return std::tuple(!a.published, a.published_at, a.id.to_hex()) <
           std::tuple(!b.published, b.published_at, b.id.to_hex());
}

} // namespace

Result<Repair> ensure(const Database& db) {
    const auto events = db.collection("events");
    FindOptions options;
    options.projection = bson::Document{{"_id", 1},         {"public_slug", 1}, {std::string(kScopeField), 1},
                                        {"studio_id", 1},   {"user_id", 1},     {"is_published", 1},
                                        {"published_at", 1}};
    VELDANA_TRY_ASSIGN(auto cursor,
                       events.find(bson::Document{{"public_slug", bson::Document{{"$exists", true}}}}, options));
    // scope (hex) -> slug -> holders
    std::map<std::string, std::pair<bson::ObjectId, std::map<std::string, std::vector<Holder>>>> scopes;
    for (;;) {
        VELDANA_TRY_ASSIGN(auto doc, cursor.next());
        if (!doc) break;
        auto id = object_id(*doc, "_id");
        auto scope = object_id(*doc, kScopeField);
        const bool has_scope = scope.has_value();
        // A scope already stored wins over `studio_id` and `user_id`.
        if (!scope) scope = object_id(*doc, "studio_id");
        if (!scope) scope = object_id(*doc, "user_id");
        const bson::Value* slug = doc->get("public_slug");
        // The query's $exists makes the `slug` pointer non-null, but the value may still be Null
        // or another type. Events skipped here are neither scoped nor renamed.
        if (!id || !scope || !slug->is_string()) continue;
        Holder h{*id, slug->as_string(), has_scope, false, 0};
        if (const bson::Value* p = doc->get("is_published"); p && p->is<bool>()) h.published = p->as_bool();
        if (const bson::Value* at = doc->get("published_at"); at && at->is<bson::DateTime>()) {
            h.published_at = at->as_datetime().millis;
        }
        auto& entry =
            scopes.try_emplace(scope->to_hex(), *scope, std::map<std::string, std::vector<Holder>>{}).first->second;
        entry.second[h.slug].push_back(std::move(h));
    }

    Repair repair;
    for (auto& [key, entry] : scopes) {
        auto& [scope, by_slug] = entry;
        std::set<std::string> held;
        // Seeded with every slug of the scope before any renaming, so a new name cannot collide
        // with a group handled later. With three holders of "gala" and one of "gala-1", the second
        // holder becomes "gala-2" and the third "gala-3".
        for (const auto& [slug, holders] : by_slug) held.insert(slug);
        for (auto& [slug, holders] : by_slug) {
            std::sort(holders.begin(), holders.end(), keeps_before);
            for (std::size_t i = 0; i < holders.size(); ++i) {
                Holder& h = holders[i];
                bson::Document set;
                if (i > 0) {
                    std::string renamed;
                    for (std::uint64_t n = 1;; ++n) {
                        renamed = slug + "-" + std::to_string(n);
                        if (!held.contains(renamed)) break;
                    }
                    held.insert(renamed);
                    set.append("public_slug", renamed);
                    log::warn(target, "migrations: shared gallery slug renamed",
                              {{"event_id", h.id.to_hex()}, {"slug", slug}, {"renamed", renamed}});
                    ++repair.renamed;
                }
                // A first holder that already has its scope needs no write, so a repeated run over
                // a repaired store updates no event. A renamed event gets slug and scope in a
                // single update.
                if (!h.has_scope || i > 0) {
                    set.append(std::string(kScopeField), scope);
                    VELDANA_TRY(events.update_one(bson::Document{{"_id", h.id}}, bson::Document{{"$set", set}}));
                    if (!h.has_scope) ++repair.scoped;
                }
            }
        }
    }

    IndexModel index{bson::Document{{std::string(kScopeField), 1}, {"public_slug", 1}}, {}};
    index.options.unique = true;
    // Events without a scope stay out of the index and so cannot clash with one another.
    index.options.partial_filter_expression =
        bson::Document{{std::string(kScopeField), bson::Document{{"$exists", true}}}};
    VELDANA_TRY(events.create_index(index));
    return repair;
}

} // namespace veldana::db::slug_index
