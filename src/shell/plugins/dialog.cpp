/*
 * Answers the page's dialog commands by turning the arguments of a call into one desktop dialog
 * and its result into the response. Two factories produce the commands, which differ only in a
 * captured save flag or button set.
 */
#include "shell/plugins/dialog.hpp"

#include "app/desktop.hpp"
#include "shell/plugins/plugin_support.hpp"

namespace veldana::shell::plugins::dialog {

namespace {

// On null the call has already been rejected, so callers just return.
std::shared_ptr<app::Desktop> desktop_or_reject(PluginCall& call) {
    auto d = call.app.state<app::Desktop>();
    if (!d) call.invocation.responder.reject("dialogs need a display; this run has none");
    return d;
}

template <typename T>
void settle(PluginCall& call, Result<T> r) {
    if (r) {
        call.invocation.responder.resolve(Json(r.value()));
    } else {
        call.invocation.responder.reject(r.error().display());
    }
}

PluginCommand file_dialog(bool save) {
    return [save](PluginCall call) {
        ArgReader args(call);
        const Json* opts = args.raw("options");
        // Options that are absent or not an object, such as a string, become an empty object, so
        // the desktop is handed an object either way.
        Json options = opts && opts->is_object() ? *opts : Json::object();
        auto d = desktop_or_reject(call);
        if (!d) return;
        settle(call, save ? d->save_dialog(options) : d->open_dialog(options));
    };
}

// message, ask and confirm: {message, title?, kind?, okLabel?, cancelLabel?}.
PluginCommand message_dialog(std::string buttons) {
    return [buttons](PluginCall call) {
        ArgReader args(call);
        auto message = args.text("message");
        if (!message) return;
        auto title = args.optional_text("title");
        auto kind = args.optional_text("kind");
        // Arguments are checked before the desktop is looked up, so no dialog opens for a call
        // whose arguments could not be read.
        if (!title || !kind) return;
        auto d = desktop_or_reject(call);
        if (!d) return;
        settle(call, d->message_dialog(*title, *message, *kind, buttons));
    };
}

} // namespace

Plugin dialog_plugin() {
    Plugin p;
    p.name = "dialog";
    p.commands["open"] = file_dialog(false);
    p.commands["save"] = file_dialog(true);
    p.commands["message"] = message_dialog("Ok");
    p.commands["ask"] = message_dialog("YesNo");
    p.commands["confirm"] = message_dialog("OkCancel");
    return p;
}

} // namespace veldana::shell::plugins::dialog
