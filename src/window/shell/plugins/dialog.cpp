/*
 * Builds the five dialog commands, each as a handler that reads its arguments, obtains an answer
 * and settles the call. "open" and "save" share one source of preset answers when there is one and
 * otherwise ask the Desktop kept in the application state; the message commands ask the Desktop
 * even in a test run. Where an argument read fails, ArgReader has already rejected the call, so
 * the handler just returns.
 */
#include "shell/plugins/dialog.hpp"

#include "logging/log.hpp"
#include "rt/mutex.hpp"
#include "shell/desktop.hpp"
#include "shell/plugins/plugin_support.hpp"

#include <cstdlib>
#include <deque>
#include <memory>

namespace veldana::shell::plugins::dialog {

namespace {

constexpr const char* kTarget = "veldana_lib::shell::plugins::dialog";

// The preset answers of a test run, taken one per file dialog.
class TestAnswers {
public:
    // Parsing runs without exceptions: malformed text yields a discarded value, which fails the
    // array check. The fault is kept and rejects each later file dialog, so a bad setting does not
    // stop the plugin from being built.
    explicit TestAnswers(const std::string& text) {
        Json parsed = Json::parse(text, nullptr, false);
        if (!parsed.is_array()) {
            fault_ = std::string(kTestAnswersSetting) + " is not a JSON list";
            return;
        }
        for (auto& a : parsed) answers_.push_back(std::move(a));
    }

    // One lock covers both the emptiness check and the pop, so two calls at once cannot take the
    // same entry. With the list [null, "/a"] the first call resolves to null, the second to "/a",
    // and the third is rejected.
    void answer(PluginCall& call) {
        rt::MutexLock lock(mutex_);
        if (!fault_.empty()) return call.invocation.responder.reject(fault_);
        if (answers_.empty())
            return call.invocation.responder.reject(std::string("no test answer left in ") + kTestAnswersSetting);
        Json next = std::move(answers_.front());
        answers_.pop_front();
        call.invocation.responder.resolve(std::move(next));
    }

private:
    rt::Mutex mutex_;
    std::deque<Json> answers_ VELDANA_GUARDED_BY(mutex_);
    std::string fault_ VELDANA_GUARDED_BY(mutex_);
};

constexpr const char* kNoDisplay = "dialogs need a display; this run has none";

std::shared_ptr<shell::Desktop> desktop_or_reject(PluginCall& call) {
    auto d = call.app.state<shell::Desktop>();
    if (!d) call.invocation.responder.reject(kNoDisplay);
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

// The lambda holds the shared pointer, so "open" and "save" draw from one queue in the order of
// their calls. Options that are missing or not an object count as an empty object.
PluginCommand file_dialog(bool save, std::shared_ptr<TestAnswers> preset) {
    return [save, preset](PluginCall call) {
        ArgReader args(call);
        const Json* opts = args.raw("options");
        Json options = opts && opts->is_object() ? *opts : Json::object();
        if (preset) return preset->answer(call);
        auto d = call.app.state<shell::Desktop>();
        // Its own kind, so that the browser bridge's page can tell this refusal
        // from a failure and open the file picker of its own instead.
        if (!d) return call.invocation.responder.reject(Json{{"kind", "unavailable"}, {"message", kNoDisplay}});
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
        // An absent title or kind arrives as "" and passes; none means a wrong type, already
        // rejected.
        if (!title || !kind) return;
        auto d = desktop_or_reject(call);
        if (!d) return;
        settle(call, d->message_dialog(*title, *message, *kind, buttons));
    };
}

} // namespace

Plugin dialog_plugin() {
    const char* v = std::getenv(kTestAnswersSetting);
    return dialog_plugin(v ? std::optional<std::string>(v) : std::nullopt);
}

Plugin dialog_plugin(std::optional<std::string> test_answers) {
    std::shared_ptr<TestAnswers> preset;
    // A given text always puts the file dialogs on preset answers: if it does not parse, they
    // reject and do not turn to the desktop.
    if (test_answers) {
        log::warn(kTarget, "file dialogs answer from the test setting",
                  {{"setting", std::string(kTestAnswersSetting)}});
        preset = std::make_shared<TestAnswers>(*test_answers);
    }
    Plugin p;
    p.name = "dialog";
    p.commands["open"] = file_dialog(false, preset);
    p.commands["save"] = file_dialog(true, preset);
    p.commands["message"] = message_dialog("Ok");
    p.commands["ask"] = message_dialog("YesNo");
    p.commands["confirm"] = message_dialog("OkCancel");
    return p;
}

} // namespace veldana::shell::plugins::dialog
