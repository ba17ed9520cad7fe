#pragma once

#include "rt/mutex.hpp"
#include "shell/app_handle.hpp"
#include "shell/desktop.hpp"
#include "shell/invocation.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

// The GTK desktop: one GtkWindow with a WebKitGTK web view per configured
// window, serving the embedded assets from the "veldana" URI scheme, the
// tray through libayatana-appindicator, and GTK's dialogs.
namespace veldana::shell::native {

inline constexpr const char* kScheme = "veldana";
inline constexpr const char* kOrigin = "veldana://localhost";

class NativeWindow;
class NativeTray;

class NativeDesktop final : public shell::Desktop, public std::enable_shared_from_this<NativeDesktop> {
public:
    // Creates the windows of the context, on the main thread, without loading
    // their pages yet; `invoke` is where their pages' calls go.
    static std::shared_ptr<NativeDesktop> create(AppHandle app, std::function<void(Invocation)> invoke);
    ~NativeDesktop() override;

    // Loads every window's page; called once the router exists.
    void load_pages();
    // Called when a window is gone; the last one asks the application to exit.
    void window_destroyed(const std::string& label);

    std::shared_ptr<shell::Window> window(const std::string& label) override;
    std::shared_ptr<shell::TrayIcon> tray_by_id(const std::string& id) override;
    Result<std::shared_ptr<shell::TrayIcon>> new_tray(shell::TrayOptions options) override;
    Result<nlohmann::ordered_json> open_dialog(const shell::DialogOptions& options) override;
    Result<nlohmann::ordered_json> save_dialog(const shell::DialogOptions& options) override;
    Result<bool> message_dialog(const std::string& title, const std::string& message, const std::string& kind,
                                const std::string& buttons) override;

    // Destroys every window and tray; after the main loop has ended.
    void shutdown();

    // Runs a script in a window's page, behind every event already queued for it.
    Status evaluate_script(const std::string& label, const std::string& script);
    // Whether the window's page has finished loading, and its document title.
    bool page_ready(const std::string& label);
    std::string page_title(const std::string& label);

    const AppHandle& app() const { return app_; }
    // Where the windows' sizes and positions are kept between runs.
    std::filesystem::path window_state_file() const;
    void invoke(Invocation inv) const { invoke_(std::move(inv)); }

private:
    NativeDesktop(AppHandle app, std::function<void(Invocation)> invoke);

    AppHandle app_;
    std::function<void(Invocation)> invoke_;
    rt::Mutex mutex_;
    std::map<std::string, std::shared_ptr<NativeWindow>> windows_ VELDANA_GUARDED_BY(mutex_);
    std::map<std::string, std::shared_ptr<NativeTray>> trays_ VELDANA_GUARDED_BY(mutex_);
    void* web_context_ = nullptr; // WebKitWebContext*
};

} // namespace veldana::shell::native
