/*
 * Picks up face work after the sidecar has been out of reach. A background thread waits on the
 * sidecar's health watch; once it reports healthy, the manager requeues the matching dead-lettered
 * jobs, and then the sidecar is asked for photos with lost vectors. For those, the order is mark
 * unprocessed, queue, sync the journal, acknowledge, so a failure on the way leaves the photo
 * unacknowledged. The thread shares a cancellation token with its owner and holds the manager only
 * weakly between rounds.
 */
#include "background/face_recovery.hpp"

#include "background/manager.hpp"
#include "db/collections.hpp"
#include "logging/log.hpp"

#include <vector>

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::background::face_recovery";

// A sidecar that answers is asked again at its next return, not in a loop.
constexpr std::chrono::hours kWaitLimit{24};

} // namespace

// Matches by prefix, so the error texts that face attempts record must keep these openings; a job
// whose text no longer matches stays dead-lettered.
bool sidecar_was_away(const std::string& error) {
    return error.starts_with(python_server::kNotRunning) || error.starts_with("python POST:");
}

std::size_t requeue_face_jobs_lost_to_sidecar(BackgroundManager& m) {
    const std::size_t queued = m.requeue_deadlettered_faces(sidecar_was_away);
    if (queued != 0) {
        // The jobs are queued by now, so a failed sync is logged and the count is still returned.
        if (auto st = m.sync_journal(); !st)
            log::warn(kTarget, "face jobs queued again but not yet on the disk", {{"error", st.error().display()}});
        log::info(kTarget, "face jobs that failed while the sidecar was away are queued again", {{"jobs", queued}});
    }
    return queued;
}

Result<std::size_t> queue_photos_with_lost_vectors(const db::Database& db, BackgroundManager& m,
                                                   const python_server::SidecarClient& sidecar,
                                                   const rt::CancellationToken& token) {
    VELDANA_TRY_ASSIGN(auto answer, sidecar.lost_photos(token));
    if (answer.status == 404) return std::size_t{0}; // a sidecar that keeps no such list
    if (!answer.is_success()) return AppError::unavailable("lost-photos answered " + std::to_string(answer.status));
    VELDANA_TRY_ASSIGN(auto body, answer.json());
    if (!body.is_object() || !body.contains("photos") || !body["photos"].is_array())
        return AppError::validation("lost-photos: expected {\"photos\": [...]}");
    std::vector<std::string> handled;
    std::size_t queued = 0;
    auto photos = db::photos_collection(db);
    for (const auto& p : body["photos"]) {
        if (!p.is_object()) continue;
        const std::string studio = p.value("studio_id", ""), event = p.value("event_id", ""),
                          photo = p.value("photo_id", "");
        const auto photo_oid = bson::ObjectId::from_hex(photo);
        const auto event_oid = bson::ObjectId::from_hex(event);
        if (!photo_oid || !event_oid || !bson::ObjectId::from_hex(studio)) {
            handled.push_back(photo); // nothing here can be done with it
            continue;
        }
        // By id and event, as the face jobs read it; a photo deleted since has nothing to redo.
        const bson::Document filter{{"_id", *photo_oid}, {"event_id", *event_oid}};
        // The test below uses the matched count, so a photo that was already unprocessed still
        // gets its job. A database error returns here before any acknowledgement, also for photos
        // handled earlier in this pass.
        VELDANA_TRY_ASSIGN(
            auto marked, photos.update_one(filter, bson::Document{{"$set", bson::Document{{"is_processed", false}}}}));
        if (marked.matched_count == 0) {
            handled.push_back(photo);
            continue;
        }
        // Deferred leaves the disk to the single sync after the loop.
        auto job = m.enqueue_face({event, studio, photo}, std::nullopt, Durability::Deferred);
        if (job) ++queued;
        // Already queued counts as handled; any other failure leaves it for the next return.
        if (job || job.error().is(AppError::Variant::Validation)) handled.push_back(photo);
    }
    // Has to come before the acknowledgement: when the sync fails the function returns, and the
    // sidecar is not told that photos are handled whose jobs may not be on the disk.
    VELDANA_TRY(m.sync_journal());
    if (!handled.empty()) {
        auto ack = sidecar.ack_lost_photos(handled, token);
        if (!ack || !ack->is_success())
            log::warn(kTarget, "lost face vectors queued again but not acknowledged; asked again at the next return",
                      {{"error", ack ? "status " + std::to_string(ack->status) : ack.error().display()}});
    }
    if (queued != 0)
        log::warn(kTarget, "the sidecar lost face vectors; their photos are processed again", {{"photos", queued}});
    return queued;
}

std::shared_ptr<FaceRecovery> FaceRecovery::start(std::optional<db::Database> db, std::weak_ptr<BackgroundManager> m,
                                                  Sidecar sidecar) {
    std::shared_ptr<FaceRecovery> r(new FaceRecovery());
    // Without a sidecar no thread is started, and stop() has nothing to join.
    if (!sidecar) return r;
    // The lambda takes a copy of the token and not r, so the thread does not keep its own
    // FaceRecovery alive and the destructor can still run.
    r->thread_ = std::thread([token = r->token_, db = std::move(db), m = std::move(m), sidecar] {
        const auto& watch = sidecar->watch();
        while (!token.is_cancelled()) {
            // False can mean the time limit or a cancel; the loop condition tells them apart.
            if (!watch.wait_health(true, token, kWaitLimit)) continue;
            auto manager = m.lock();
            if (!manager) return;
            requeue_face_jobs_lost_to_sidecar(*manager);
            if (db) {
                if (auto n = queue_photos_with_lost_vectors(*db, *manager, *sidecar, token);
                    !n && !token.is_cancelled())
                    log::warn(kTarget, "could not ask the sidecar which face vectors it lost",
                              {{"error", n.error().display()}});
            }
            // Dropped before the long wait, or this thread would keep the manager alive for up to
            // 24 hours.
            manager.reset();
            // Waiting for the sidecar to go away gives one round per healthy spell. The result is
            // ignored, so a spell longer than the limit leads to another round.
            watch.wait_health(false, token, kWaitLimit);
        }
    });
    return r;
}

FaceRecovery::~FaceRecovery() { stop(); }

void FaceRecovery::stop() {
    // The loop ends on the token, so the cancel must come before the join. The id check keeps the
    // thread from joining itself.
    token_.cancel();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

} // namespace veldana::background
