/*
 * Finds windows through the application's managed desktop state, looked up afresh on each call,
 * and brings a window to the front.
 */
#include "shell/desktop.hpp"

namespace veldana::shell {

std::shared_ptr<Window> find_window(const AppHandle& app, const std::string& label) {
    auto desktop = app.state<Desktop>();
    return desktop ? desktop->window(label) : nullptr;
}

void show_and_focus(Window& window, bool unminimize) {
    (void)window.show();
    if (unminimize) (void)window.unminimize();
    (void)window.set_focus();
}

} // namespace veldana::shell
