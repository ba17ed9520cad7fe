#include "background/job_listing.hpp"

#include <algorithm>
#include <vector>

namespace veldana::background::job_listing {

namespace {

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

template <typename P>
void finish(Json& out, const Job<P>& job) {
    out["batch_id"] = job.batch_id ? Json(*job.batch_id) : Json(nullptr);
    out["status"] = page_status(job.status);
    out["attempts"] = job.attempts;
    if (job.last_error) out["error"] = *job.last_error;
    out["user_id"] = job.payload.user_id;
}

} // namespace

Json current_jobs(const JobStore& store, const Scope& scope) {
    std::vector<Row> rows;
    store.upload_jobs.for_each([&](const Text&, const UploadJob& j) {
        if (!scope.covers(j.payload.user_id)) return;
        Json out = common(j, JobKind::Upload);
        out["file_path"] = j.payload.file_path;
        out["folder_name"] = j.payload.folder_name ? Json(*j.payload.folder_name) : Json(nullptr);
        finish(out, j);
        rows.push_back({j.created_at, std::move(out)});
    });
    store.face_jobs.for_each([&](const Text&, const FaceJob& j) {
        if (!scope.covers(j.payload.user_id)) return;
        Json out = common(j, JobKind::Face);
        out["photo_id"] = j.payload.photo_id;
        finish(out, j);
        rows.push_back({j.created_at, std::move(out)});
    });
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.created_at < b.created_at; });
    Json list = Json::array();
    for (auto& r : rows) list.push_back(std::move(r.record));
    return list;
}

} // namespace veldana::background::job_listing
