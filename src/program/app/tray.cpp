/*
 * Puts up the tray icon with its menu and keeps its tooltip in step with the job queues. Menu
 * choices and icon clicks come back through the callbacks given to the tray and end in showing the
 * main window, pausing or resuming a queue, or leaving the program. Each "queue-heartbeat" event
 * is parsed, turned into a line of text and set on the tray, which is looked up by its id each
 * time.
 */
#include "app/tray.hpp"

#include "background/manager.hpp"
#include "shell/invocation.hpp"
#include "text/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace veldana::app::tray {

namespace {

using QueueKind = background::JobKind;

// False means a malformed value, not a missing one: an absent or null key returns true and leaves
// `out` as it was. Only non-negative whole numbers pass, so 3 is taken while -1 and 3.5 are
// refused.
bool read_count(const nlohmann::json& obj, const char* key, std::optional<std::uint64_t>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

// The job manager's paused flag of one queue and its progress broadcast. The
// queue items stay inert until the manager is managed.
void set_queue_paused(const shell::AppHandle& app, QueueKind kind, bool paused) {
    if (auto manager = app.state<background::BackgroundManager>()) manager->set_paused(kind, paused);
}

void show_main(const shell::AppHandle& app) {
    if (auto main = shell::find_window(app, "main")) shell::show_and_focus(*main, true);
}

} // namespace

// One bad field rejects the whole heartbeat, so the tooltip is never built from half of one.
// Fields left out or null stay empty, and keys not read here are ignored.
std::optional<HeartbeatPayload> parse_heartbeat(std::string_view text) {
    auto parsed = text::parse_json_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& obj = *parsed;
    HeartbeatPayload beat;
    if (auto it = obj.find("type"); it != obj.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        beat.type = it->get<std::string>();
    }
    if (!read_count(obj, "upload_pending", beat.upload_pending) ||
        !read_count(obj, "upload_running", beat.upload_running) ||
        !read_count(obj, "face_pending", beat.face_pending) || !read_count(obj, "face_running", beat.face_running)) {
        return std::nullopt;
    }
    return beat;
}

// Waiting and running jobs are added up, and a missing count is 0: upload_pending 2,
// upload_running 1 and face_running 4 give 3 uploading and 4 processing. If just one sum is zero,
// it is still shown as 0.
std::string tooltip_text(const HeartbeatPayload& beat) {
    const std::uint64_t uploads = beat.upload_pending.value_or(0) + beat.upload_running.value_or(0);
    const std::uint64_t processing = beat.face_pending.value_or(0) + beat.face_running.value_or(0);
    if (uploads == 0 && processing == 0) return std::string(kIdleTooltip);
    // The two escaped bytes are the UTF-8 form of the middle dot.
    return "Veldana \xC2\xB7 " + std::to_string(uploads) + " uploading \xC2\xB7 " + std::to_string(processing) +
           " processing";
}

// The ids are what on_tray_menu_event compares against, so an id changed here must be changed
// there too, or the item does nothing. Pause and resume are separate items that stay enabled
// whatever state the queue is in.
std::vector<shell::MenuEntry> tray_menu() {
    using K = shell::MenuEntry::Kind;
    shell::MenuEntry queue{K::Submenu,
                           "",
                           "Queue",
                           true,
                           {{K::Item, "tray-pause-uploads", "Pause Uploads", true, {}},
                            {K::Item, "tray-resume-uploads", "Resume Uploads", true, {}},
                            {K::Item, "tray-pause-face", "Pause Face Processing", true, {}},
                            {K::Item, "tray-resume-face", "Resume Face Processing", true, {}}}};
    return {{K::Item, "tray-show", "Show Veldana", true, {}},
            std::move(queue),
            {K::Separator, "", "", true, {}},
            {K::Item, "tray-quit", "Quit", true, {}}};
}

Status install_tray(const shell::AppHandle& app) {
    auto desktop = app.state<shell::Desktop>();
    if (!desktop) return AppError::unknown("no tray host: the program runs without a display");
    // A repeated call ends here, which also keeps the heartbeat listener below from being
    // registered twice.
    if (desktop->tray_by_id(std::string(kTrayId))) return ok_status();

    const auto& icon = app.context().default_window_icon;
    if (!icon) return AppError::unknown("no default window icon for tray");

    shell::TrayOptions options;
    options.id = std::string(kTrayId);
    options.tooltip = std::string(kIdleTooltip);
    options.icon = *icon;
    options.menu = tray_menu();
    // The left click is kept for on_tray_icon_event, which brings up the main window.
    options.show_menu_on_left_click = false;
    options.on_menu_event = [app](const std::string& id) { on_tray_menu_event(app, id); };
    options.on_icon_event = [app](shell::TrayIcon&, const shell::TrayIconEvent& e) { on_tray_icon_event(app, e); };
    auto tray = desktop->new_tray(std::move(options));
    // Leaves before the listener is registered, so no heartbeats are handled for a tray that could
    // not be made.
    if (!tray) return std::move(tray).error();

    app.listen("queue-heartbeat", [app](const shell::Json& payload) {
        // A payload that is a JSON string is taken as the text itself; dumping it would add quotes
        // and escapes, and the parser would then find a string instead of an object. Other
        // payloads are written out as text, so both forms go through one parser.
        on_queue_heartbeat(app, payload.is_string() ? payload.get<std::string>() : payload.dump());
    });
    return ok_status();
}

void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
    // Press and release arrive as separate events; acting on the release alone shows the window
    // once per click.
    if (event.kind != shell::TrayIconEvent::Kind::Click || event.button != shell::TrayIconEvent::Button::Left ||
        event.state != shell::TrayIconEvent::ButtonState::Up) {
        return;
    }
    show_main(app);
}

void on_tray_menu_event(const shell::AppHandle& app, const std::string& id) {
    if (id == "tray-show") {
        show_main(app);
    } else if (id == "tray-quit") {
        // Closing the main window only hides it, so leaving needs this explicit exit.
        app.exit(0);
    } else if (id == "tray-pause-uploads") {
        set_queue_paused(app, QueueKind::Upload, true);
    } else if (id == "tray-resume-uploads") {
        set_queue_paused(app, QueueKind::Upload, false);
    } else if (id == "tray-pause-face") {
        set_queue_paused(app, QueueKind::Face, true);
    } else if (id == "tray-resume-face") {
        set_queue_paused(app, QueueKind::Face, false);
    }
}

void on_queue_heartbeat(const shell::AppHandle& app, std::string_view payload) {
    auto beat = parse_heartbeat(payload);
    if (!beat) return;
    // A heartbeat without a type is accepted; one that names another type is dropped.
    if (beat->type && *beat->type != "heartbeat") return;
    const std::string text = tooltip_text(*beat);
    auto desktop = app.state<shell::Desktop>();
    if (!desktop) return;
    if (auto tray = desktop->tray_by_id(std::string(kTrayId))) (void)tray->set_tooltip(text);
}

} // namespace veldana::app::tray
