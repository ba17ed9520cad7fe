#include "events/publishing.hpp"

#include "auth/guard.hpp"
#include "db/collections.hpp"
#include "db/migrations.hpp"
#include "db/slug_index.hpp"
#include "db/store/error.hpp"
#include "events/share_token.hpp"
#include "events/slug.hpp"
#include "logging/log.hpp"
#include "text/white_space.hpp"

namespace veldana::events {

namespace {

using bson::DateTime;
using bson::Document;

// The token stored, or a new one where the event has none (an empty text counts as stored).
Result<std::string> kept_or_new(const std::optional<std::string>& stored) {
    if (stored) return *stored;
    return new_share_token();
}

// Matches a token field only while it still holds what the caller loaded, so
// that a token made from that reading is never written over a racing writer's.
bson::Value token_unchanged(const std::optional<std::string>& loaded) {
    if (loaded) return bson::Value(*loaded);
    return bson::Value(nullptr);
}

// Two publishes of one studio that pick one slug at the same time: the unique
// slug index refuses the later write, which then searches again. Far above any
// real contention, so only a store that refuses every write ends the loop.
constexpr int kPublishAttempts = 64;

// The shared frame of the share settings: guard, id, one update whose answer is
// the document it left, so that racing calls never answer another's tokens.
template <typename BuildUpdate>
Result<EventResponse> update_and_answer(const db::Database& db, const auth::AuthService& auth,
                                        std::string_view event_id, Document filter_extra, BuildUpdate build,
                                        std::string_view not_found_suffix) {
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(auth));
    VELDANA_TRY_ASSIGN(auto id, parse_event_id(event_id));
    Document filter = owned_event_filter(id, user.user_id);
    for (auto& e : filter_extra) filter.append(e.key, std::move(e.value));
    VELDANA_TRY_ASSIGN(Document update, build());
    VELDANA_TRY_ASSIGN(auto stored, db::events_collection(db).find_one_and_update(filter, update));
    if (!stored) return AppError::not_found("event " + std::string(event_id) + std::string(not_found_suffix));
    return to_event_response(std::move(*stored));
}

} // namespace

Result<EventResponse> publish_event(const db::Database& db, const auth::AuthService& auth, std::string_view event_id) {
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(auth));
    VELDANA_TRY_ASSIGN(auto id, parse_event_id(event_id));
    const auto events = db::events_collection(db);
    std::optional<db::models::Event> written;
    for (int attempt = 0; !written; ++attempt) {
        if (attempt == kPublishAttempts) {
            return AppError::database({"publish: the event kept changing under the update", "WriteConflict"});
        }
        VELDANA_TRY_ASSIGN(auto found, events.find_one(owned_event_filter(id, user.user_id)));
        if (!found) return event_not_found(event_id);
        const db::models::Event& event = *found;
        const bool first = event.is_published != true;

        std::string slug;
        bson::ObjectId scope;
        if (first) {
            // Loaded by its owner's id, so the event always has a scope.
            scope = event.studio_id ? *event.studio_id : event.user_id.value_or(user.user_id);
            VELDANA_TRY_ASSIGN(slug, unique_slug(db, make_slug(event.name), scope, id));
        }
        const DateTime now{now_millis()};
        VELDANA_TRY_ASSIGN(auto share_token, kept_or_new(event.share_token));
        VELDANA_TRY_ASSIGN(auto view_all_token, kept_or_new(event.view_all_token));

        Document set;
        if (first) {
            set.append("is_published", true);
            set.append("public_slug", slug);
        }
        set.append("share_token", share_token);
        set.append("view_all_token", view_all_token);
        if (first) {
            set.append("shared_at", now);
            set.append("published_at", now);
        }
        set.append("last_updated_at", now);
        set.append("updated_at", now);
        if (first) set.append(std::string(db::slug_index::kScopeField), scope);

        // The write applies only to the state it was computed from; a racing
        // publish or token renewal in between makes it start over.
        Document filter = owned_event_filter(id, user.user_id);
        filter.append("is_published", first ? bson::Value(Document{{"$ne", true}}) : bson::Value(true));
        filter.append("share_token", token_unchanged(event.share_token));
        filter.append("view_all_token", token_unchanged(event.view_all_token));
        auto stored = events.find_one_and_update(filter, Document{{"$set", std::move(set)}});
        if (!stored && db::is_duplicate_key(stored.error())) continue;
        VELDANA_TRY(stored);
        if (*stored) written = std::move(**stored);
    }

    auto backfilled = db::backfill_sort_names(db, Document{{"event_id", id}});
    if (!backfilled) {
        log::warn(log_target, "publish: sort_name backfill failed",
                  {{"event_id", event_id}, {"error", backfilled.error().display()}});
    } else if (*backfilled > 0) {
        log::info(log_target, "publish: sort_name backfilled", {{"event_id", event_id}, {"backfilled", *backfilled}});
    }
    return to_event_response(std::move(*written));
}

Result<EventResponse> unpublish_event(const db::Database& db, const auth::AuthService& auth,
                                      std::string_view event_id) {
    return update_and_answer(
        db, auth, event_id, {},
        [] {
            return Result<Document>(
                Document{{"$set", Document{{"is_published", false}, {"updated_at", DateTime{now_millis()}}}}});
        },
        "");
}

Result<EventResponse> regenerate_share_tokens(const db::Database& db, const auth::AuthService& auth,
                                              std::string_view event_id) {
    return update_and_answer(
        db, auth, event_id, Document{{"is_published", true}},
        []() -> Result<Document> {
            VELDANA_TRY_ASSIGN(auto share_token, new_share_token());
            VELDANA_TRY_ASSIGN(auto view_all_token, new_share_token());
            const DateTime now{now_millis()};
            return Document{{"$set", Document{{"share_token", share_token},
                                              {"view_all_token", view_all_token},
                                              {"shared_at", now},
                                              {"updated_at", now}}}};
        },
        " (must be published first)");
}

Result<EventResponse> set_view_all_password(const db::Database& db, const auth::AuthService& auth,
                                            std::string_view event_id, const std::optional<std::string>& password) {
    // The gallery portal compares the visitor's entry with this text and the
    // share view shows it to the operator, so it is kept as entered; it is
    // never written to the log.
    return update_and_answer(
        db, auth, event_id, {},
        [&]() -> Result<Document> {
            const std::string trimmed = password ? text::trim_white_space(*password) : std::string();
            const DateTime now{now_millis()};
            if (!trimmed.empty()) {
                return Document{{"$set", Document{{"view_all_password", trimmed}, {"updated_at", now}}}};
            }
            return Document{{"$set", Document{{"updated_at", now}}}, {"$unset", Document{{"view_all_password", ""}}}};
        },
        "");
}

Result<EventResponse> set_event_expiry(const db::Database& db, const auth::AuthService& auth, std::string_view event_id,
                                       std::optional<std::int64_t> expires_at) {
    return update_and_answer(
        db, auth, event_id, {},
        [&]() -> Result<Document> {
            const DateTime now{now_millis()};
            if (expires_at) {
                return Document{{"$set", Document{{"expires_at", DateTime{*expires_at}}, {"updated_at", now}}}};
            }
            return Document{{"$set", Document{{"updated_at", now}}}, {"$unset", Document{{"expires_at", ""}}}};
        },
        "");
}

} // namespace veldana::events
