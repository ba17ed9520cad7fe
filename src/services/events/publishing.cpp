#include "events/publishing.hpp"

#include "auth/guard.hpp"
#include "db/collections.hpp"
#include "db/migrations.hpp"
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

// The shared frame of the share settings: guard, id, one update, the reload.
template <typename BuildUpdate>
Result<EventResponse> update_and_reload(const db::Database& db, const auth::AuthService& auth,
                                        std::string_view event_id, Document filter_extra, BuildUpdate build,
                                        std::optional<std::string> not_found_suffix) {
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(auth));
    VELDANA_TRY_ASSIGN(auto id, parse_event_id(event_id));
    Document filter = owned_event_filter(id, user.user_id);
    for (auto& e : filter_extra) filter.append(e.key, std::move(e.value));
    VELDANA_TRY_ASSIGN(Document update, build());
    VELDANA_TRY_ASSIGN(auto result, db::events_collection(db).update_one(filter, update));
    if (not_found_suffix && result.matched_count == 0) {
        return AppError::not_found("event " + std::string(event_id) + *not_found_suffix);
    }
    return find_user_event(db, auth, event_id);
}

} // namespace

Result<EventResponse> publish_event(const db::Database& db, const auth::AuthService& auth, std::string_view event_id) {
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(auth));
    VELDANA_TRY_ASSIGN(auto id, parse_event_id(event_id));
    const auto events = db::events_collection(db);
    VELDANA_TRY_ASSIGN(auto found, events.find_one(owned_event_filter(id, user.user_id)));
    if (!found) return event_not_found(event_id);
    const db::models::Event& event = *found;
    const bool first = event.is_published != true;

    std::string slug;
    if (first) {
        // Loaded by its owner's id, so the event always has a scope.
        const bson::ObjectId scope = event.studio_id ? *event.studio_id : event.user_id.value_or(user.user_id);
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
    VELDANA_TRY(events.update_one(owned_event_filter(id, user.user_id), Document{{"$set", std::move(set)}}));

    auto backfilled = db::backfill_sort_names(db, Document{{"event_id", id}});
    if (!backfilled) {
        log::warn(log_target, "publish: sort_name backfill failed",
                  {{"event_id", event_id}, {"error", backfilled.error().display()}});
    } else if (*backfilled > 0) {
        log::info(log_target, "publish: sort_name backfilled", {{"event_id", event_id}, {"backfilled", *backfilled}});
    }
    return find_user_event(db, auth, event_id);
}

Result<EventResponse> unpublish_event(const db::Database& db, const auth::AuthService& auth,
                                      std::string_view event_id) {
    return update_and_reload(
        db, auth, event_id, {},
        [] {
            return Result<Document>(
                Document{{"$set", Document{{"is_published", false}, {"updated_at", DateTime{now_millis()}}}}});
        },
        std::nullopt);
}

Result<EventResponse> regenerate_share_tokens(const db::Database& db, const auth::AuthService& auth,
                                              std::string_view event_id) {
    return update_and_reload(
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
        std::string(" (must be published first)"));
}

Result<EventResponse> set_view_all_password(const db::Database& db, const auth::AuthService& auth,
                                            std::string_view event_id, const std::optional<std::string>& password) {
    // The gallery portal compares the visitor's entry with this text and the
    // share view shows it to the operator, so it is kept as entered; it is
    // never written to the log.
    return update_and_reload(
        db, auth, event_id, {},
        [&]() -> Result<Document> {
            const std::string trimmed = password ? text::trim_white_space(*password) : std::string();
            const DateTime now{now_millis()};
            if (!trimmed.empty()) {
                return Document{{"$set", Document{{"view_all_password", trimmed}, {"updated_at", now}}}};
            }
            return Document{{"$set", Document{{"updated_at", now}}}, {"$unset", Document{{"view_all_password", ""}}}};
        },
        std::string());
}

Result<EventResponse> set_event_expiry(const db::Database& db, const auth::AuthService& auth, std::string_view event_id,
                                       std::optional<std::int64_t> expires_at) {
    return update_and_reload(
        db, auth, event_id, {},
        [&]() -> Result<Document> {
            const DateTime now{now_millis()};
            if (expires_at) {
                return Document{{"$set", Document{{"expires_at", DateTime{*expires_at}}, {"updated_at", now}}}};
            }
            return Document{{"$set", Document{{"updated_at", now}}}, {"$unset", Document{{"expires_at", ""}}}};
        },
        std::string());
}

} // namespace veldana::events
