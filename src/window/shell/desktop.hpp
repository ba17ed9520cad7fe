#pragma once

#include "error/result.hpp"
#include "shell/app_context.hpp"
#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the program asks of a desktop: windows by label, a tray icon, and the
// file and message dialogs. The native shell registers its `Desktop` as a
// managed state; a headless run has none, so windows and tray are simply absent.
// Every operation may be called from any thread; the desktop carries it out on
// its event-loop thread and waits for it.
namespace veldana::shell {

// A window event as its handlers see it; only a close request can be cancelled.
class WindowEvent {
public:
    enum class Kind { CloseRequested, Focused, Moved, Resized, Destroyed };

    explicit WindowEvent(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // CloseRequested only: the window stays open.
    void prevent_close() const { *prevented_ = true; }
    bool close_prevented() const { return *prevented_; }

private:
    Kind kind_;
    std::shared_ptr<bool> prevented_ = std::make_shared<bool>(false);
};

class Window {
public:
    using EventHandler = std::function<void(const WindowEvent&)>;

    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status minimize() = 0;
    virtual Status set_focus() = 0;
    // Asks the window to close, as its close button does; handlers may cancel.
    virtual Status close() = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    // Handlers run on the event-loop thread in the order they were added.
    virtual void on_window_event(EventHandler handler) = 0;
};

// One entry of a tray menu.
struct MenuEntry {
    enum class Kind { Item, Submenu, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string label;
    bool enabled = true;
    std::vector<MenuEntry> children; // Submenu only
};

// A mouse action on the tray icon.
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};

class TrayIcon;

struct TrayOptions {
    std::string id;
    std::string tooltip;
    Icon icon;
    std::vector<MenuEntry> menu;
    bool show_menu_on_left_click = true;
    std::function<void(const std::string& item_id)> on_menu_event;
    std::function<void(TrayIcon&, const TrayIconEvent&)> on_icon_event;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
    virtual Status set_tooltip(const std::string& text) = 0;
    virtual std::string tooltip() const = 0;
    // What the tray host shows when the user activates these; for tests and
    // hosts that deliver their own events.
    virtual void menu_event(const std::string& item_id) = 0;
    virtual void icon_event(const TrayIconEvent& event) = 0;
};

// The options of the file and message dialogs, as the page sends them.
using DialogOptions = nlohmann::ordered_json;

class Desktop {
public:
    virtual ~Desktop() = default;
    // The window with this label, or null.
    virtual std::shared_ptr<Window> window(const std::string& label) = 0;
    virtual std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) = 0;
    virtual Result<std::shared_ptr<TrayIcon>> new_tray(TrayOptions options) = 0;

    // The file chooser: null when cancelled, a path, or a list with `multiple`.
    virtual Result<nlohmann::ordered_json> open_dialog(const DialogOptions& options) = 0;
    virtual Result<nlohmann::ordered_json> save_dialog(const DialogOptions& options) = 0;
    // A message box; true for OK/Yes. `buttons` is "Ok", "OkCancel" or "YesNo".
    virtual Result<bool> message_dialog(const std::string& title, const std::string& message, const std::string& kind,
                                        const std::string& buttons) = 0;
};

// The window with this label, or null when there is no desktop or no such window.
std::shared_ptr<Window> find_window(const AppHandle& app, const std::string& label);

// Show, un-minimise and focus; each failure is ignored and the next step runs.
void show_and_focus(Window& window, bool unminimize);

} // namespace veldana::shell
