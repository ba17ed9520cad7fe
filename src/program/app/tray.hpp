#pragma once

#include "error/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/desktop.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The tray icon "main-tray": brings the main window back, pauses and resumes
// the two job queues, quits, and shows the queue activity in its tooltip.
namespace veldana::app::tray {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kIdleTooltip = "Veldana \xC2\xB7 idle";

// The view of a "queue-heartbeat" payload the tooltip needs; empty counts are 0.
struct HeartbeatPayload {
    std::optional<std::string> type;
    std::optional<std::uint64_t> upload_pending;
    std::optional<std::uint64_t> upload_running;
    std::optional<std::uint64_t> face_pending;
    std::optional<std::uint64_t> face_running;
};

// Strict: one JSON object, no repeated key, nothing after it, counts unsigned
// integers or null. None for anything else.
std::optional<HeartbeatPayload> parse_heartbeat(std::string_view text);

// "Veldana · idle" or "Veldana · {uploads} uploading · {processing} processing".
std::string tooltip_text(const HeartbeatPayload& beat);

// The menu, top to bottom.
std::vector<shell::MenuEntry> tray_menu();

// Builds the tray and registers the heartbeat listener; a tray of the same id
// already there is kept as it is.
Status install_tray(const shell::AppHandle& app);

void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);
void on_tray_menu_event(const shell::AppHandle& app, const std::string& id);
void on_queue_heartbeat(const shell::AppHandle& app, std::string_view payload);

} // namespace veldana::app::tray
