/*
 * Turns background job records into named JSON window events and decides who receives each. The
 * forwarding loop takes a record from its receiver, skips it when the audience refuses its owner,
 * picks a channel by the record's position in the variant, builds the payload and hands both to
 * the emitter. Heartbeats branch off, going out once whole and once reduced to the counts the
 * audience may see. Channel choice, payload and owner lookup all depend on the variant declared in
 * the header.
 */
#include "background/progress.hpp"

#include "logging/log.hpp"

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::background::progress";

// Gathers the lambdas' call operators into one overload set, so std::visit picks a lambda by the
// record's type. to_json passes no catch-all, so a variant alternative that lacks a lambda fails
// to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers without C++20's deduction for aggregates (clang before 17).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// An absent value keeps its key in the payload, as a JSON null. Both arms are wrapped in Json
// because a bare nullptr beside a string could be converted to std::string instead.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<Text>& v) { return v ? Json(v->str()) : Json(nullptr); }

// Starts each payload with its tag, which tells apart records that share a channel: upload_started
// and upload_failed both go out as upload-progress.
Json typed(const char* type) {
    Json out = Json::object();
    out["type"] = type;
    return out;
}

} // namespace

void serialize_job_kind(Json& out, JobKind kind) { out["kind"] = kind_name(kind); }

// Chooses by index, so the numbers must follow the order of the alternatives in ProgressEvent: 0
// to 5 are uploads, 6 to 9 faces. An alternative inserted in the middle shifts the later numbers
// without a compile error. The result views a string literal, so it outlives the event.
std::string_view window_event_name(const ProgressEvent& event) {
    switch (event.index()) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5: return "upload-progress";
    case 6:
    case 7:
    case 8:
    case 9: return "face-progress";
    case 10:
    case 11:
    case 12: return "queue-status";
    // JobCancelled and JobStuck can concern either kind of job, so a listener here needs the
    // payload's kind to tell an upload from a face job.
    case 13:
    case 14: return "queue-job";
    case 15: return "queue-heartbeat";
    // Index 16, FolderWalkComplete, lands here, and so would an alternative appended after it
    // until it gets its own case.
    default: return "folder-walk";
    }
}

// std::visit needs one return type from all the lambdas, so each builds and returns a Json,
// setting keys in the order its struct declares the fields.
Json to_json(const ProgressEvent& event) {
    using namespace progress;
    return std::visit(Overloaded{
                          [](const UploadEnqueued& e) {
                              Json o = typed("upload_enqueued");
                              o["job_id"] = e.job_id.str();
                              o["event_id"] = e.event_id.str();
                              o["file_path"] = e.file_path.str();
                              o["batch_id"] = opt(e.batch_id);
                              o["folder_name"] = opt(e.folder_name);
                              o["user_id"] = e.user_id.str();
                              return o;
                          },
                          [](const UploadStarted& e) {
                              Json o = typed("upload_started");
                              o["job_id"] = e.job_id;
                              o["event_id"] = e.event_id;
                              o["file_path"] = e.file_path;
                              o["user_id"] = e.user_id;
                              return o;
                          },
                          [](const UploadProgress& e) {
                              Json o = typed("upload_progress");
                              o["job_id"] = e.job_id;
                              o["event_id"] = e.event_id;
                              o["bytes_done"] = e.bytes_done;
                              o["bytes_total"] = e.bytes_total;
                              o["user_id"] = e.user_id;
                              return o;
                          },
                          [](const UploadCompleted& e) {
                              Json o = typed("upload_completed");
                              o["job_id"] = e.job_id;
                              o["event_id"] = e.event_id;
                              o["photo_id"] = opt(e.photo_id);
                              o["duration_ms"] = e.duration_ms;
                              o["user_id"] = e.user_id;
                              return o;
                          },
                          [](const UploadFailed& e) {
                              Json o = typed("upload_failed");
                              o["job_id"] = e.job_id;
                              o["event_id"] = e.event_id;
                              o["error"] = e.error;
                              o["attempts"] = e.attempts;
                              o["will_retry"] = e.will_retry;
                              o["user_id"] = e.user_id;
                              return o;
                          },
                          [](const UploadDuplicate& e) {
                              Json o = typed("upload_duplicate");
                              o["job_id"] = e.job_id;
                              o["event_id"] = e.event_id;
                              o["existing_photo_id"] = opt(e.existing_photo_id);
                              o["user_id"] = e.user_id;
                              return o;
                          },
                          [](const FaceEnqueued& e) {
                              Json o = typed("face_enqueued");
                              o["job_id"] = e.job_id;
                              o["event_id"] = e.event_id;
                              o["photo_id"] = e.photo_id;
                              o["batch_id"] = opt(e.batch_id);
                              o["user_id"] = e.user_id;
                              return o;
                          },
                          [](const FaceStarted& e) {
                              Json o = typed("face_started");
                              o["job_id"] = e.job_id;
                              o["event_id"] = e.event_id;
                              o["photo_id"] = e.photo_id;
                              o["user_id"] = e.user_id;
                              return o;
                          },
                          [](const FaceCompleted& e) {
                              Json o = typed("face_completed");
                              o["job_id"] = e.job_id;
                              o["event_id"] = e.event_id;
                              o["photo_id"] = e.photo_id;
                              o["faces_found"] = e.faces_found;
                              o["user_id"] = e.user_id;
                              return o;
                          },
                          [](const FaceFailed& e) {
                              Json o = typed("face_failed");
                              o["job_id"] = e.job_id;
                              o["event_id"] = e.event_id;
                              o["photo_id"] = e.photo_id;
                              o["error"] = e.error;
                              o["attempts"] = e.attempts;
                              o["will_retry"] = e.will_retry;
                              o["user_id"] = e.user_id;
                              return o;
                          },
                          [](const QueuePaused& e) {
                              Json o = typed("queue_paused");
                              serialize_job_kind(o, e.kind);
                              return o;
                          },
                          [](const QueueResumed& e) {
                              Json o = typed("queue_resumed");
                              serialize_job_kind(o, e.kind);
                              return o;
                          },
                          [](const QueueDrained& e) {
                              Json o = typed("queue_drained");
                              serialize_job_kind(o, e.kind);
                              return o;
                          },
                          [](const JobCancelled& e) {
                              Json o = typed("job_cancelled");
                              o["job_id"] = e.job_id;
                              serialize_job_kind(o, e.kind);
                              o["user_id"] = e.user_id;
                              return o;
                          },
                          [](const JobStuck& e) {
                              Json o = typed("job_stuck");
                              o["job_id"] = e.job_id;
                              serialize_job_kind(o, e.kind);
                              o["user_id"] = e.user_id;
                              return o;
                          },
                          [](const Heartbeat& e) {
                              // The owners map is left out: the payload carries six totals and no
                              // user ids, whichever heartbeat is passed in.
                              Json o = typed("heartbeat");
                              o["upload_pending"] = e.upload_pending;
                              o["upload_running"] = e.upload_running;
                              o["upload_failed"] = e.upload_failed;
                              o["face_pending"] = e.face_pending;
                              o["face_running"] = e.face_running;
                              o["face_failed"] = e.face_failed;
                              return o;
                          },
                          [](const FolderWalkComplete& e) {
                              Json o = typed("folder_walk_complete");
                              o["batch_id"] = e.batch_id;
                              o["event_id"] = e.event_id;
                              o["total_files"] = e.total_files;
                              o["enqueued"] = e.enqueued;
                              o["duplicates"] = e.duplicates;
                              o["errors"] = e.errors;
                              o["user_id"] = e.user_id;
                              return o;
                          },
                      },
                      event);
}

namespace progress {

// window_heartbeat builds its totals from zero through this. A counter added to the struct but not
// here would stay 0 on the pages while the program's listeners still got the real figure.
HeartbeatCounts& HeartbeatCounts::operator+=(const HeartbeatCounts& other) {
    upload_pending += other.upload_pending;
    upload_running += other.upload_running;
    upload_failed += other.upload_failed;
    face_pending += other.face_pending;
    face_running += other.face_running;
    face_failed += other.face_failed;
    return *this;
}

} // namespace progress

// Sums the accepted owners' shares and does not read beat's own totals. With shares of 3 and 2
// pending uploads and an audience that accepts only the first owner, upload_pending comes out as
// 3; with no audience it is 5. If no owner is accepted, or the map is empty, the counts are all 0.
progress::Heartbeat window_heartbeat(const progress::Heartbeat& beat, const Audience& audience) {
    // The inherited += touches only the counters, so seen.owners stays empty.
    progress::Heartbeat seen;
    for (const auto& [owner, counts] : beat.owners)
        if (!audience || audience(owner)) seen += counts;
    return seen;
}

// The view points into the event's own text, so it must not be kept longer than the event.
std::optional<std::string_view> owner_of(const ProgressEvent& event) {
    return std::visit(
        [](const auto& e) -> std::optional<std::string_view> {
            // Decided for each alternative at compile time, by the member's name. A new job record
            // must call its owner user_id; under another name it would count as a whole-queue
            // record and skip the forwarder's audience check.
            if constexpr (requires { e.user_id; })
                return std::string_view(e.user_id);
            else
                return std::nullopt;
        },
        event);
}

// Occupies the calling thread until the receiver reports closed or cancelled. emit must hold a
// callable, since calling an empty std::function throws; audience may be empty. A failed emit is
// logged and the loop goes on with the next record.
void forward_progress_events(const Emitter& emit, const Audience& audience, ProgressReceiver receiver,
                             const rt::CancellationToken& token) {
    for (;;) {
        auto got = receiver.recv(token);
        using Kind = rt::BroadcastRecv<ProgressEvent>::Kind;
        // Closed, Cancelled and Lagged are all dealt with before got.value is dereferenced below.
        if (got.kind == Kind::Closed || got.kind == Kind::Cancelled) return;
        if (got.kind == Kind::Lagged) {
            // Ending here would silence every window for the rest of the run.
            log::warn(kTarget, "progress forwarder fell behind; events dropped", {{"missed", got.missed}});
            continue;
        }
        const ProgressEvent& event = *got.value;
        // A record without an owner, such as queue_paused, goes out whatever the audience. The
        // audience is asked again for each owned record, so a changed answer counts from the next
        // one on. Its emptiness is tested before the call, which would otherwise throw.
        if (auto owner = owner_of(event); owner && audience && !audience(*owner)) continue;
        const std::string_view name = window_event_name(event);
        auto send = [&](const ProgressEvent& record, Reach reach) {
            if (auto st = emit(name, to_json(record), reach); !st)
                log::warn(kTarget, "failed to emit progress event",
                          {{"error", st.error().display()}, {"channel", name}});
        };
        if (const auto* beat = std::get_if<progress::Heartbeat>(&event)) {
            // The tray counts the whole queue; a page only the jobs its user may see.
            send(event, Reach::Program);
            send(window_heartbeat(*beat, audience), Reach::Pages);
            // Without this the whole heartbeat would go out again to everyone, and the pages would
            // get the counts of all users.
            continue;
        }
        send(event, Reach::Everyone);
    }
}

} // namespace veldana::background
