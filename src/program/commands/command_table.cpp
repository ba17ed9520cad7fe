/*
 * Declares the commands the page can call, as data: for each name, its arguments, the shape of its
 * answer, the states it uses and the guard it needs. Small helpers build argument specs and answer
 * shapes, and one function assembles them into a vector. The first use of the table builds a
 * static index that groups entries by name length, and both public functions read that same index.
 * Callers therefore get views and pointers into one constant table, which is not changed after it
 * is built.
 */
#include "commands/command_table.hpp"

#include <array>

namespace veldana::commands {

namespace {

// Upper bound for whole numbers that need a lower bound but no practical ceiling.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// The helpers below fill ArgSpec by position: key, kind, then true when the argument may be left
// out, then the lowest and highest value for whole numbers. The opt_ forms differ from the plain
// ones by that third value, so a new helper must keep the order.
ArgSpec text(std::string_view k) { return {k, ArgKind::Text}; }
ArgSpec opt_text(std::string_view k) { return {k, ArgKind::Text, true}; }
ArgSpec texts(std::string_view k) { return {k, ArgKind::Texts}; }
ArgSpec object(std::string_view k) { return {k, ArgKind::Object}; }
ArgSpec flag(std::string_view k) { return {k, ArgKind::Flag}; }
ArgSpec opt_flag(std::string_view k) { return {k, ArgKind::Flag, true}; }
ArgSpec opt_number(std::string_view k) { return {k, ArgKind::Number, true}; }
// Gives no range, so ArgSpec's own defaults apply. Use opt_unsigned where a negative number must
// fall outside the declared range.
ArgSpec opt_whole(std::string_view k) { return {k, ArgKind::Whole, true}; }
// Range starts at zero: a skip of 0 is inside it, a skip of -1 is not.
ArgSpec opt_unsigned(std::string_view k) { return {k, ArgKind::Whole, true, 0, kMaxI64}; }
ArgSpec opt_quality(std::string_view k) { return {k, ArgKind::Whole, true, 0, 255}; }
// Keeps the key's spelling in one place for the many commands that take an event.
ArgSpec event_id() { return text("eventId"); }

// The answers' shapes the page names. Objects the page reads only in part stay open.
namespace a = shape;

// The id key here is user_id, whereas user_info below calls it id, so the two shapes can't stand
// in for each other even though both describe a user.
ShapeRef session_user() {
    auto fields = a::all({"user_id", "username", "display_name"}, a::text());
    fields.push_back({"is_admin", a::flag()});
    return a::named("SessionUser", a::object(std::move(fields)));
}

// Adds is_active to what a session carries. Both flags are appended after the text fields because
// a::all gives one shape to all the keys it receives.
ShapeRef user_info() {
    auto fields = a::all({"id", "username", "display_name"}, a::text());
    for (std::string_view k : {"is_admin", "is_active"}) fields.push_back({k, a::flag()});
    return a::named("UserInfo", a::object(std::move(fields)));
}

// A nullable field is still listed as part of the answer, with null as its empty value.
// is_published is a nullable flag, so the page has three cases to handle: true, false and null.
ShapeRef event() {
    const ShapeRef maybe_text = a::nullable(a::text());
    return a::named("EventResponse", a::object({{"id", a::text()},
                                                {"name", a::text()},
                                                {"description", maybe_text},
                                                {"date", a::text()},
                                                {"location", maybe_text},
                                                {"photos_count", a::number()},
                                                {"people_count", a::number()},
                                                {"faces_count", a::number()},
                                                {"created_at", a::text()},
                                                {"updated_at", a::text()},
                                                {"cover_photo", maybe_text},
                                                {"portrait_cover_url", maybe_text},
                                                {"landscape_cover_url", maybe_text},
                                                {"tags", a::array(a::text())},
                                                {"is_live", a::flag()},
                                                {"is_published", a::nullable(a::flag())},
                                                {"public_slug", maybe_text},
                                                {"share_token", maybe_text},
                                                {"view_all_token", maybe_text},
                                                {"view_all_password", maybe_text},
                                                {"expires_at", maybe_text},
                                                {"published_at", maybe_text},
                                                {"last_updated_at", maybe_text}}));
}

// Size and hash are plain, but width, height and face_count are nullable numbers, so a reader must
// not treat null as zero.
ShapeRef photo() {
    const ShapeRef maybe_text = a::nullable(a::text());
    const ShapeRef maybe_number = a::nullable(a::number());
    return a::named("PhotoRow", a::object({{"id", a::text()},
                                           {"event_id", a::text()},
                                           {"file_name", a::text()},
                                           {"file_path", a::text()},
                                           {"file_size", a::number()},
                                           {"file_hash", a::text()},
                                           {"s3_url", maybe_text},
                                           {"thumbnail_s3_url", maybe_text},
                                           {"width", maybe_number},
                                           {"height", maybe_number},
                                           {"uploaded_at", a::text()},
                                           {"processing_status", a::text()},
                                           {"face_count", maybe_number},
                                           {"folder_name", maybe_text}}));
}

ShapeRef event_stats() {
    return a::named("EventStats", a::object(a::all({"photo_count", "face_count", "processed_faces"}, a::number())));
}

// Starts from the four counters and then builds around them: event_id is inserted in front, the
// rest is appended. current_photo, started_at and estimated_completion are declared as null and
// nothing else, so a handler that begins to fill one of them needs its shape changed here too.
ShapeRef processing_status() {
    auto fields = a::all({"total_photos", "processed_photos", "total_faces", "processed_faces"}, a::number());
    fields.insert(fields.begin(), {"event_id", a::text()});
    fields.push_back({"current_photo", a::null()});
    fields.push_back({"status", a::text()});
    for (std::string_view k : {"started_at", "estimated_completion"}) fields.push_back({k, a::null()});
    return a::named("ProcessingStatus", a::object(std::move(fields)));
}

ShapeRef file_info() {
    return a::named("FileInfo", a::object({{"name", a::text()}, {"size", a::number()}, {"modified", a::text()}}));
}

// Built from the inside out, since each shape must exist before the next refers to it: the box
// goes into the face, and the face into the cluster.
ShapeRef face_cluster() {
    const ShapeRef box =
        a::named("BoundingBox",
                 a::object({{"x", a::number()}, {"y", a::number()}, {"width", a::number()}, {"height", a::number()}}));
    const ShapeRef face = a::named("RepresentativeFace", a::object({{"photo_id", a::text()},
                                                                    {"photo_filename", a::text()},
                                                                    {"bounding_box", box},
                                                                    {"confidence", a::number()},
                                                                    {"photo_url", a::nullable(a::text())},
                                                                    {"photo_width", a::number()},
                                                                    {"photo_height", a::number()}}));
    return a::named("FaceCluster", a::object({{"cluster_id", a::text()},
                                              {"representative_face", face},
                                              {"face_count", a::number()},
                                              {"photo_count", a::number()},
                                              {"similarity_threshold", a::number()},
                                              {"photo_ids", a::array(a::text())}}));
}

// Port, pid, last error and next try are each nullable on their own; only state is certain to hold
// a value.
ShapeRef server_status() {
    return a::named("ServerStatusReport", a::object({{"port", a::nullable(a::number())},
                                                     {"pid", a::nullable(a::number())},
                                                     {"state", a::text()},
                                                     {"last_error", a::nullable(a::text())},
                                                     {"next_try_at", a::nullable(a::number())}}));
}

// The sidecar's supervisor commands.
ShapeRef python_answer(std::string_view name) {
    // Names not matched here fall through to a flag, which is right for start, restart and check.
    // A command added to the loop in build_table gets a flag as well unless it has its own case
    // here.
    if (name == "get_python_server_status") return server_status();
    if (name == "get_python_port") return a::nullable(a::number());
    if (name == "stop_python_server") return a::null();
    return a::flag();
}

// Close to face_batch below, but it counts total_files instead of total_photos and also carries
// sample_ids, so the two remain separate shapes.
ShapeRef folder_enqueue() {
    return a::named("FolderEnqueueResult", a::object({{"batch_id", a::text()},
                                                      {"total_files", a::number()},
                                                      {"enqueued", a::number()},
                                                      {"duplicates", a::number()},
                                                      {"errors", a::number()},
                                                      {"sample_ids", a::array(a::text())}}));
}

ShapeRef face_batch() {
    return a::named("FaceBatchResult", a::object({{"batch_id", a::text()},
                                                  {"total_photos", a::number()},
                                                  {"enqueued", a::number()},
                                                  {"duplicates", a::number()},
                                                  {"errors", a::number()}}));
}

// One counts shape serves both queues, so a new job state added to its list shows up under upload
// and face alike.
ShapeRef queue_status() {
    const ShapeRef counts = a::named(
        "QueueCounts",
        a::object(a::all({"pending", "running", "completed", "failed", "cancelled", "deadlettered"}, a::number())));
    return a::named("QueueStatus", a::open_object({{"upload", counts},
                                                   {"face", counts},
                                                   {"upload_paused", a::flag()},
                                                   {"face_paused", a::flag()},
                                                   {"upload_concurrency", a::number()},
                                                   {"face_concurrency", a::number()}}));
}

// The logo and the colour are marked both optional and nullable, so a reader must cope with a
// missing key as well as a null. studio_name is always expected.
ShapeRef studio_settings() {
    return a::named("StudioSettings", a::object({{"studio_name", a::text()},
                                                 a::opt("studio_logo_url", a::nullable(a::text())),
                                                 a::opt("primary_color", a::nullable(a::text()))}));
}

// Shared by get_r2_usage and get_r2_usage_detailed, so a field added here is promised by both. The
// storage and bandwidth limits are declared as null, not as nullable numbers, so neither may carry
// a figure without a change here.
ShapeRef usage_report() {
    const ShapeRef n = a::number();
    return a::named(
        "UsageReport",
        a::object({{"storage", a::object({{"used", n},
                                          {"limit", a::null()},
                                          {"percentage", n},
                                          {"face_count", n},
                                          {"photo_count", n},
                                          {"face_bytes", n}})},
                   {"bandwidth", a::object({{"used", n}, {"limit", a::null()}, {"percentage", n}})},
                   {"operations", a::object({{"class_a", n},
                                             {"class_b", n},
                                             {"free_per_month", n},
                                             {"free_applied", n},
                                             {"billable", n},
                                             {"available", a::flag()}})},
                   {"costs", a::object({{"storage_cost", n},
                                        {"face_storage_cost", n},
                                        {"bandwidth_cost", n},
                                        {"operations_cost", n},
                                        {"fixed_cost", n},
                                        {"subtotal", n},
                                        {"gst", n},
                                        {"total_cost", n},
                                        {"currency", a::text()}})},
                   {"event_count", n},
                   {"fixed_charges", a::array(a::object({{"label", a::text()}, {"amount", n}}))},
                   {"rates",
                    a::object({{"image_storage_per_gb_inr", n}, {"face_storage_per_gb_inr", n}, {"gst_percent", n}})},
                   {"period", a::object({{"start", a::text()}, {"end", a::text()}})}}));
}

ShapeRef mongo_stats() {
    return a::named("MongoStats", a::open_object(a::all({"events", "events_for_user", "photos", "faces", "users",
                                                         "data_size_bytes", "storage_size_bytes", "index_size_bytes"},
                                                        a::number())));
}

ShapeRef qdrant_stats() {
    auto fields = a::all({"points_count", "indexed_vectors_count", "segments_count", "vector_dimensions"}, a::number());
    fields.push_back({"status", a::text()});
    return a::named("QdrantStats", a::open_object(std::move(fields)));
}

// Builds the entries in the order written, and that order becomes their position in the index.
// Names, keys and states are views of string literals, which live as long as the program, so
// entries stay valid after this returns. A name built at run time would leave a dangling view.
std::vector<CommandSpec> build_table() {
    using S = std::vector<std::string_view>;
    // Shorthands for state lists that several commands share. Each call to add copies one, so a
    // command that needs one state more spells out its own list instead of altering a shared one.
    const S state = {"state"};
    const S db_auth = {"db", "auth"};
    const S bg = {"bg"};
    const S bg_auth = {"bg", "auth"};
    const S branding = {"branding", "auth"};
    const S python = {"pythonServer"};
    std::vector<CommandSpec> t;
    // The handle parameter comes last so that it can default to false, but CommandSpec stores it
    // before the guard. The push_back below swaps the two back, and that order must follow the
    // struct.
    auto add = [&](std::string_view name, std::vector<ArgSpec> args, ShapeRef answer, S states, Guard guard,
                   bool handle = false) {
        t.push_back(CommandSpec{name, std::move(args), std::move(answer), std::move(states), handle, guard});
    };

    // Sessions and users.
    add("greet", {text("name")}, a::text(), {}, Guard::None);
    // Carries no guard because there is no session before it succeeds; it answers with the session
    // user that later commands rely on.
    add("login", {text("username"), text("password")}, session_user(), state, Guard::None);
    add("logout", {}, a::null(), state, Guard::None);
    add("get_session", {}, a::nullable(session_user()), state, Guard::None);
    add("create_user", {object("req")}, user_info(), state, Guard::Admin);
    add("list_users", {}, a::array(user_info()), state, Guard::Admin);
    add("change_password", {text("oldPassword"), text("newPassword")}, a::null(), state, Guard::Auth);
    // This command and the two after it are the ones that pass true for handle. Clearing uses no
    // state and no guard, so it doesn't depend on a live session.
    add("persist_session_user_id", {text("userId")}, a::null(), state, Guard::Auth, true);
    add("clear_persisted_session", {}, a::null(), {}, Guard::None, true);
    // Unguarded because it runs in order to get a session back. Null is a normal answer here, as
    // it is for get_session.
    add("restore_persisted_session", {}, a::nullable(session_user()), state, Guard::None, true);

    // Events.
    add("create_event", {text("name"), text("date"), opt_text("coverImagePath")}, event(), db_auth, Guard::Auth);
    add("get_event", {event_id()}, event(), db_auth, Guard::Auth);
    add("update_event", {event_id(), object("request")}, event(), db_auth, Guard::Auth);
    // Besides the database and the session, deletion also uses the background queue and the
    // sweeper, unlike the other event edits around it.
    add("delete_event", {event_id()}, a::flag(), {"db", "auth", "bg", "sweeper"}, Guard::Auth);
    // The two paging numbers are declared differently: skip has an explicit floor of zero, limit
    // is left to the default range.
    add("get_events", {opt_whole("limit"), opt_unsigned("skip")}, a::array(event()), db_auth, Guard::Auth);
    add("get_all_events", {}, a::array(event()), db_auth, Guard::Auth);
    add("add_photos_to_event", {event_id(), texts("photoIds")}, a::flag(), db_auth, Guard::Auth);
    // Answers with a number, while add_photos_to_event answers with a flag, so the page can't read
    // the two alike.
    add("remove_photos_from_event", {event_id(), texts("photoIds")}, a::number(), {"db", "auth", "sweeper"},
        Guard::Auth);
    add("search_events", {text("query"), opt_whole("limit")}, a::array(event()), db_auth, Guard::Auth);
    add("publish_event", {event_id()}, event(), db_auth, Guard::Auth);
    // Unlike publish_event, this may answer null, so the page must check before it reads the
    // event.
    add("unpublish_event", {event_id()}, a::nullable(event()), db_auth, Guard::Auth);
    add("regenerate_share_tokens", {event_id()}, event(), db_auth, Guard::Auth);
    add("set_view_all_password", {event_id(), opt_text("password")}, event(), db_auth, Guard::Auth);
    // The one argument of kind DateTime. It is written out in full because no helper builds that
    // kind, and its true makes it optional.
    add("set_event_expiry", {event_id(), {"expiresAt", ArgKind::DateTime, true}}, event(), db_auth, Guard::Auth);

    // Photos, folders, covers and files.
    const S db_storage_auth_bg = {"db", "storage", "auth", "bg"};
    const S db_auth_storage = {"db", "auth", "storage"};
    // In this table a command with Guard::EventAccess also takes eventId, as its first argument.
    // Keep that pairing when adding one, since the guard concerns a particular event. The reverse
    // does not hold: several commands with an eventId use another guard.
    add("upload_photos", {event_id(), texts("filePaths")}, a::unknown(), db_storage_auth_bg, Guard::EventAccess);
    add("upload_photos_from_folder", {event_id(), text("folderPath")}, a::unknown(), db_storage_auth_bg,
        Guard::EventAccess);
    add("get_photos", {event_id()}, a::array(photo()), db_auth, Guard::EventAccess);
    add("get_event_folders", {event_id()}, a::array(a::object({{"name", a::text()}, {"count", a::number()}})), db_auth,
        Guard::EventAccess);
    add("rename_event_folder", {event_id(), text("oldName"), text("newName")}, a::number(), db_auth,
        Guard::EventAccess);
    add("delete_event_folder", {event_id(), text("folderName")}, a::number(), db_auth, Guard::EventAccess);
    // folderName is optional here but required when renaming or deleting a folder, so a move can
    // be asked for without naming a target.
    add("move_photos_to_folder", {event_id(), texts("photoIds"), opt_text("folderName")}, a::number(), db_auth,
        Guard::EventAccess);
    add("upload_cover_image", {event_id(), text("imageData"), text("orientation")}, a::text(), db_auth_storage,
        Guard::EventAccess);
    add("upload_cover_image_to_r2", {event_id(), text("imagePath"), text("imageType")}, a::unknown(), db_auth_storage,
        Guard::EventAccess);
    add("delete_cover_image", {event_id(), text("orientation")}, a::flag(), db_auth, Guard::EventAccess);
    // Both selection commands declare null as their answer and use no state, so the page gets no
    // chosen path from either.
    add("select_folder", {}, a::null(), {}, Guard::None);
    add("select_files", {}, a::null(), {}, Guard::None);
    add("get_file_info", {text("path")}, file_info(), {}, Guard::None);

    // Faces and the sidecar.
    add("detect_faces_in_event", {event_id(), flag("forceReprocess")}, a::unknown(),
        {"db", "auth", "faceDetector", "faceRecognizer"}, Guard::EventAccess);
    add("get_event_stats", {event_id()}, event_stats(), db_auth, Guard::EventAccess);
    add("get_processed_photos", {event_id()}, a::unknown(), db_auth, Guard::EventAccess);
    add("get_processing_status", {event_id()}, processing_status(), db_auth, Guard::EventAccess);
    // The threshold is optional and has no range in this table, so nothing here bounds it.
    add("cluster_faces_in_event", {event_id(), opt_number("similarityThreshold")}, a::array(face_cluster()),
        {"db", "auth", "faceRecognizer"}, Guard::EventAccess);
    for (std::string_view n : {"start_python_server", "stop_python_server", "restart_python_server",
                               "check_python_server", "get_python_server_status", "get_python_port"}) {
        // The six commands share arguments, state and guard; only the answer varies, and
        // python_answer picks it by name.
        add(n, {}, python_answer(n), python, Guard::None);
    }
    add("get_sidecar_event_progress", {event_id()}, a::unknown(), {"db", "auth", "pythonServer"}, Guard::EventAccess);

    // Background jobs.
    add("enqueue_upload",
        {event_id(), text("filePath"), opt_text("fileHash"), opt_text("batchId"), opt_text("folderName"),
         opt_quality("compressionQuality")},
        a::text(), bg_auth, Guard::Auth);
    add("enqueue_folder_upload",
        {event_id(), text("folderPath"), opt_flag("recursive"), opt_text("folderName"),
         opt_quality("compressionQuality")},
        folder_enqueue(), bg_auth, Guard::Auth);
    add("enqueue_face_processing", {event_id(), text("photoId"), opt_text("batchId")}, a::text(), bg_auth, Guard::Auth);
    // Works on a whole event, so it adds the database to its states and uses the event guard,
    // while the single-photo command above takes one photoId and answers with plain text.
    add("enqueue_event_face_processing", {event_id(), opt_flag("forceReprocess")}, face_batch(), {"bg", "auth", "db"},
        Guard::EventAccess);
    add("queue_status", {}, queue_status(), bg, Guard::None);
    add("get_queue_jobs", {}, a::unknown(), bg_auth, Guard::Auth);
    add("clear_completed", {}, a::number(), bg, Guard::None);
    add("discard_held_jobs", {}, a::number(), bg_auth, Guard::Auth);
    add("pause_queue", {text("kind")}, a::null(), bg, Guard::None);
    add("resume_queue", {text("kind")}, a::null(), bg, Guard::None);
    add("cancel_job", {text("jobId")}, a::null(), bg, Guard::None);
    add("cancel_event_jobs", {event_id()}, a::number(), bg, Guard::None);
    add("force_abort_event", {event_id()}, a::number(), bg, Guard::None);
    // The number is required, which no helper covers, so the spec is spelled out. Its range begins
    // at zero: 0 is accepted by the range, -1 is not.
    add("set_concurrency", {text("kind"), {"n", ArgKind::Whole, false, 0, kMaxI64}}, a::null(), bg, Guard::None);

    // Studio administration and billing.
    add("get_studio_settings", {}, studio_settings(), branding, Guard::Auth);
    add("save_studio_settings", {text("studioName"), opt_text("studioLogoUrl"), opt_text("primaryColor")},
        studio_settings(), branding, Guard::Auth);
    // The only argument of kind Bytes in the table. The answer is text, matching the URL string
    // that the handler in branding.cpp returns.
    add("upload_studio_logo", {{"imageBytes", ArgKind::Bytes}, text("filename")}, a::text(), branding, Guard::Auth);
    add("delete_studio_logo", {}, a::null(), branding, Guard::Auth);
    add("reset_studio_settings", {}, studio_settings(), branding, Guard::Auth);
    add("get_r2_usage", {}, usage_report(), {"auth", "db"}, Guard::Auth);
    add("get_r2_usage_detailed", {}, usage_report(), {"auth", "db"}, Guard::Auth);
    add("get_all_invoices", {}, a::unknown(), db_auth, Guard::Auth);
    add("get_pending_invoices", {}, a::unknown(), db_auth, Guard::Auth);
    add("update_invoice_payment", {object("request")}, a::unknown(), db_auth, Guard::Auth);
    add("get_invoice_by_id", {text("invoiceId")}, a::unknown(), db_auth, Guard::Auth);
    add("get_payment_records", {opt_text("invoiceId")}, a::unknown(), db_auth, Guard::Auth);
    add("clear_all_r2_data", {}, a::text(), {"auth", "storage"}, Guard::Admin);
    add("clear_mongodb_data", {}, a::text(), {"auth", "db"}, Guard::Admin);
    add("clear_qdrant_data", {}, a::text(), {"auth", "server"}, Guard::Admin);
    add("reset_all_data", {}, a::text(), {"auth", "db", "storage"}, Guard::Admin);
    add("get_mongo_stats", {}, mongo_stats(), {"db", "auth"}, Guard::Auth);
    add("get_qdrant_stats", {}, qdrant_stats(), {"auth", "pythonServer"}, Guard::Auth);
    return t;
}

// Longest command name, in bytes, that the index can hold. Raise it before adding a longer name.
constexpr std::size_t kMaxName = 64;

// Narrows a lookup to names of equal length. For example, greet and login sit at positions 0 and 1
// and both have 5 bytes, so by_length[5] holds 0 and 1; logout has 6 bytes, so by_length[6] holds
// 2.
struct Index {
    // Filled by its initializer before the constructor body runs, which is what lets the body walk
    // it. The lists store positions in this vector, so it must not be reordered or shortened
    // afterwards.
    std::vector<CommandSpec> table = build_table();
    // by_length[n]: positions of the names of n bytes.
    std::array<std::vector<std::size_t>, kMaxName + 1> by_length;

    // The name's size is used as an array index without a check, so each name in the table must be
    // at most kMaxName bytes. Positions are added in table order.
    Index() {
        for (std::size_t i = 0; i < table.size(); ++i) by_length[table[i].name.size()].push_back(i);
    }
};

// Built on the first call rather than at program start; the language makes that first call safe
// when several threads arrive together. Later calls return the same object, so references into it
// stay good.
const Index& index() {
    static const Index idx; // a constant, built once
    return idx;
}

} // namespace

// The span views the static table and owns nothing, so a caller may keep it without copying.
std::span<const CommandSpec> command_table() { return index().table; }

// Returns the entry with exactly this name, or null when there is none. The pointer leads into the
// static table, so the caller must not free it. Should a name appear twice, the earlier entry is
// found and the later one is never reached.
const CommandSpec* find_command(std::string_view name) {
    const Index& idx = index();
    // Must come before the array access: by_length has kMaxName + 1 slots, so a length of 64 is
    // the last valid index and 65 would read past the end.
    if (name.size() > kMaxName) return nullptr;
    // An empty name looks in slot 0, which is empty because no command has an empty name, and so
    // ends at null.
    for (std::size_t i : idx.by_length[name.size()]) {
        // Equal length is not enough: a search for login meets greet first in the same list and
        // must pass over it. The comparison is byte for byte, so Login finds nothing.
        if (idx.table[i].name == name) return &idx.table[i];
    }
    return nullptr;
}

} // namespace veldana::commands
