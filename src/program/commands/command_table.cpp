#include "commands/command_table.hpp"

#include <array>

namespace veldana::commands {

namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

ArgSpec text(std::string_view k) { return {k, ArgKind::Text}; }
ArgSpec opt_text(std::string_view k) { return {k, ArgKind::Text, true}; }
ArgSpec texts(std::string_view k) { return {k, ArgKind::Texts}; }
ArgSpec object(std::string_view k) { return {k, ArgKind::Object}; }
ArgSpec flag(std::string_view k) { return {k, ArgKind::Flag}; }
ArgSpec opt_flag(std::string_view k) { return {k, ArgKind::Flag, true}; }
ArgSpec opt_number(std::string_view k) { return {k, ArgKind::Number, true}; }
ArgSpec opt_whole(std::string_view k) { return {k, ArgKind::Whole, true}; }
ArgSpec opt_unsigned(std::string_view k) { return {k, ArgKind::Whole, true, 0, kMaxI64}; }
ArgSpec opt_quality(std::string_view k) { return {k, ArgKind::Whole, true, 0, 255}; }
ArgSpec event_id() { return text("eventId"); }

std::vector<CommandSpec> build_table() {
    using S = std::vector<std::string_view>;
    const S state = {"state"};
    const S db_auth = {"db", "auth"};
    const S bg = {"bg"};
    const S bg_auth = {"bg", "auth"};
    const S branding = {"branding", "auth"};
    const S python = {"pythonServer"};
    std::vector<CommandSpec> t;
    auto add = [&](std::string_view name, std::vector<ArgSpec> args, S states, Guard guard, bool handle = false) {
        t.push_back(CommandSpec{name, std::move(args), std::move(states), handle, guard});
    };

    // Sessions and users.
    add("greet", {text("name")}, {}, Guard::None);
    add("login", {text("username"), text("password")}, state, Guard::None);
    add("logout", {}, state, Guard::None);
    add("get_session", {}, state, Guard::None);
    add("create_user", {object("req")}, state, Guard::Admin);
    add("list_users", {}, state, Guard::Admin);
    add("change_password", {text("oldPassword"), text("newPassword")}, state, Guard::Auth);
    add("persist_session_user_id", {text("userId")}, state, Guard::Auth, true);
    add("clear_persisted_session", {}, {}, Guard::None, true);
    add("restore_persisted_session", {}, state, Guard::None, true);

    // Events.
    add("create_event", {text("name"), text("date"), opt_text("coverImagePath")}, db_auth, Guard::Auth);
    add("get_event", {event_id()}, db_auth, Guard::Auth);
    add("update_event", {event_id(), object("request")}, db_auth, Guard::Auth);
    add("delete_event", {event_id()}, {"db", "auth", "bg", "sweeper"}, Guard::Auth);
    add("get_events", {opt_whole("limit"), opt_unsigned("skip")}, db_auth, Guard::Auth);
    add("get_all_events", {}, db_auth, Guard::Auth);
    add("add_photos_to_event", {event_id(), texts("photoIds")}, db_auth, Guard::Auth);
    add("remove_photos_from_event", {event_id(), texts("photoIds")}, {"db", "auth", "sweeper"}, Guard::Auth);
    add("search_events", {text("query"), opt_whole("limit")}, db_auth, Guard::Auth);
    add("publish_event", {event_id()}, db_auth, Guard::Auth);
    add("unpublish_event", {event_id()}, db_auth, Guard::Auth);
    add("regenerate_share_tokens", {event_id()}, db_auth, Guard::Auth);
    add("set_view_all_password", {event_id(), opt_text("password")}, db_auth, Guard::Auth);
    add("set_event_expiry", {event_id(), {"expiresAt", ArgKind::DateTime, true}}, db_auth, Guard::Auth);

    // Photos, folders, covers and files.
    const S db_storage_auth_bg = {"db", "storage", "auth", "bg"};
    const S db_auth_storage = {"db", "auth", "storage"};
    add("upload_photos", {event_id(), texts("filePaths")}, db_storage_auth_bg, Guard::EventAccess);
    add("upload_photos_from_folder", {event_id(), text("folderPath")}, db_storage_auth_bg, Guard::EventAccess);
    add("get_photos", {event_id()}, db_auth, Guard::EventAccess);
    add("get_event_folders", {event_id()}, db_auth, Guard::EventAccess);
    add("rename_event_folder", {event_id(), text("oldName"), text("newName")}, db_auth, Guard::EventAccess);
    add("delete_event_folder", {event_id(), text("folderName")}, db_auth, Guard::EventAccess);
    add("move_photos_to_folder", {event_id(), texts("photoIds"), opt_text("folderName")}, db_auth, Guard::EventAccess);
    add("upload_cover_image", {event_id(), text("imageData"), text("orientation")}, db_auth_storage,
        Guard::EventAccess);
    add("upload_cover_image_to_r2", {event_id(), text("imagePath"), text("imageType")}, db_auth_storage,
        Guard::EventAccess);
    add("delete_cover_image", {event_id(), text("orientation")}, db_auth, Guard::EventAccess);
    add("select_folder", {}, {}, Guard::None);
    add("select_files", {}, {}, Guard::None);
    add("get_file_info", {text("path")}, {}, Guard::None);

    // Faces and the sidecar.
    add("detect_faces_in_event", {event_id(), flag("forceReprocess")}, {"db", "auth", "faceDetector", "faceRecognizer"},
        Guard::EventAccess);
    add("get_event_stats", {event_id()}, db_auth, Guard::EventAccess);
    add("get_processed_photos", {event_id()}, db_auth, Guard::EventAccess);
    add("get_processing_status", {event_id()}, db_auth, Guard::EventAccess);
    add("cluster_faces_in_event", {event_id(), opt_number("similarityThreshold")}, {"db", "auth", "faceRecognizer"},
        Guard::EventAccess);
    for (std::string_view n : {"start_python_server", "stop_python_server", "restart_python_server",
                               "check_python_server", "get_python_server_status", "get_python_port"}) {
        add(n, {}, python, Guard::None);
    }
    add("get_sidecar_event_progress", {event_id()}, {"db", "auth", "pythonServer"}, Guard::EventAccess);

    // Background jobs.
    add("enqueue_upload",
        {event_id(), text("filePath"), opt_text("fileHash"), opt_text("batchId"), opt_text("folderName"),
         opt_quality("compressionQuality")},
        bg_auth, Guard::Auth);
    add("enqueue_folder_upload",
        {event_id(), text("folderPath"), opt_flag("recursive"), opt_text("folderName"),
         opt_quality("compressionQuality")},
        bg_auth, Guard::Auth);
    add("enqueue_face_processing", {event_id(), text("photoId"), opt_text("batchId")}, bg_auth, Guard::Auth);
    add("enqueue_event_face_processing", {event_id(), opt_flag("forceReprocess")}, {"bg", "auth", "db"},
        Guard::EventAccess);
    add("queue_status", {}, bg, Guard::None);
    add("get_queue_jobs", {}, bg_auth, Guard::Auth);
    add("clear_completed", {}, bg, Guard::None);
    add("discard_held_jobs", {}, bg_auth, Guard::Auth);
    add("pause_queue", {text("kind")}, bg, Guard::None);
    add("resume_queue", {text("kind")}, bg, Guard::None);
    add("cancel_job", {text("jobId")}, bg, Guard::None);
    add("cancel_event_jobs", {event_id()}, bg, Guard::None);
    add("force_abort_event", {event_id()}, bg, Guard::None);
    add("set_concurrency", {text("kind"), {"n", ArgKind::Whole, false, 0, kMaxI64}}, bg, Guard::None);

    // Studio administration and billing.
    add("get_studio_settings", {}, branding, Guard::Auth);
    add("save_studio_settings", {text("studioName"), opt_text("studioLogoUrl"), opt_text("primaryColor")}, branding,
        Guard::Auth);
    add("upload_studio_logo", {{"imageBytes", ArgKind::Bytes}, text("filename")}, branding, Guard::Auth);
    add("delete_studio_logo", {}, branding, Guard::Auth);
    add("reset_studio_settings", {}, branding, Guard::Auth);
    add("get_r2_usage", {}, {"auth", "db"}, Guard::Auth);
    add("get_r2_usage_detailed", {}, {"auth", "db"}, Guard::Auth);
    add("get_all_invoices", {}, db_auth, Guard::Auth);
    add("get_pending_invoices", {}, db_auth, Guard::Auth);
    add("update_invoice_payment", {object("request")}, db_auth, Guard::Auth);
    add("get_invoice_by_id", {text("invoiceId")}, db_auth, Guard::Auth);
    add("get_payment_records", {opt_text("invoiceId")}, db_auth, Guard::Auth);
    add("clear_all_r2_data", {}, {"auth", "storage"}, Guard::Admin);
    add("clear_mongodb_data", {}, {"auth", "db"}, Guard::Admin);
    add("clear_qdrant_data", {}, {"auth", "server"}, Guard::Admin);
    add("reset_all_data", {}, {"auth", "db", "storage"}, Guard::Admin);
    add("get_mongo_stats", {}, {"db", "auth"}, Guard::Auth);
    add("get_qdrant_stats", {}, {"auth", "pythonServer"}, Guard::Auth);
    return t;
}

constexpr std::size_t kMaxName = 64;

struct Index {
    std::vector<CommandSpec> table = build_table();
    // by_length[n]: positions of the names of n bytes.
    std::array<std::vector<std::size_t>, kMaxName + 1> by_length;

    Index() {
        for (std::size_t i = 0; i < table.size(); ++i) by_length[table[i].name.size()].push_back(i);
    }
};

const Index& index() {
    static const Index idx; // a constant, built once
    return idx;
}

} // namespace

std::span<const CommandSpec> command_table() { return index().table; }

const CommandSpec* find_command(std::string_view name) {
    const Index& idx = index();
    if (name.size() > kMaxName) return nullptr;
    for (std::size_t i : idx.by_length[name.size()]) {
        if (idx.table[i].name == name) return &idx.table[i];
    }
    return nullptr;
}

} // namespace veldana::commands
