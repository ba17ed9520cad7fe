/*
 * Queues the removal of stored objects, open multipart uploads and vectors as job documents in the
 * database, and works them off on a background thread. A job begins pending, or held under an id
 * until release_cleanup frees it or discard_cleanup drops it; claiming makes it running, success
 * deletes it, and failure puts it back to pending with a later due time. DeletionSweeper repeats
 * recovery, the sweep for unowned uploads, the drain and a wait that wake cuts short. Key, photo
 * and event jobs look at the records again before deleting, since a job may run long after it was
 * written.
 */
#include "background/deletion_queue.hpp"

#include "background/face_queue.hpp"
#include "background/job.hpp"
#include "background/upload_pipeline.hpp"
#include "db/collections.hpp"
#include "http/client.hpp"
#include "logging/log.hpp"
#include "text/lower_case.hpp"

#include <map>
#include <set>

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::background::deletion_queue";

db::Collection jobs_of(const db::Database& db) { return db.collection(db::kDeletionJobsCollection); }

bson::Document job_head(std::string_view kind, const bson::ObjectId& event_id, const bson::ObjectId& user_id) {
    return bson::Document{{"kind", kind}, {"event_id", event_id}, {"user_id", user_id}};
}

// A status that claim_next_deletion_job does not match, so a held job rests until a release or the
// recovery of a later run turns it to pending.
constexpr std::string_view kHeld = "held";
constexpr std::chrono::milliseconds kFirstDrainRetry{1'000};

// Fields that each kind of job ends with. attempts must be an int32, the one type attempts_of
// reads, and next_attempt_at is now, so a job that is not held is due at once.
void job_tail(bson::Document& doc, bson::DateTime now, const std::optional<bson::ObjectId>& hold) {
    doc.append("status", hold ? kHeld : std::string_view("pending"));
    doc.append("attempts", std::int32_t{0});
    doc.append("next_attempt_at", now);
    doc.append("created_at", now);
    if (hold) doc.append("hold", *hold);
}

void add_key_jobs(std::vector<bson::Document>& docs, const bson::ObjectId& event_id, const bson::ObjectId& user_id,
                  const std::vector<std::string>& keys, bson::DateTime now, const std::optional<bson::ObjectId>& hold) {
    // Cuts the keys into runs so that one job stays bounded: if the limit were 100, 250 keys would
    // give jobs of 100, 100 and 50. No keys give no job.
    for (std::size_t i = 0; i < keys.size(); i += kKeysPerDeletionJob) {
        bson::Array run;
        for (std::size_t k = i; k < std::min(keys.size(), i + kKeysPerDeletionJob); ++k) run.push_back(keys[k]);
        bson::Document doc = job_head("r2_keys", event_id, user_id);
        doc.append("keys", std::move(run));
        job_tail(doc, now, hold);
        docs.push_back(std::move(doc));
    }
}

// The keys no photo record (original or thumbnail), no event cover and no
// studio logo names now. Records hold keys, covers, logos and older records public URLs.
Result<std::vector<std::string>> unnamed_keys(const SweeperDeps& deps, const std::vector<std::string>& keys) {
    // Each spelling leads back to its key, so a hit on a URL protects the same object as a hit on
    // the key. Spellings that coincide collapse into one entry.
    std::map<std::string, std::string> forms; // key or URL as stored -> key
    for (const auto& k : keys) {
        forms.emplace(k, k);
        forms.emplace(public_url(k), k);
        if (deps.storage && !deps.storage->public_base_url().empty()) forms.emplace(deps.storage->object_url(k), k);
    }
    bson::Array stored;
    for (const auto& entry : forms) stored.push_back(entry.first);
    std::set<std::string> named;
    // One query per collection, matching any spelling in any of the given fields. A failed read is
    // returned as an error and not as "nothing found", or a store outage would let objects that
    // are still in use be deleted.
    auto collect = [&](std::string_view collection, std::initializer_list<std::string_view> fields) -> Status {
        bson::Array either;
        bson::Document projection;
        for (auto f : fields) {
            either.push_back(bson::Document{{std::string(f), bson::Document{{"$in", stored}}}});
            projection.append(std::string(f), std::int32_t{1});
        }
        db::FindOptions options;
        options.projection = std::move(projection);
        VELDANA_TRY_ASSIGN(auto cursor, deps.db.collection(collection).find(bson::Document{{"$or", either}}, options));
        for (;;) {
            VELDANA_TRY_ASSIGN(auto doc, cursor.next());
            if (!doc) return ok_status();
            for (auto f : fields) {
                const bson::Value* v = doc->get(f);
                if (!v || !v->is_string()) continue;
                // A matched record can hold an unrelated value in its other field, so each value
                // is looked up again before its key counts as named.
                if (auto it = forms.find(v->as_string()); it != forms.end()) named.insert(it->second);
            }
        }
    };
    VELDANA_TRY(collect(db::kPhotosCollection, {"r2_key", "thumbnail_r2_key"}));
    VELDANA_TRY(collect(db::kEventsCollection, {"portrait_cover_url", "landscape_cover_url"}));
    VELDANA_TRY(collect(db::kStudioSettingsCollection, {"studio_logo_url"}));
    std::vector<std::string> out;
    for (const auto& k : keys)
        if (!named.contains(k)) out.push_back(k);
    if (out.size() < keys.size())
        log::info(kTarget, "deletion job keeps keys that records name again",
                  {{"kept", static_cast<std::uint64_t>(keys.size() - out.size())}});
    return out;
}

// The photos among `ids` that have no record now.
Result<std::vector<std::string>> removed_photos(const db::Database& db, const std::vector<std::string>& ids) {
    // An id that is not valid hex cannot be looked up. It is left out of the query and so comes
    // back as removed, since no record can carry it.
    bson::Array oids;
    for (const auto& id : ids)
        if (auto oid = bson::ObjectId::from_hex(id)) oids.push_back(*oid);
    db::FindOptions options;
    options.projection = bson::Document{{"_id", std::int32_t{1}}};
    VELDANA_TRY_ASSIGN(
        auto cursor,
        db.collection(db::kPhotosCollection).find(bson::Document{{"_id", bson::Document{{"$in", oids}}}}, options));
    std::set<std::string> present;
    for (;;) {
        VELDANA_TRY_ASSIGN(auto doc, cursor.next());
        if (!doc) break;
        if (const bson::Value* v = doc->get("_id"); v && v->is<bson::ObjectId>())
            present.insert(v->as_object_id().to_hex());
    }
    // to_hex gives lower-case digits, so the listed id is lowered for the comparison; the result
    // keeps the spelling the job had.
    std::vector<std::string> out;
    for (const auto& id : ids)
        if (!present.contains(text::ascii_lower(id))) out.push_back(id);
    return out;
}

Result<std::uint32_t> insert_all(const db::Database& db, std::vector<bson::Document> docs) {
    if (docs.empty()) return std::uint32_t{0};
    // Counted before the documents are moved away.
    const auto n = static_cast<std::uint32_t>(docs.size());
    VELDANA_TRY(jobs_of(db).insert_many(std::move(docs)));
    return n;
}

// This reader and the three below never fail: a missing field or one of another type reads as
// empty or zero, and the callers decide what that means for the job.
std::vector<std::string> strings_of(const bson::Document& job, std::string_view key) {
    std::vector<std::string> out;
    const bson::Value* v = job.get(key);
    if (!v || !v->is_array()) return out;
    for (const auto& e : v->as_array())
        if (e.is_string()) out.push_back(e.as_string());
    return out;
}

std::string text_of(const bson::Document& job, std::string_view key) {
    const bson::Value* v = job.get(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

std::string hex_of(const bson::Document& job, std::string_view key) {
    const bson::Value* v = job.get(key);
    return v && v->is<bson::ObjectId>() ? v->as_object_id().to_hex() : std::string();
}

std::int32_t attempts_of(const bson::Document& job) {
    const bson::Value* v = job.get("attempts");
    return v && v->is<std::int32_t>() ? v->as_int32() : 0;
}

// The uploads a claim recorded, aborted; nothing on success, else the failure text.
Expected<void, std::string> abort_owned_uploads(const bson::Document& job, const SweeperDeps& deps,
                                                const rt::CancellationToken& token) {
    const bson::Value* v = job.get("uploads");
    if (!v || !v->is_array() || v->as_array().empty()) return {};
    // Uploads are recorded but cannot be aborted now. That is a failure, so the job and its upload
    // ids are kept for a later try.
    if (!deps.storage) return "no object store configured";
    for (const auto& e : v->as_array()) {
        if (!e.is_document()) continue;
        const std::string key = text_of(e.as_document(), "key");
        const std::string id = text_of(e.as_document(), "upload_id");
        if (key.empty() || id.empty()) continue;
        // The first failure ends the loop and fails the whole job; the list in the job is not
        // shortened, so the retry goes through it from the start.
        if (auto st = deps.storage->abort_upload(key, id, token); !st) return st.error().display();
    }
    return {};
}

// Nothing on success, else the failure text.
Expected<void, std::string> outcome_of(const Result<http::Response>& answer) {
    if (!answer) return "request failed: " + answer.error().display();
    if (!answer->is_success()) return "sidecar returned " + status_line(answer->status);
    return {};
}

bool sidecar_reachable(const SweeperDeps& deps) { return deps.sidecar && deps.sidecar->endpoint(); }

} // namespace

// Both folder layouts an event's objects can lie under, with and without the studio. The closing
// slash confines a listing to the event's own folder.
std::vector<std::string> event_upload_prefixes(const bson::ObjectId& event_id, const bson::ObjectId& user_id) {
    return {"studios/" + user_id.to_hex() + "/events/" + event_id.to_hex() + "/", "events/" + event_id.to_hex() + "/"};
}

// Returns the number of jobs written: one per run of keys, plus one for open uploads and one for
// vectors, so an event without keys still gets two. With a hold they all wait for release_cleanup
// or discard_cleanup under that id.
Result<std::uint32_t> enqueue_event_cleanup(const db::Database& db, const bson::ObjectId& event_id,
                                            const bson::ObjectId& user_id, const std::vector<std::string>& keys,
                                            const std::optional<bson::ObjectId>& hold) {
    const auto now = bson::DateTime::now();
    // Noted before anything goes: a start after a crash from here on drops the
    // event's saved jobs instead of keeping them for a restore.
    db::UpdateOptions upsert;
    // An upsert makes a repeated deletion of the same event refresh the note instead of failing on
    // its _id.
    upsert.upsert = true;
    VELDANA_TRY(db.collection(kDeletedEventsCollection)
                    .update_one(bson::Document{{"_id", event_id}},
                                bson::Document{{"$set", bson::Document{{"user_id", user_id}, {"deleted_at", now}}}},
                                upsert));
    std::vector<bson::Document> docs;
    add_key_jobs(docs, event_id, user_id, keys, now, hold);
    // Whatever upload of the event is still open (a killed run's, one whose abort
    // failed) is billed for its parts until someone aborts it.
    bson::Document uploads = job_head("r2_uploads", event_id, user_id);
    bson::Array prefixes;
    for (auto& p : event_upload_prefixes(event_id, user_id)) prefixes.push_back(std::move(p));
    uploads.append("prefixes", std::move(prefixes));
    job_tail(uploads, now, hold);
    docs.push_back(std::move(uploads));
    bson::Document vectors = job_head("qdrant_event", event_id, user_id);
    job_tail(vectors, now, hold);
    docs.push_back(std::move(vectors));
    return insert_all(db, std::move(docs));
}

// Key jobs and vector jobs are separate, so a sidecar that is down does not delay the removal of
// the objects. Photo ids are stored as text, the form removed_photos and the sidecar call take.
// Two empty lists write nothing and return 0.
Result<std::uint32_t> enqueue_photo_cleanup(const db::Database& db, const bson::ObjectId& event_id,
                                            const bson::ObjectId& user_id, const std::vector<std::string>& keys,
                                            const std::vector<std::string>& photo_ids,
                                            const std::optional<bson::ObjectId>& hold) {
    const auto now = bson::DateTime::now();
    std::vector<bson::Document> docs;
    add_key_jobs(docs, event_id, user_id, keys, now, hold);
    for (std::size_t i = 0; i < photo_ids.size(); i += kPhotosPerDeletionJob) {
        bson::Array run;
        for (std::size_t k = i; k < std::min(photo_ids.size(), i + kPhotosPerDeletionJob); ++k)
            run.push_back(photo_ids[k]);
        bson::Document doc = job_head("qdrant_photos", event_id, user_id);
        doc.append("photo_ids", std::move(run));
        job_tail(doc, now, hold);
        docs.push_back(std::move(doc));
    }
    return insert_all(db, std::move(docs));
}

// Makes the jobs of one hold due now. The status in the filter turns a second release into a
// no-op, and finding no job is still a success. The hold id goes away with the status, so the job
// no longer belongs to its claim.
Status release_cleanup(const db::Database& db, const bson::ObjectId& hold) {
    VELDANA_TRY(jobs_of(db).update_many(
        bson::Document{{"hold", hold}, {"status", kHeld}},
        bson::Document{{"$set", bson::Document{{"status", "pending"}, {"next_attempt_at", bson::DateTime::now()}}},
                       {"$unset", bson::Document{{"hold", ""}}}}));
    return ok_status();
}

// Only jobs still held are dropped: once released, a job stays in the queue even if a discard
// comes late.
Status discard_cleanup(const db::Database& db, const bson::ObjectId& hold) {
    VELDANA_TRY(jobs_of(db).delete_many(bson::Document{{"hold", hold}, {"status", kHeld}}));
    return ok_status();
}

// Builds the callbacks that tie an upload to the queue. claim stores the keys in held jobs,
// own_upload adds a multipart id to them, and then settle drops the claim or abandon turns it into
// a real deletion. If the process dies in between, recover_stale_deletion_jobs releases the claim
// at the next start. Each callback holds its own database handle, so none refers to this
// function's arguments after it returns.
photos::ObjectLedger object_ledger(db::Database db, std::function<void()> wake) {
    photos::ObjectLedger ledger;
    ledger.claim = [db](const bson::ObjectId& event, const bson::ObjectId& user,
                        const std::vector<std::string>& keys) -> Result<bson::ObjectId> {
        const bson::ObjectId hold = bson::ObjectId::generate();
        std::vector<bson::Document> docs;
        // Many keys may become several jobs; they share the one hold, so settle and abandon act on
        // all of them together.
        add_key_jobs(docs, event, user, keys, bson::DateTime::now(), hold);
        VELDANA_TRY(insert_all(db, std::move(docs)));
        return hold;
    };
    ledger.own_upload = [db](const bson::ObjectId& hold, std::string_view key, std::string_view upload_id) -> Status {
        VELDANA_TRY_ASSIGN(
            auto r,
            jobs_of(db).update_one(
                bson::Document{{"hold", hold}, {"status", kHeld}},
                bson::Document{
                    {"$push", bson::Document{{"uploads", bson::Document{{"key", key}, {"upload_id", upload_id}}}}}}));
        // No match means the claim was settled, released or recovered. Success here would leave an
        // upload id that no job names, so the caller has to hear of it.
        if (r.matched_count == 0) return AppError::unknown("object claim not found for multipart upload");
        return ok_status();
    };
    ledger.settle = [db](const bson::ObjectId& hold) { return discard_cleanup(db, hold); };
    // Finds claims by key instead of by hold, for callers that no longer have the id. Jobs already
    // pending are not touched; their keys go through the record check when they run.
    ledger.settle_keys = [db](const std::vector<std::string>& keys) -> Status {
        if (keys.empty()) return ok_status();
        bson::Array named;
        for (const auto& k : keys) named.push_back(k);
        VELDANA_TRY(jobs_of(db).delete_many(bson::Document{
            {"status", kHeld}, {"kind", "r2_keys"}, {"keys", bson::Document{{"$in", std::move(named)}}}}));
        return ok_status();
    };
    // The sweeper is woken only after the release has succeeded, as a wake before it could find
    // nothing due and go back to its idle wait. wake may be empty; the jobs then wait for the next
    // round.
    ledger.abandon = [db, wake = std::move(wake)](const bson::ObjectId& hold) -> Status {
        VELDANA_TRY(release_cleanup(db, hold));
        if (wake) wake();
        return ok_status();
    };
    return ledger;
}

// Doubles from 5 seconds up to 600. Claiming has already counted the attempt, so the first failure
// waits 5 << 1 = 10 seconds, the sixth 320, and from the seventh on 600, as 640 would pass the
// limit. The early return also keeps the shift small for any count.
std::int64_t deletion_retry_secs(std::int32_t attempts) {
    if (attempts >= 7) return 600;
    return std::min<std::int64_t>(5ll << std::max(0, attempts), 600);
}

// Releases what an ended run left, and returns how many jobs it changed. The strict bound on
// run_start spares claims and holds of the present run, so a repeated call stays correct while new
// jobs are being made. Freed claims need no look at the records here: execute_deletion_job drops
// every key that a record names.
Result<std::int64_t> recover_stale_deletion_jobs(const db::Database& db, bson::DateTime run_start) {
    // What was claimed or held before this run started was left by a run that ended.
    const bson::Document before{{"$lt", run_start}};
    VELDANA_TRY_ASSIGN(
        auto r,
        jobs_of(db).update_many(bson::Document{{"status", "running"}, {"claimed_at", before}},
                                bson::Document{{"$set", bson::Document{{"status", "pending"},
                                                                       {"next_attempt_at", bson::DateTime::now()}}}}));
    VELDANA_TRY_ASSIGN(
        auto held,
        jobs_of(db).update_many(
            bson::Document{{"status", kHeld}, {"created_at", before}},
            bson::Document{{"$set", bson::Document{{"status", "pending"}, {"next_attempt_at", bson::DateTime::now()}}},
                           {"$unset", bson::Document{{"hold", ""}}}}));
    return r.modified_count + held.modified_count;
}

// Aborts multipart uploads that no job names, for ids an earlier run received but did not get to
// record. Returns the number aborted. An error in listing or in reading the owners returns before
// the first abort, so an incomplete list of owners is never acted on.
Result<std::uint64_t> abort_unowned_uploads(const SweeperDeps& deps, bson::DateTime run_start,
                                            const rt::CancellationToken& token) {
    if (!deps.storage) return std::uint64_t{0};
    // Listed before the owners are read: an upload recorded meanwhile is then found named.
    std::vector<storage::s3::OpenUpload> open;
    for (auto folder : kObjectFolders) {
        VELDANA_TRY_ASSIGN(auto some, deps.storage->list_open_uploads(folder, token));
        open.insert(open.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    if (open.empty()) return std::uint64_t{0};
    // Upload ids from jobs in any status count as owned: the job that names one aborts it when its
    // turn comes.
    std::set<std::string> owned;
    db::FindOptions options;
    options.projection = bson::Document{{"uploads", std::int32_t{1}}};
    VELDANA_TRY_ASSIGN(auto cursor,
                       jobs_of(deps.db).find(bson::Document{{"uploads", bson::Document{{"$exists", true}}}}, options));
    for (;;) {
        VELDANA_TRY_ASSIGN(auto doc, cursor.next());
        if (!doc) break;
        const bson::Value* v = doc->get("uploads");
        if (!v || !v->is_array()) continue;
        for (const auto& e : v->as_array())
            if (e.is_document()) owned.insert(text_of(e.as_document(), "upload_id"));
    }
    std::uint64_t aborted = 0;
    for (const auto& u : open) {
        if (owned.contains(u.upload_id)) continue;
        // One begun in this run may be between its id and its record.
        const auto initiated = parse_rfc3339(u.initiated);
        if (!initiated ||
            std::chrono::duration_cast<std::chrono::milliseconds>(initiated->time_since_epoch()).count() >=
                run_start.millis)
            continue;
        VELDANA_TRY(deps.storage->abort_upload(u.key, u.upload_id, token));
        ++aborted;
    }
    if (aborted > 0) log::info(kTarget, "aborted unfinished uploads an earlier run left", {{"uploads", aborted}});
    return aborted;
}

// Finds and marks the job in one operation, so two callers cannot take the same due job. Held jobs
// match neither branch of the filter. Since a job can come round again after a failure or an
// expiry, each step it carries out has to bear being repeated.
Result<std::optional<bson::Document>> claim_next_deletion_job(const db::Database& db) {
    const auto now = bson::DateTime::now();
    const bson::DateTime expired{now.millis - std::chrono::milliseconds(kDeletionClaimExpiry).count()};
    // A claim that expired is due again: a drain that failed after claiming
    // must not leave its job running until the next start.
    bson::Document filter{
        {"$or", bson::Array{bson::Document{{"status", "pending"}, {"next_attempt_at", bson::Document{{"$lte", now}}}},
                            bson::Document{{"status", "running"}, {"claimed_at", bson::Document{{"$lte", expired}}}}}}};
    db::FindOneAndUpdateOptions options;
    // Oldest first, so new deletions cannot keep pushing an old one back.
    options.sort = bson::Document{{"created_at", 1}};
    // The document as updated: its attempts already include this try, which deletion_retry_secs
    // counts on.
    options.return_document = db::ReturnDocument::After;
    return jobs_of(db).find_one_and_update(
        filter,
        bson::Document{{"$set", bson::Document{{"status", "running"}, {"claimed_at", now}}},
                       {"$inc", bson::Document{{"attempts", std::int32_t{1}}}}},
        options);
}

// Carries out one job without changing its document; an empty result lets drain_deletion_jobs
// delete the job, and a text becomes its last_error and brings a retry. Finding nothing left to do
// is a success.
Expected<void, std::string> execute_deletion_job(const bson::Document& job, const SweeperDeps& deps,
                                                 const rt::CancellationToken& token) {
    const std::string kind = text_of(job, "kind");
    if (kind == "r2_keys") {
        // The claim's unfinished uploads first: their parts are billed as objects are.
        if (auto aborted = abort_owned_uploads(job, deps, token); !aborted) return aborted;
        auto named = strings_of(job, "keys");
        if (named.empty()) return {};
        auto unnamed = unnamed_keys(deps, named);
        // Without a certain answer about the records nothing is deleted; the job fails and asks
        // again later.
        if (!unnamed) return "record check failed: " + unnamed.error().display();
        const auto& keys = *unnamed;
        // Records name all of the keys again, so the job is finished and the objects stay.
        if (keys.empty()) return {};
        if (!deps.storage) return "no object store configured";
        auto r = deps.storage->r2_delete_keys(keys, token);
        if (!r) return r.error().display();
        if (r->failed == 0) return {};
        // Part of the keys failing, say 3 of 100, fails the whole job. The retry checks all 100
        // against the records again and sends those still unnamed, including ones already deleted.
        return std::to_string(r->failed) + " of " + std::to_string(keys.size()) + " keys failed";
    }
    if (kind == "r2_uploads") {
        if (!deps.storage) return {}; // without a store nothing was uploaded
        for (const auto& prefix : strings_of(job, "prefixes")) {
            // Only under the event's own folders: no prefix, no listing of the bucket.
            if (prefix.empty()) continue;
            auto open = deps.storage->list_open_uploads(prefix, token);
            // One failed listing or abort ends the job with an error, and the retry lists the
            // prefixes afresh, so uploads already aborted need no bookkeeping.
            if (!open) return open.error().display();
            for (const auto& u : *open)
                if (auto st = deps.storage->abort_upload(u.key, u.upload_id, token); !st) return st.error().display();
            if (!open->empty())
                log::info(
                    kTarget, "aborted the open uploads of a deleted event",
                    {{"event_id", hex_of(job, "event_id")}, {"uploads", static_cast<std::uint64_t>(open->size())}});
        }
        return {};
    }
    if (kind == "qdrant_event") {
        if (!sidecar_reachable(deps)) return std::string("python sidecar not running");
        const std::string event = hex_of(job, "event_id");
        // A non-empty text also shows that event_id is present and an ObjectId, which the
        // dereference in the query below relies on.
        if (event.empty()) return std::string("deletion job without an event id");
        // An event whose removal failed keeps its vectors.
        auto still = deps.db.collection(db::kEventsCollection).find_one(bson::Document{{"_id", *job.get("event_id")}});
        // An error is kept apart from "not found", as only a definite absence of the event permits
        // the removal of its vectors.
        if (!still) return "record check failed: " + still.error().display();
        if (*still) return {};
        return outcome_of(deps.sidecar->delete_event(event, token));
    }
    if (kind == "qdrant_photos") {
        auto listed = strings_of(job, "photo_ids");
        if (listed.empty()) return {};
        // Records are checked before the sidecar, so a job whose photos all exist finishes even
        // while the sidecar is down.
        auto removed = removed_photos(deps.db, listed);
        if (!removed) return "record check failed: " + removed.error().display();
        const auto& ids = *removed;
        if (ids.empty()) return {};
        if (!sidecar_reachable(deps)) return std::string("python sidecar not running");
        return outcome_of(deps.sidecar->delete_photos(ids, token));
    }
    // A failure and not a success, so a job of a kind this build does not know stays in the queue
    // instead of being deleted undone.
    return "unknown deletion job kind: " + kind;
}

// Works until nothing is due or the token is cancelled, and returns how many jobs it handled,
// failed ones included. A failed job cannot spin the loop, since its next try lies at least 10
// seconds ahead. An error of the database ends the drain; a job claimed by then stays running
// until its claim expires.
Result<std::uint32_t> drain_deletion_jobs(const SweeperDeps& deps, const rt::CancellationToken& token) {
    std::uint32_t count = 0;
    auto jobs = jobs_of(deps.db);
    while (!token.is_cancelled()) {
        VELDANA_TRY_ASSIGN(auto claimed, claim_next_deletion_job(deps.db));
        if (!claimed) return count;
        const bson::Document& job = *claimed;
        const bson::Value* id = job.get("_id");
        if (!id) continue; // a store always gives one
        const std::string event = hex_of(job, "event_id");
        const std::string job_id = id->is<bson::ObjectId>() ? id->as_object_id().to_hex() : "<not an ObjectId>";
        // This status matches no filter here, so the job stays as a trace but is not claimed
        // again.
        if (!id->is<bson::ObjectId>()) {
            // Left running it would be claimed again on every expiry, for ever.
            VELDANA_TRY(jobs.update_one(bson::Document{{"_id", *id}},
                                        bson::Document{{"$set", bson::Document{{"status", "deadlettered"},
                                                                               {"last_error", "unexpected _id"}}}}));
            log::error(kTarget, "deletion job deadlettered — storage may still hold data for this event",
                       {{"job_id", job_id},
                        {"event_id", event},
                        {"attempts", attempts_of(job)},
                        {"error", std::string("unexpected _id")}});
            ++count;
            continue;
        }
        auto done = execute_deletion_job(job, deps, token);
        if (done) {
            // The job goes only after its work is done. If the process ends between the two, the
            // work is repeated, not lost.
            VELDANA_TRY(jobs.delete_one(bson::Document{{"_id", *id}}));
            ++count;
            continue;
        }
        // Never given up: while the store or the sidecar fails, what the job
        // owns is still public (or still a person's face), so it waits and tries again.
        const std::int32_t a = attempts_of(job);
        const std::int64_t d = deletion_retry_secs(a);
        log::warn(
            kTarget, "deletion job failed; retrying",
            {{"job_id", job_id}, {"event_id", event}, {"attempts", a}, {"retry_in_secs", d}, {"error", done.error()}});
        // Measured from the end of the attempt, so a slow failure does not use up its own pause.
        // After the third attempt d is 40 and the job is due 40,000 ms from now.
        const bson::DateTime next{bson::DateTime::now().millis + d * 1000};
        VELDANA_TRY(jobs.update_one(bson::Document{{"_id", *id}},
                                    bson::Document{{"$set", bson::Document{{"status", "pending"},
                                                                           {"next_attempt_at", next},
                                                                           {"last_error", done.error()}}}}));
        ++count;
    }
    return count;
}

namespace {

// False asks run to try again in its next round with the same run_start, so the later try covers
// the same jobs and none of this run's.
bool recover(const db::Database& db, bson::DateTime run_start) {
    auto r = recover_stale_deletion_jobs(db, run_start);
    if (!r) {
        log::warn(kTarget, "deletion sweeper: stale requeue failed", {{"error", r.error().display()}});
        return false;
    }
    if (*r != 0) log::info(kTarget, "deletion sweeper: recovered jobs from a previous run", {{"requeued", *r}});
    return true;
}

} // namespace

std::shared_ptr<DeletionSweeper> DeletionSweeper::start(SweeperDeps deps, std::chrono::milliseconds idle) {
    // Before the caller starts anything that claims or holds jobs of its own.
    const bson::DateTime run_start = bson::DateTime::now();
    // Runs on the caller's thread, so the leftovers are dealt with before start returns. A failure
    // does not stop the sweeper from starting; the thread repeats the recovery.
    const bool recovered = recover(deps.db, run_start);
    std::shared_ptr<DeletionSweeper> s(new DeletionSweeper());
    // The thread gets a bare pointer, as a shared one would keep the sweeper alive from its own
    // loop and the destructor, which ends that loop, would not run. The join in stop keeps the
    // pointer valid.
    s->thread_ =
        std::jthread([raw = s.get(), deps = std::move(deps), idle, run_start, recovered](std::stop_token) mutable {
            raw->run(std::move(deps), idle, run_start, recovered);
            {
                // Set under the mutex, so that stop_within cannot test the flag, miss the
                // notification and then sleep for its full limit.
                rt::MutexLock lock(raw->mutex_);
                raw->finished_ = true;
            }
            raw->cv_.notify_all();
        });
    return s;
}

DeletionSweeper::~DeletionSweeper() { stop(); }

void DeletionSweeper::request_stop() {
    token_.cancel();
    cv_.notify_all();
}

// May be called repeatedly: once joined, the thread is no longer joinable. On the sweeper's own
// thread it only requests the stop, because a thread cannot join itself.
void DeletionSweeper::stop() {
    request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// False means the thread is still busy at the limit. The stop stays requested and the thread
// unjoined, so the destructor or a later call still waits for it. True also covers a thread
// already joined and a call from the sweeper's own thread, where there is nothing to wait for.
bool DeletionSweeper::stop_within(std::chrono::milliseconds limit) {
    request_stop();
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return true;
    {
        rt::MutexLock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&]() VELDANA_REQUIRES(mutex_) { return finished_; })) return false;
    }
    // finished_ is set just before the thread's last notification, so this wait is short, but it
    // is needed: the thread still touches cv_ after setting the flag.
    thread_.join();
    return true;
}

// The flag keeps a wake that arrives during a drain, when nobody waits on cv_: the next wait
// returns at once. Several wakes before that count as one.
void DeletionSweeper::wake() {
    {
        rt::MutexLock lock(mutex_);
        stored_ = true;
    }
    cv_.notify_all();
}

bool DeletionSweeper::wait(std::chrono::milliseconds idle) {
    rt::MutexLock lock(mutex_);
    const bool woken =
        cv_.wait_for(lock, token_.stop_token(), idle, [&]() VELDANA_REQUIRES(mutex_) { return stored_; });
    // Cleared under the same lock that read it. A wake from here on sets it again and cuts the
    // next wait short, so jobs stored during the coming drain are not left for a full idle period.
    stored_ = false;
    return woken;
}

// The loop of the thread. Recovery and the upload sweep are repeated until each has succeeded
// once, while the drain runs in every round even if they failed, so their trouble does not hold up
// jobs that are due.
void DeletionSweeper::run(SweeperDeps deps, std::chrono::milliseconds idle, bson::DateTime run_start, bool recovered) {
    std::chrono::milliseconds retry{0};
    bool uploads_swept = false;
    bool sweep_warned = false; // once: a store that stays down would say it every round
    while (!token_.is_cancelled()) {
        // A store that could not write at the start leaves an earlier run's
        // claims held: their objects would stay unnamed for good.
        if (!recovered) recovered = recover(deps.db, run_start);
        // Once a start: the killed run's uploads that it could not record (those it
        // recorded its held claims name, and their jobs abort them).
        if (!uploads_swept && recovered) {
            auto swept = abort_unowned_uploads(deps, run_start, token_);
            // A sweep broken off by the stop is expected and not logged.
            if (!swept && !token_.is_cancelled()) {
                log::write(sweep_warned ? log::Level::Debug : log::Level::Warn, kTarget,
                           "deletion sweeper: unfinished uploads not swept", {{"error", swept.error().display()}});
                sweep_warned = true;
            }
            // Without an object store the sweep succeeds with 0, so it is not tried again.
            uploads_swept = swept.ok();
        }
        auto n = drain_deletion_jobs(deps, token_);
        if (!n)
            log::warn(kTarget, "deletion sweeper: drain failed", {{"error", n.error().display()}});
        else if (*n > 0)
            log::info(kTarget, "deletion sweeper: drained", {{"jobs", *n}});
        if (token_.is_cancelled()) return;
        // A store that refuses the sweeper is tried again soon, then less
        // often, as the uploads probe an outage.
        const bool failed = !n || !recovered || !uploads_swept;
        // Failed rounds wait 1, 2, 4 seconds and so on up to idle: with an idle of 30 seconds, 16
        // is followed by 30 and stays there. A clean round sets it back to zero, so the next
        // outage starts from 1 second.
        retry =
            !failed ? std::chrono::milliseconds(0) : std::min(idle, retry.count() == 0 ? kFirstDrainRetry : retry * 2);
        // A wake or a stop ends either wait early, so newly stored jobs are tried at once even
        // during an outage.
        wait(failed ? retry : idle);
    }
}

} // namespace veldana::background
