#pragma once

#include "auth/service.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "rt/cancellation.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Deleting an event, or chosen photos of one, at once from the records; the
// stored objects and face vectors go through clean-up jobs of the deletion
// sweeper, written before any record is removed and held until the removal is
// done, so that a failed removal never costs a listed photo its objects.
namespace veldana::events {

// What deletion needs of the job manager and the deletion queue.
struct DeletionServices {
    // Cancels the event's queued and running jobs (id in lower case); the number named.
    std::function<std::uint32_t(const std::string& event_id)> cancel_jobs;
    // Cancels the face jobs of the event's photos among the ids (lower case), waiting or running.
    std::function<std::uint32_t(const std::string& event_id, const std::vector<std::string>& photo_ids)>
        cancel_photo_jobs;
    // True once no job of the event runs any more.
    std::function<bool(const std::string& event_id)> wait_idle;
    // Writes the r2_keys jobs of `keys` and the event's vector job, held under
    // `hold` until released; the number of documents.
    std::function<Result<std::uint32_t>(const bson::ObjectId& event, const bson::ObjectId& user,
                                        std::vector<std::string> keys, const bson::ObjectId& hold)>
        enqueue_event_cleanup;
    // Writes the r2_keys jobs of `keys` and the photos' vector jobs, held likewise.
    std::function<Result<std::uint32_t>(const bson::ObjectId& event, const bson::ObjectId& user,
                                        std::vector<std::string> keys, std::vector<std::string> photo_ids,
                                        const bson::ObjectId& hold)>
        enqueue_photo_cleanup;
    // The held jobs run once the records are removed, and are dropped when nothing was.
    std::function<Status(const bson::ObjectId& hold)> release_cleanup;
    std::function<Status(const bson::ObjectId& hold)> discard_cleanup;
    std::function<void()> wake_sweeper;
    // The store's public base URL, so that URLs under it give their exact key.
    std::string public_base_url;
};

// Ownership first; then the event's jobs are stopped and waited for, its keys
// (photos, thumbnails, covers) queued, and only then the records removed.
// Photos inserted meanwhile are queued and removed as well. True when the event
// record was deleted by this call.
Result<bool> delete_event(const db::Database& db, const auth::AuthService& auth, std::string_view event_id,
                          const DeletionServices& services);

// The event's photos among `photo_ids`: clean-up queued, records removed, ids
// detached from the event. The number of records deleted.
Result<std::uint64_t> remove_photos_from_event(const db::Database& db, const auth::AuthService& auth,
                                               std::string_view event_id, const std::vector<std::string>& photo_ids,
                                               const DeletionServices& services);

} // namespace veldana::events
