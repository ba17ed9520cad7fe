/*
 * Builds a JSON list of the jobs in the two job tables that a scope covers, and adds photo file
 * names to its face rows. current_jobs makes one pass over each table, turns each covered job into
 * a row and then sorts the rows by creation time. The face rows carry only photo ids, so
 * name_face_photos is a separate step that looks the names up in the database and changes the rows
 * in place.
 */
#include "background/job_listing.hpp"

#include "db/collections.hpp"
#include "text/lower_case.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace veldana::background::job_listing {

namespace {

// Keeps the creation time beside the record, because the sort needs it and the JSON does not carry
// it.
struct Row {
    UtcTime created_at;
    Json record;
};

std::string_view page_status(JobStatus status) {
    return status == JobStatus::Paused ? status_name(JobStatus::Pending) : status_name(status);
}

template <typename P>
Json common(const Job<P>& job, JobKind kind) {
    Json out = Json::object();
    out["job_id"] = job.id;
    out["kind"] = kind_name(kind);
    out["event_id"] = job.payload.event_id;
    return out;
}

// Appends the shared fields after the kind's own; Json keeps insertion order, so the order of
// these assignments is the order of the keys. A missing batch_id is written as null, while a
// missing error leaves its key out.
template <typename P>
void finish(Json& out, const Job<P>& job, const JobStore& store) {
    out["batch_id"] = job.batch_id ? Json(*job.batch_id) : Json(nullptr);
    out["status"] = page_status(job.status);
    out["attempts"] = job.attempts;
    if (job.last_error) out["error"] = *job.last_error;
    out["user_id"] = job.payload.user_id;
    if (job.status != JobStatus::Running) return;
    // The status comes from the job table and the wait from the registry of attempts, so a job
    // marked running may have no entry here; its row then has no "waiting".
    auto running = store.running_jobs.get(job.id);
    if (!running || !*running) return;
    if (auto w = (*running)->wait()) out["waiting"] = {{"cause", wait_cause_name(w->cause)}, {"since", w->since}};
}

} // namespace

Json current_jobs(const JobStore& store, const Scope& scope) {
    std::vector<Row> rows;
    store.uploads.jobs().for_each([&](const Text&, const UploadJob& j) {
        if (!scope.covers(j.payload.user_id)) return;
        Json out = common(j, JobKind::Upload);
        out["file_path"] = j.payload.file_path;
        out["folder_name"] = j.payload.folder_name ? Json(*j.payload.folder_name) : Json(nullptr);
        finish(out, j, store);
        rows.push_back({j.created_at, std::move(out)});
    });
    store.faces.jobs().for_each([&](const Text&, const FaceJob& j) {
        if (!scope.covers(j.payload.user_id)) return;
        Json out = common(j, JobKind::Face);
        out["photo_id"] = j.payload.photo_id;
        finish(out, j, store);
        rows.push_back({j.created_at, std::move(out)});
    });
    // Stable, so jobs with equal creation times stay in the order they were pushed: uploads before
    // faces.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.created_at < b.created_at; });
    Json list = Json::array();
    for (auto& r : rows) list.push_back(std::move(r.record));
    return list;
}

void name_face_photos(const db::Database& db, Json& rows) {
    bson::Array ids;
    for (const auto& row : rows) {
        if (row.value("kind", "") != "face" || !row.contains("photo_id") || !row["photo_id"].is_string()) continue;
        // An id that does not parse is left out of the query, so one bad row does not cost the
        // others their names.
        if (auto id = bson::ObjectId::from_hex(row["photo_id"].get<std::string>())) ids.push_back(*id);
    }
    if (ids.empty()) return;
    db::FindOptions only_name;
    only_name.projection = bson::Document{{"filename", std::int32_t{1}}};
    auto found = db.collection(db::kPhotosCollection)
                     .find(bson::Document{{"_id", bson::Document{{"$in", std::move(ids)}}}}, only_name);
    if (!found) return;
    auto docs = found->to_vector();
    if (!docs) return;
    std::map<std::string, std::string> names;
    for (const auto& doc : *docs) {
        const bson::Value* id = doc.get("_id");
        const bson::Value* name = doc.get("filename");
        if (id && id->is<bson::ObjectId>() && name && name->is_string())
            names.emplace(id->as_object_id().to_hex(), name->as_string());
    }
    for (auto& row : rows) {
        if (row.value("kind", "") != "face" || !row.contains("photo_id") || !row["photo_id"].is_string()) continue;
        // The map's keys come from to_hex, so the row's id is lowered first to match them whatever
        // its letter case.
        const auto it = names.find(text::ascii_lower(row["photo_id"].get<std::string>()));
        if (it != names.end()) row["file_name"] = it->second;
    }
}

} // namespace veldana::background::job_listing
