/*
 * Removes an event or some of its photos in a fixed order that keeps records and stored objects in
 * step. Both operations look the event up under the calling user, collect object keys while the
 * photo records still exist, and queue clean-up jobs under a freshly generated hold id. Only then
 * do they delete records; a failed first photo deletion discards the held jobs, a successful one
 * leads to their release and a wake-up of the sweeper. Database, queue and job manager errors go
 * back to the caller as results.
 */
#include "events/deletion.hpp"

#include "auth/guard.hpp"
#include "db/collections.hpp"
#include "events/editing.hpp"
#include "events/object_keys.hpp"
#include "events/response.hpp"
#include "logging/log.hpp"

#include <set>

namespace veldana::events {

namespace {

using bson::Document;

// Rounds of "photos that appeared meanwhile" after the event record is gone:
// only direct uploads that passed their check before it can still land.
constexpr int kLateRounds = 3;

// Builds the operand of the "$in" filters, which needs BSON values rather than a C++ vector.
bson::Array id_array(const std::vector<bson::ObjectId>& ids) {
    bson::Array a;
    for (const auto& id : ids) a.push_back(id);
    return a;
}

// The clean-up queue takes photo ids as text, the database filters take them as ObjectIds.
std::vector<std::string> hex_ids(const std::vector<bson::ObjectId>& ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.push_back(id.to_hex());
    return out;
}

} // namespace

Result<bool> delete_event(const db::Database& db, const auth::AuthService& auth, std::string_view event_id,
                          const DeletionServices& services) {
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(auth));
    VELDANA_TRY_ASSIGN(auto id, parse_event_id(event_id));
    // The same filter finds the event and later deletes it, so the user id is checked again at the
    // moment of deletion.
    const Document owned = owned_event_filter(id, user.user_id);
    // Ownership before any job is touched: another studio's id cancels nothing.
    VELDANA_TRY_ASSIGN(auto event, db::events_collection(db).find_one(owned));
    if (!event) return event_not_found(event_id);

    // Job lookups use the parsed id written back as hex, so the caller's letter case makes no
    // difference.
    const std::string id_text = id.to_hex();
    const std::uint32_t cancelled = services.cancel_jobs(id_text);
    if (cancelled > 0) {
        log::info(log_target, "cancelled in-flight jobs for event", {{"event_id", event_id}, {"cancelled", cancelled}});
    }
    // A running upload could still insert a photo after the records are gone.
    if (!services.wait_idle(id_text)) {
        // At this point jobs are cancelled but nothing is queued or deleted, so the whole call can
        // be repeated.
        return AppError::unavailable("jobs of event " + std::string(event_id) + " are still stopping; try again");
    }

    // Photos are matched by event alone, as ownership is settled above. The late rounds reuse this
    // filter.
    const Document of_event{{"event_id", id}};
    std::vector<bson::ObjectId> photo_ids;
    // Fills keys and ids in one pass, so the ids deleted below belong to the photos whose keys
    // were collected.
    VELDANA_TRY_ASSIGN(auto keys, collect_photo_keys(db, of_event, services.public_base_url, &photo_ids));
    for (const auto* url : {&event->portrait_cover_url, &event->landscape_cover_url}) {
        // An event may have neither cover, and a URL that yields no key adds nothing to the queue.
        if (!*url) continue;
        if (auto key = key_from_url(**url, services.public_base_url)) keys.push_back(std::move(*key));
    }
    // Read before the vector is moved away, for the log line at the end.
    const std::size_t key_count = keys.size();
    // Queued before anything is removed, so that a crash after this leaves
    // objects queued, never leaked; held until the removal is done, so that a
    // failed removal costs no listed photo its objects.
    const bson::ObjectId hold = bson::ObjectId::generate();
    VELDANA_TRY_ASSIGN(std::uint32_t cleanup_jobs,
                       services.enqueue_event_cleanup(id, user.user_id, std::move(keys), hold));
    std::uint64_t photos_deleted = 0;
    if (!photo_ids.empty()) {
        // Deletes by the collected ids, not by event: a photo inserted since then has no key
        // queued yet and must stay for the late rounds to find.
        auto removed = db::photos_collection(db).delete_many(Document{{"_id", Document{{"$in", id_array(photo_ids)}}}});
        // The event record still stands here, so the caller can try again. The result of the
        // discard is ignored in favour of the removal error.
        if (!removed) {
            (void)services.discard_cleanup(hold);
            return std::move(removed).error();
        }
        photos_deleted += static_cast<std::uint64_t>(removed->deleted_count);
    }
    // From here on records are gone: the clean-up is released whatever follows,
    // and what a record still names (an event left behind) is kept when it runs.
    auto finish = [&]() -> Status {
        VELDANA_TRY(services.release_cleanup(hold));
        services.wake_sweeper();
        return ok_status();
    };
    auto deleted = db::events_collection(db).delete_one(owned);
    if (!deleted) {
        (void)finish();
        return std::move(deleted).error();
    }

    std::size_t late_keys = 0;
    // Stops at the first round that finds nothing. If round one finds two photos and round two
    // none, the third is not run.
    for (int round = 0; round < kLateRounds; ++round) {
        std::vector<bson::ObjectId> late_ids;
        auto late = collect_photo_keys(db, of_event, services.public_base_url, &late_ids);
        if (!late) {
            (void)finish();
            return std::move(late).error();
        }
        // Tests ids, not keys, because a photo without any stored object still has a record to
        // delete.
        if (late_ids.empty()) break;
        late_keys += late->size();
        // Uses the same hold, so a single release covers the first batch and the late ones. The
        // jobs are again written before the records go.
        auto jobs = services.enqueue_photo_cleanup(id, user.user_id, std::move(*late), hex_ids(late_ids), hold);
        if (!jobs) {
            (void)finish();
            return std::move(jobs).error();
        }
        cleanup_jobs += *jobs;
        auto removed = db::photos_collection(db).delete_many(Document{{"_id", Document{{"$in", id_array(late_ids)}}}});
        if (!removed) {
            (void)finish();
            return std::move(removed).error();
        }
        photos_deleted += static_cast<std::uint64_t>(removed->deleted_count);
    }
    // A failed release is returned as an error although the records are already gone.
    VELDANA_TRY(finish());
    log::info(log_target, "event deleted; storage cleanup queued",
              {{"event_id", event_id},
               {"photos_deleted", photos_deleted},
               {"r2_keys", static_cast<std::uint64_t>(key_count + late_keys)},
               {"cleanup_jobs", static_cast<std::uint64_t>(cleanup_jobs)}});
    // False when another call removed the event record between the lookup and the deletion, even
    // if photos were deleted here.
    return deleted->deleted_count > 0;
}

Result<std::uint64_t> remove_photos_from_event(const db::Database& db, const auth::AuthService& auth,
                                               std::string_view event_id, const std::vector<std::string>& photo_ids,
                                               const DeletionServices& services) {
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(auth));
    VELDANA_TRY_ASSIGN(auto id, parse_event_id(event_id));
    VELDANA_TRY_ASSIGN(auto requested, parse_photo_ids(photo_ids));
    // Returns before any database access, so an empty request does not even check that the event
    // exists.
    if (requested.empty()) return std::uint64_t{0};
    const Document owned = owned_event_filter(id, user.user_id);
    VELDANA_TRY_ASSIGN(auto event, db::events_collection(db).find_one(owned));
    if (!event) return event_not_found(event_id);

    // Both conditions must hold, so ids from another event drop out. For A, B and C with C
    // elsewhere, only A and B are found, cleaned up and counted.
    const Document selection{{"_id", Document{{"$in", id_array(requested)}}}, {"event_id", id}};
    std::vector<bson::ObjectId> found;
    VELDANA_TRY_ASSIGN(auto keys, collect_photo_keys(db, selection, services.public_base_url, &found));
    const std::set<bson::ObjectId> of_event(found.begin(), found.end());
    std::vector<std::string> to_clean;
    for (const auto& r : requested)
        if (of_event.contains(r)) to_clean.push_back(r.to_hex());
    const std::size_t key_count = keys.size();
    // Their face jobs have nothing left to do: left waiting they would fail on a missing photo.
    if (services.cancel_photo_jobs && !to_clean.empty()) {
        if (const auto n = services.cancel_photo_jobs(id.to_hex(), to_clean); n > 0)
            log::info(log_target, "cancelled face jobs of removed photos", {{"event_id", event_id}, {"cancelled", n}});
    }
    std::uint32_t cleanup_jobs = 0;
    // Queued before the records go and held until they have, as for a whole event.
    const bson::ObjectId hold = bson::ObjectId::generate();
    // When no requested photo exists nothing is queued, yet the code runs on to detach the ids
    // from the event.
    if (!keys.empty() || !to_clean.empty()) {
        VELDANA_TRY_ASSIGN(cleanup_jobs,
                           services.enqueue_photo_cleanup(id, user.user_id, std::move(keys), to_clean, hold));
    }
    std::uint64_t photos_deleted = 0;
    if (!found.empty()) {
        // Repeats the event condition, so a photo whose event_id changed since the lookup is not
        // deleted.
        auto removed = db::photos_collection(db).delete_many(
            Document{{"_id", Document{{"$in", id_array(found)}}}, {"event_id", id}});
        if (!removed) {
            (void)services.discard_cleanup(hold);
            return std::move(removed).error();
        }
        photos_deleted = static_cast<std::uint64_t>(removed->deleted_count);
    }
    VELDANA_TRY(services.release_cleanup(hold));
    services.wake_sweeper();
    // Pulls the requested ids, not just those found, which also clears ids whose photo record is
    // already gone. If this update fails the photos stay deleted, and repeating the call still
    // reaches the pull.
    VELDANA_TRY(db::events_collection(db).update_one(
        owned, Document{{"$pull", Document{{"photos", Document{{"$in", id_array(requested)}}}}},
                        {"$set", Document{{"updated_at", bson::DateTime{now_millis()}}}}}));
    log::info(log_target, "photos deleted; storage cleanup queued",
              {{"event_id", event_id},
               {"requested", static_cast<std::uint64_t>(photo_ids.size())},
               {"photos_deleted", photos_deleted},
               {"r2_keys", static_cast<std::uint64_t>(key_count)},
               {"cleanup_jobs", static_cast<std::uint64_t>(cleanup_jobs)}});
    return photos_deleted;
}

} // namespace veldana::events
