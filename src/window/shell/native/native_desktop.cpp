/*
 * Puts windows, tray icons and dialogs on the desktop with GTK, WebKitGTK and an app indicator. A
 * page's call arrives in on_script_message and goes on as an Invocation; its answer, hub events
 * and channel messages travel back as JavaScript through the window's ScriptQueue, which ties each
 * script to one page load. Callers on other threads reach GTK through run_on_main or post_to_main.
 * create builds the windows, load_pages then starts their pages, and shutdown records window
 * geometry before destroying them.
 */
#include "shell/native/native_desktop.hpp"

#include "logging/log.hpp"
#include "shell/assets.hpp"
#include "shell/downloads.hpp"
#include "shell/json_reader.hpp"
#include "shell/native/main_thread.hpp"
#include "shell/plugins/plugin_support.hpp"
#include "shell/plugins/window_state.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <unistd.h>

namespace veldana::shell::native {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::native";
// Must equal the detail in the "script-message-received::veldana" signal name used by
// NativeWindow; with different names, page messages would reach no handler.
constexpr const char* kHandlerName = "veldana";

// The third argument escapes everything outside ASCII, so the text can stand as a literal inside a
// script, line separators such as U+2028 included. Invalid UTF-8 is replaced instead of throwing.
std::string js_json(const Json& v) { return v.dump(-1, ' ', true, Json::error_handler_t::replace); }

// A data address can be megabytes long; the log names only its scheme.
std::string uri_scheme(const char* uri) {
    // "data:image/png;base64,..." gives "data". Text without a colon comes back whole, since
    // substr accepts npos as its length.
    std::string_view u = uri ? uri : "";
    return std::string(u.substr(0, u.find(':')));
}

// The folder the desktop names for downloads, else the home folder.
std::filesystem::path downloads_folder() {
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d) return d;
    return g_get_home_dir();
}

// Saves into the downloads folder under the page's name, never over a file
// there, as a browser does; the file chooser is not shown.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    // Returning TRUE tells WebKit that the destination is settled here, which is why the failing
    // branch cancels the download and returns TRUE as well.
    const auto folder = downloads_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto path = downloads::free_path(folder, downloads::file_name(suggested ? suggested : ""));
    GError* error = nullptr;
    // WebKit's destination is a URI, not a path, so spaces and other special characters in the
    // file name have to be escaped.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        log::warn(kTarget, "download not saved",
                  {{"path", path.string()}, {"error", std::string(error ? error->message : "")}});
        g_clear_error(&error);
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
    // WebKit emits "finished" after "failed" too. The mark lets on_download_finished keep quiet
    // instead of logging a failed download as saved.
    g_object_set_data(G_OBJECT(download), "veldana-failed", GINT_TO_POINTER(1));
    const char* to = webkit_download_get_destination(download);
    log::warn(kTarget, "download failed",
              {{"destination", std::string(to ? to : "")}, {"error", std::string(error ? error->message : "")}});
}

void on_download_finished(WebKitDownload* download, gpointer) {
    if (g_object_get_data(G_OBJECT(download), "veldana-failed")) return;
    const char* to = webkit_download_get_destination(download);
    log::info(kTarget, "download saved", {{"destination", std::string(to ? to : "")}});
}

// Only data the page made is saved (the QR code's PNG); nothing outside the
// application loads in a window, so any other download is refused.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // The address is judged before any handler is connected, so a refused download is cancelled
    // without a destination being chosen or a file name reserved for it.
    WebKitURIRequest* req = webkit_download_get_request(download);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (downloads::classify(uri ? uri : "", kOrigin) != downloads::Navigation::DownloadOnly) {
        log::warn(kTarget, "download refused", {{"scheme", uri_scheme(uri)}});
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// Makes a pixbuf from RGBA bytes, four per pixel: a 32 by 32 icon needs 32 * 32 * 4 = 4096 bytes.
// Less data, or a zero side, gives null, as GdkPixbuf would otherwise read past the end. The
// product is computed as size_t so that large sides do not wrap at 32 bits. The caller owns the
// result.
GdkPixbuf* make_pixbuf(const Icon& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4) {
        return nullptr;
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height),
                                              int(icon.width) * 4);
    // The pixbuf holds its own reference to the bytes, which g_bytes_new copied from the icon.
    g_bytes_unref(bytes);
    return pb;
}

// The scripts bound for one web view, run in the order they were queued. The
// hub delivers with its lock held, so delivery only queues. Each script belongs
// to one page load: a reloaded page starts its call ids and callbacks again, so
// what was meant for the old document must never run in the new one.
class ScriptQueue {
public:
    using Load = std::uint64_t;

    void attach(WebKitWebView* view) {
        rt::MutexLock lock(mutex_);
        view_ = view;
    }
    // Called when the window is destroyed. Later pushes are dropped for want of a view, and a
    // flush already posted finds null and returns.
    void detach() {
        rt::MutexLock lock(mutex_);
        view_ = nullptr;
        pending_.clear();
    }
    // A new document replaced the old one: what was queued for it is dropped.
    void new_load() {
        rt::MutexLock lock(mutex_);
        // Raising the number and clearing the queue under one lock leaves no gap in which a script
        // for the old document could slip in: push_for compares its number under the same lock.
        ++load_;
        pending_.clear();
    }
    Load current_load() const {
        rt::MutexLock lock(mutex_);
        return load_;
    }
    // Queues for the page load that is current now.
    void push(std::string script, std::shared_ptr<ScriptQueue> self) {
        // The lock is released between reading the number and queueing. If a new document is
        // committed in between, push_for sees the mismatch and drops the script.
        push_for(current_load(), std::move(script), std::move(self));
    }
    // Queues for `load` only; nothing when another document is there by now.
    void push_for(Load load, std::string script, std::shared_ptr<ScriptQueue> self) {
        {
            rt::MutexLock lock(mutex_);
            if (!view_ || load != load_) return;
            pending_.push_back(std::move(script));
            // One posted flush serves all scripts queued before it runs: three quick pushes post a
            // single task that evaluates three scripts. The flag also stays set when new_load
            // empties the queue, since the task is still on its way.
            if (scheduled_) return;
            scheduled_ = true;
        }
        // Posted after the lock is released. The captured pointer keeps the queue alive until the
        // task has run, even if the window is gone by then.
        post_to_main([self] { self->flush(); });
    }

private:
    // Runs on the main thread. The scripts are swapped out under the lock and evaluated without
    // it, so other threads can go on queueing. `scheduled_` is cleared in the same step, which
    // makes a push that comes during evaluation post a new flush.
    void flush() {
        std::deque<std::string> scripts;
        WebKitWebView* view = nullptr;
        {
            rt::MutexLock lock(mutex_);
            scheduled_ = false;
            scripts.swap(pending_);
            view = view_;
        }
        // A new load is signalled on this thread too, so it cannot come between here and the scripts.
        if (!view) return;
        for (const auto& s : scripts) {
            // No callback is passed, so a script's result or exception is not reported back.
            webkit_web_view_evaluate_javascript(view, s.c_str(), gssize(s.size()), nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
    }

    mutable rt::Mutex mutex_;
    WebKitWebView* view_ VELDANA_GUARDED_BY(mutex_) = nullptr;
    std::deque<std::string> pending_ VELDANA_GUARDED_BY(mutex_); // all of the load load_
    Load load_ VELDANA_GUARDED_BY(mutex_) = 0;
    bool scheduled_ VELDANA_GUARDED_BY(mutex_) = false;
};

// A native web view as the event hub sees it.
class NativePage final : public Page {
public:
    NativePage(std::string window, std::shared_ptr<ScriptQueue> queue)
        : window_(std::move(window)), queue_(std::move(queue)) {}

    const std::string& window() const override { return window_; }

    void deliver_event(const std::string& event, const Json& payload,
                       const std::vector<std::uint32_t>& handlers) override {
        // One script per registered callback; a window without a listener for this event gets
        // none. The `&&` in the script makes it do nothing in a document where the page's IPC
        // object does not exist yet.
        for (auto h : handlers) {
            Json record = Json::object();
            record["event"] = event;
            record["id"] = h;
            record["payload"] = payload;
            queue_->push("window.__VELDANA_IPC__&&window.__VELDANA_IPC__.runCallback(" + std::to_string(h) + "," +
                             js_json(record) + ")",
                         queue_);
        }
    }

    // Without a named load the message goes to the document that is current at this moment.
    void deliver_channel(std::uint32_t channel, const Json& message, std::optional<std::uint64_t> load) override {
        // A channel of an earlier document would reach the new one's callback of the same id.
        queue_->push_for(load.value_or(queue_->current_load()),
                         "window.__VELDANA_IPC__&&window.__VELDANA_IPC__.runCallback(" + std::to_string(channel) + "," +
                             js_json(message) + ")",
                         queue_);
    }

private:
    std::string window_;
    std::shared_ptr<ScriptQueue> queue_;
};

} // namespace

// One GtkWindow with its web view.
class NativeWindow final : public shell::Window {
public:
    // Must run on the main thread. The signal handlers receive `this` as a bare pointer, so the
    // object has to stay at its address while the widgets live. The page itself is not loaded
    // here; load does that once all windows exist.
    NativeWindow(NativeDesktop& desktop, const WindowSettings& settings, WebKitWebContext* context,
                 const std::optional<plugins::window_state::WindowGeometry>& saved)
        : desktop_(desktop), settings_(settings), queue_(std::make_shared<ScriptQueue>()) {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        // GTK holds its own reference to a toplevel window. This extra one keeps the pointer valid
        // through on_destroy, which releases it.
        g_object_ref_sink(window_);
        gtk_window_set_title(window_, settings.title.c_str());
        gtk_window_set_default_size(window_, int(settings.width), int(settings.height));
        gtk_window_set_resizable(window_, settings.resizable);
        gtk_window_set_decorated(window_, settings.decorations);
        gtk_window_set_keep_above(window_, settings.always_on_top);
        gtk_window_set_skip_taskbar_hint(window_, settings.skip_taskbar);
        gtk_window_set_skip_pager_hint(window_, settings.skip_taskbar);
        gtk_window_set_accept_focus(window_, TRUE);
        // A resizable window comes back where and as large as it was left.
        const bool restore = saved && settings.resizable;
        // A restored position wins over centring, and the saved size below replaces the default
        // size set above.
        if (settings.center && !restore) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        if (restore) {
            gtk_window_set_default_size(window_, saved->width, saved->height);
            gtk_window_move(window_, saved->x, saved->y);
            if (saved->maximized) gtk_window_maximize(window_);
        }
        // A minimum given for one direction leaves the other at 0.
        if (settings.min_width || settings.min_height) {
            GdkGeometry hints{};
            hints.min_width = int(settings.min_width.value_or(0));
            hints.min_height = int(settings.min_height.value_or(0));
            gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        // GTK ignores the default size of a window that cannot be resized and shrinks it to its
        // content, so the wanted size is requested explicitly.
        if (!settings.resizable)
            gtk_widget_set_size_request(GTK_WIDGET(window_), int(settings.width), int(settings.height));
        if (const auto& icon = desktop.app().context().default_window_icon) {
            if (GdkPixbuf* pb = make_pixbuf(*icon)) {
                // The window takes its own reference, so ours is released right after.
                gtk_window_set_icon(window_, pb);
                g_object_unref(pb);
            }
        }
        // The visual has to be set before the window is first shown, because a realised GTK window
        // cannot change it. The call gives null where the screen has no alpha channel, and the
        // window then stays opaque.
        if (settings.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
                gtk_widget_set_visual(GTK_WIDGET(window_), visual);
            gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
        }

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        // Connected before the handler is registered, the order WebKit asks for, so that no early
        // message is missed.
        g_signal_connect(ucm, "script-message-received::veldana", G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler(ucm, kHandlerName);
        // The content manager and the context are properties that can be set only while the view
        // is constructed, hence g_object_new. The view keeps its own reference to the manager.
        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
        g_object_unref(ucm);
        // The web view paints a background of its own, which would cover the transparent window
        // behind it.
        if (settings.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view_, &clear);
        }
        WebKitSettings* ws = webkit_web_view_get_settings(view_);
        webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(view_));
        // Comes before the page joins the hub below. An event from another thread would otherwise
        // find a queue without a view and be dropped.
        queue_->attach(view_);

        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);

        // The hub's page shares the queue and knows nothing of the window, so a delivery under way
        // on another thread does not touch GTK objects. The id is kept for on_destroy.
        page_id_ = desktop.app().events().attach(std::make_shared<NativePage>(settings.label, queue_));
        if (settings.visible) gtk_widget_show(GTK_WIDGET(window_));
    }

    // The destroy handler drops our reference.
    ~NativeWindow() override {
        // Destroying the widget runs on_destroy before the call returns. A window already
        // destroyed has a null `window_` and needs nothing more.
        if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    }

    void load() {
        if (!view_) return;
        // A settings url of "index.html" becomes kOrigin followed by "/index.html", which
        // serve_scheme answers from the embedded assets.
        std::string url = std::string(kOrigin) + "/" + settings_.url;
        webkit_web_view_load_uri(view_, url.c_str());
    }

    const std::string& label() const override { return settings_.label; }

    Status show() override {
        return on_gtk([this] { gtk_widget_show(GTK_WIDGET(window_)); });
    }
    Status hide() override {
        return on_gtk([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
    }
    Status unminimize() override {
        return on_gtk([this] { gtk_window_deiconify(window_); });
    }
    Status minimize() override {
        return on_gtk([this] { gtk_window_iconify(window_); });
    }
    Status set_focus() override {
        return on_gtk([this] { gtk_window_present(window_); });
    }
    // Takes the same path as the user's close button: a made-up delete event goes through
    // on_delete, so the CloseRequested handlers can keep the window open. destroy, by contrast,
    // does not ask them.
    Status close() override {
        return on_gtk([this] {
            gboolean handled = FALSE;
            GdkEvent* ev = gdk_event_new(GDK_DELETE);
            GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
            // gdk_event_free releases the event's window, so the event needs a reference of its
            // own. There is no GdkWindow before the widget is realised.
            ev->any.window = gw ? GDK_WINDOW(g_object_ref(gw)) : nullptr;
            ev->any.send_event = TRUE;
            g_signal_emit_by_name(window_, "delete-event", ev, &handled);
            gdk_event_free(ev);
            // A handler may itself have destroyed the window while the signal ran, so `window_` is
            // checked again.
            if (!handled && window_) gtk_widget_destroy(GTK_WIDGET(window_));
        });
    }
    // A window that is gone counts as not visible: on_gtk then skips the function and `v` keeps
    // its false.
    bool is_visible() const override {
        bool v = false;
        (void)const_cast<NativeWindow*>(this)->on_gtk([&] { v = gtk_widget_get_visible(GTK_WIDGET(window_)); });
        return v;
    }
    bool is_minimized() const override {
        bool v = false;
        (void)const_cast<NativeWindow*>(this)->on_gtk([&] {
            GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
            // Without a GdkWindow, as before the first show, there is no state to read and the
            // answer is false.
            v = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
        });
        return v;
    }
    // Handlers are added and not removed; they live as long as the window object and are called on
    // the main thread by the GTK signal handlers.
    void on_window_event(EventHandler handler) override {
        rt::MutexLock lock(mutex_);
        handlers_.push_back(std::move(handler));
    }

    // Null once the window has been destroyed.
    GtkWindow* gtk_window() const { return window_; }

    // The size, position and maximised flag of a resizable window that is still there.
    std::optional<plugins::window_state::WindowGeometry> geometry() const {
        // Windows of fixed size are left out to match the constructor, which restores geometry for
        // resizable ones alone.
        if (!window_ || !settings_.resizable) return std::nullopt;
        plugins::window_state::WindowGeometry g;
        gtk_window_get_position(window_, &g.x, &g.y);
        gtk_window_get_size(window_, &g.width, &g.height);
        g.maximized = gtk_window_is_maximized(window_);
        return g;
    }

    void destroy() {
        if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    }

    void evaluate(std::string script) { queue_->push(std::move(script), queue_); }
    // A view that has not been given an address is not loading either, so the address and the
    // progress are tested as well. Once the main loop has ended the answer is false.
    bool page_ready() {
        bool ready = false;
        run_on_main([&] {
            ready = view_ && !webkit_web_view_is_loading(view_) && webkit_web_view_get_uri(view_) &&
                    webkit_web_view_get_estimated_load_progress(view_) >= 1.0;
        });
        return ready;
    }
    std::string title() {
        std::string t;
        run_on_main([&] {
            const char* s = view_ ? webkit_web_view_get_title(view_) : nullptr;
            if (s) t = s;
        });
        return t;
    }

private:
    // Runs `fn` on the main thread and waits for it. `window_` is tested there, on the thread that
    // also clears it, so it cannot vanish between the test and the call. An ended loop and a
    // destroyed window give the caller the same error.
    Status on_gtk(const std::function<void()>& fn) {
        bool gone = false;
        const bool ran = run_on_main([&] {
            if (!window_) {
                gone = true;
                return;
            }
            fn();
        });
        if (!ran || gone)
            return AppError::shell(LowerError{"window " + settings_.label + " is gone", "WindowNotFound"});
        return ok_status();
    }

    bool dispatch(shell::WindowEvent::Kind kind) {
        shell::WindowEvent ev(kind);
        std::vector<EventHandler> hs;
        {
            rt::MutexLock lock(mutex_);
            // Works on a copy, so a handler can register another without meeting the held lock;
            // the new one first hears the next event.
            hs = handlers_;
        }
        // The same event object goes to every handler, and its state after the last one decides
        // whether the close was prevented.
        for (auto& h : hs) h(ev);
        return ev.close_prevented();
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        // TRUE stops GTK's default action, which would destroy the window.
        return static_cast<NativeWindow*>(self)->dispatch(shell::WindowEvent::Kind::CloseRequested) ? TRUE : FALSE;
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<NativeWindow*>(self)->dispatch(shell::WindowEvent::Kind::Focused);
        // FALSE lets GTK go on with its own focus handling.
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<NativeWindow*>(data);
        // GTK may emit "destroy" more than once for a widget; the second time there is nothing
        // left to release.
        if (!self->window_) return;
        // The order matters. First the queue and the hub let go, so no script is sent to a dying
        // view. The Destroyed handlers run next, while `window_` is still set. After that the
        // reference is dropped and both pointers are cleared, which makes later calls report the
        // window as gone. The desktop is told last, because it gives up the reference that keeps
        // this object alive.
        self->queue_->detach();
        self->desktop_.app().events().detach(self->page_id_);
        self->desktop_.app().events().clear_page_listeners(self->settings_.label);
        self->dispatch(shell::WindowEvent::Kind::Destroyed);
        g_object_unref(self->window_);
        self->window_ = nullptr;
        self->view_ = nullptr;
        self->desktop_.window_destroyed(self->settings_.label);
    }

    // Only the application's own pages may load in a window; other links go
    // nowhere (the page opens them through the opener). Data the page made
    // passes the navigation step, where an anchor with a download name becomes
    // a download (see on_download_started); shown as a document it would reach
    // the response step, and is refused there.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        using downloads::Navigation;
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            WebKitURIRequest* req =
                webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision));
            const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
            // FALSE leaves the decision to WebKit, which lets the response through. This step
            // stops data addresses that are about to be displayed instead of saved.
            if (downloads::classify(uri ? uri : "", kOrigin) != Navigation::DownloadOnly) return FALSE;
            log::warn(kTarget, "page data opened as a document refused", {{"scheme", uri_scheme(uri)}});
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Requests for a new window pass here as well; on_create then declines them.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        std::string_view u = uri ? uri : "";
        // Both the application's own pages and page-made data get past this point. The data is
        // sorted out later, by the response step or on_download_started.
        if (downloads::classify(u, kOrigin) != Navigation::Refuse) return FALSE;
        log::warn(kTarget, "navigation away from the application refused", {{"uri", std::string(u)}});
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // A new document has none of the old one's callbacks; the ids it hands out
    // start again, so listeners left behind would call the wrong ones.
    // The old document can still call until the new one is committed; from
    // then on its answers and events are dropped.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED) return;
        auto* self = static_cast<NativeWindow*>(data);
        // The number changes at commit and not at start, so that calls of the old document are
        // still answered while the new one is on its way. Listeners are cleared at both steps,
        // because the old document can register more in between.
        if (event == WEBKIT_LOAD_COMMITTED) self->queue_->new_load();
        self->desktop_.app().events().clear_page_listeners(self->settings_.label);
    }

    // A null widget declines the new window, so window.open and links with a target open nothing.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // Turns one message of the page into an Invocation. The page sends a string of JSON with an
    // integer "id", a string "cmd" and optional "args". Anything else is dropped without an
    // answer, since an answer needs a valid id to go to.
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<NativeWindow*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        char* text = jsc_value_to_string(value);
        // Text that does not parse becomes a null value, which fails the is_object test below.
        Json msg = parse_keeping_repeats(text).value_or(Json());
        g_free(text);
        if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer() || !msg.contains("cmd") ||
            !msg["cmd"].is_string()) {
            return;
        }
        const auto id = msg["id"].get<std::int64_t>();
        // A call without arguments gets an empty object, so commands do not have to tell the two
        // cases apart.
        Json args = msg.contains("args") ? msg["args"] : Json::object();

        // A page is local only while it is the application's own.
        const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
        std::string page_uri = uri ? uri : "";
        Origin origin;
        // A prefix test. The added slash matters: without it, an address whose host merely begins
        // with the same letters would count as local.
        origin.local = page_uri.rfind(std::string(kOrigin) + "/", 0) == 0;
        if (!origin.local) origin.url = page_uri;

        // The answer goes to the page load that asked, or nowhere.
        auto queue = self->queue_;
        // Read while the message is handled, not when the answer comes: a slow command may finish
        // after a reload, and its number then no longer matches.
        const auto load = queue->current_load();
        // Captures the queue instead of the window, so an answer may come from any thread and
        // after the window has closed; a detached queue drops it.
        Responder responder([queue, load, id](Reply reply) {
            queue->push_for(load,
                            "window.__VELDANA_IPC__&&window.__VELDANA_IPC__.reply(" + std::to_string(id) + "," +
                                (reply.ok ? "true" : "false") + "," + js_json(reply.value) + ")",
                            queue);
        });
        Invocation inv{msg["cmd"].get<std::string>(), Payload(std::move(args)),
                       Caller{origin, self->settings_.label, self->settings_.label, load}, std::move(responder)};
        self->desktop_.invoke(std::move(inv));
    }

    NativeDesktop& desktop_;
    WindowSettings settings_;
    std::shared_ptr<ScriptQueue> queue_;
    GtkWindow* window_ = nullptr;
    // Owned by the window it was added to, without a reference of its own; on_destroy clears it
    // together with `window_`.
    WebKitWebView* view_ = nullptr;
    EventHub::PageId page_id_ = 0;
    rt::Mutex mutex_;
    std::vector<EventHandler> handlers_ VELDANA_GUARDED_BY(mutex_);
};

// The tray icon through libayatana-appindicator. Without a tray host (no
// session bus) the library only warns and the icon is invisible.
class NativeTray final : public shell::TrayIcon {
public:
    // `options_` is declared before `tooltip_` and so is initialised first, which makes it the
    // right source for the text after the move.
    explicit NativeTray(shell::TrayOptions options) : options_(std::move(options)), tooltip_(options_.tooltip) {}
    ~NativeTray() override {
        if (indicator_) g_object_unref(indicator_);
        // The icon file is needed as long as the indicator exists, because the indicator knows the
        // picture by its path.
        if (!icon_path_.empty()) std::filesystem::remove(icon_path_);
    }

    // Builds the icon on the main thread; new_tray calls it there. The indicator takes a file and
    // not pixels, so the picture is first written as a PNG. With the id "main" and process 4242
    // the file is "tray-main-4242.png", and a second running process does not overwrite it.
    Status build(const std::filesystem::path& icon_dir) {
        GdkPixbuf* pb = make_pixbuf(options_.icon);
        if (!pb) return AppError::shell(LowerError{"the tray icon's picture is not usable", "BadIcon"});
        std::error_code ec;
        std::filesystem::create_directories(icon_dir, ec);
        icon_path_ = icon_dir / ("tray-" + options_.id + "-" + std::to_string(::getpid()) + ".png");
        GError* err = nullptr;
        const bool saved = gdk_pixbuf_save(pb, icon_path_.c_str(), "png", &err, nullptr);
        g_object_unref(pb);
        if (!saved) {
            std::string msg = err ? err->message : "cannot write the tray icon";
            if (err) g_error_free(err);
            return AppError::shell(LowerError{msg, "IconWrite"});
        }
        menu_ = GTK_MENU(gtk_menu_new());
        for (const auto& e : options_.menu) append(GTK_MENU_SHELL(menu_), e);
        // GTK 3 widgets start hidden, so the items have to be shown before the menu is handed
        // over.
        gtk_widget_show_all(GTK_WIDGET(menu_));
        indicator_ =
            app_indicator_new(options_.id.c_str(), icon_path_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator_) return AppError::shell(LowerError{"the tray icon could not be created", "TrayCreate"});
        // A new indicator is passive, which means hidden, until its status is set.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        app_indicator_set_menu(indicator_, menu_);
        // The indicator library has no tooltip, so the text is set as the title.
        app_indicator_set_title(indicator_, tooltip().c_str());
        return ok_status();
    }

    const std::string& id() const override { return options_.id; }

    Status set_tooltip(const std::string& text) override {
        {
            // The lock covers the assignment alone. Holding it while waiting for the main thread
            // could block both sides, as code there may be waiting in tooltip.
            rt::MutexLock lock(mutex_);
            tooltip_ = text;
        }
        run_on_main([this, text] {
            if (indicator_) app_indicator_set_title(indicator_, text.c_str());
        });
        return ok_status();
    }
    std::string tooltip() const override {
        rt::MutexLock lock(mutex_);
        return tooltip_;
    }
    void menu_event(const std::string& item_id) override {
        if (options_.on_menu_event) options_.on_menu_event(item_id);
    }
    void icon_event(const shell::TrayIconEvent& event) override {
        if (options_.on_icon_event) options_.on_icon_event(*this, event);
    }

private:
    // Calls itself for submenus. A submenu entry gets neither an id nor an activate handler, since
    // choosing it merely opens its children.
    void append(GtkMenuShell* shell, const shell::MenuEntry& e) {
        using K = shell::MenuEntry::Kind;
        if (e.kind == K::Separator) {
            gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
            return;
        }
        GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
        gtk_widget_set_sensitive(item, e.enabled);
        if (e.kind == K::Submenu) {
            GtkWidget* sub = gtk_menu_new();
            for (const auto& c : e.children) append(GTK_MENU_SHELL(sub), c);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        } else {
            auto* id = new std::string(e.id);
            // The item owns the string from here on, and GLib deletes it together with the item.
            g_object_set_data_full(G_OBJECT(item), "veldana-id", id,
                                   [](gpointer p) { delete static_cast<std::string*>(p); });
            g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
        }
        gtk_menu_shell_append(shell, item);
    }

    static void on_activate(GtkMenuItem* item, gpointer self) {
        auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "veldana-id"));
        if (id) static_cast<NativeTray*>(self)->menu_event(*id);
    }

    shell::TrayOptions options_;
    mutable rt::Mutex mutex_;
    std::string tooltip_ VELDANA_GUARDED_BY(mutex_);
    std::filesystem::path icon_path_;
    GtkMenu* menu_ = nullptr;
    AppIndicator* indicator_ = nullptr;
};

namespace {

// The embedded assets under veldana://localhost/, with the page's policy.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* desktop = static_cast<NativeDesktop*>(data);
    const auto& ctx = desktop->app().context();
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(ctx.assets, ctx.csp, path ? path : "/");
    if (!served) {
        // An unknown path ends the request with an error, which the page sees as a failed load and
        // not as a response with a status.
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().display().c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto& asset = served.value();
    // Copies the body, because WebKit may read the stream after this function has returned and
    // `served` is gone.
    GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(asset.body.size()));
    webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset.csp) soup_message_headers_append(headers, "Content-Security-Policy", asset.csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request holds what it still needs, so the local references can go.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

} // namespace

NativeDesktop::NativeDesktop(AppHandle app, std::function<void(Invocation)> invoke)
    : app_(std::move(app)), invoke_(std::move(invoke)) {}

// Builds the web context and then the windows, on the main thread. The scheme, its security
// settings and the download handler are in place before the first view exists, so each page starts
// under the same rules. Nothing is loaded until load_pages.
std::shared_ptr<NativeDesktop> NativeDesktop::create(AppHandle app, std::function<void(Invocation)> invoke) {
    std::shared_ptr<NativeDesktop> d(new NativeDesktop(std::move(app), std::move(invoke)));
    const std::string& id = d->app_.context().identifier;
    const auto data_dir = plugins::shell_data_dir(id);
    // A relative XDG_CACHE_HOME is ignored, as the XDG rules ask. With HOME "/home/u" the folder
    // is "/home/u/.cache/" plus the identifier; without HOME it lies under "/tmp/.cache".
    const auto cache_dir = [&] {
        const char* x = std::getenv("XDG_CACHE_HOME");
        const char* home = std::getenv("HOME");
        std::filesystem::path base =
            x && *x == '/' ? x : std::filesystem::path(home && *home ? home : "/tmp") / ".cache";
        return base / id;
    }();
    WebKitWebsiteDataManager* dm =
        webkit_website_data_manager_new("base-data-directory", (data_dir / "webview").c_str(), "base-cache-directory",
                                        (cache_dir / "webview").c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    webkit_web_context_register_uri_scheme(ctx, kScheme, serve_scheme, d.get(), nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    // Marks the custom scheme as secure, so that WebKit does not treat its pages as plain insecure
    // content. The next call lets cross-origin requests address it.
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
    g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), nullptr);
    d->web_context_ = ctx;
    const auto states = plugins::window_state::load_states(d->window_state_file());
    std::map<std::string, std::shared_ptr<NativeWindow>> windows;
    for (const auto& w : d->app_.context().windows) {
        // Matched by label; a window without a saved state starts from its settings.
        auto saved = states.find(w.label);
        windows.emplace(w.label, std::make_shared<NativeWindow>(
                                     *d, w, ctx,
                                     saved == states.end()
                                         ? std::nullopt
                                         : std::optional<plugins::window_state::WindowGeometry>(saved->second)));
    }
    {
        // The windows were built in a local map without the lock, as their constructors call GTK
        // and the hub.
        rt::MutexLock lock(d->mutex_);
        d->windows_ = std::move(windows);
    }
    return d;
}

NativeDesktop::~NativeDesktop() {
    std::map<std::string, std::shared_ptr<NativeWindow>> windows;
    {
        rt::MutexLock lock(mutex_);
        // Swapped out so that the windows die after the lock is released: destroying one leads to
        // window_destroyed, which takes the same mutex. The web context goes last, after the views
        // that use it.
        windows.swap(windows_);
        trays_.clear();
    }
    windows.clear();
    if (web_context_) g_object_unref(static_cast<WebKitWebContext*>(web_context_));
}

std::filesystem::path NativeDesktop::window_state_file() const {
    return plugins::shell_config_dir(app_.context().identifier) / plugins::window_state::kFileName;
}

void NativeDesktop::shutdown() {
    std::map<std::string, std::shared_ptr<NativeWindow>> windows;
    std::map<std::string, std::shared_ptr<NativeTray>> trays;
    {
        rt::MutexLock lock(mutex_);
        // A copy, not a swap: window_destroyed still finds and erases each entry, while these
        // references keep the objects alive during the loop.
        windows = windows_;
        trays.swap(trays_);
    }
    // Starts from the stored states, so labels without a usable window now keep what was saved for
    // them earlier. The geometry has to be read before the windows are destroyed, as there is none
    // to read afterwards.
    auto states = plugins::window_state::load_states(window_state_file());
    for (auto& [label, w] : windows) {
        if (auto g = w->geometry()) states[label] = *g;
    }
    if (auto st = plugins::window_state::save_states(window_state_file(), states); !st) {
        log::warn(kTarget, "window state not saved", {{"error", st.error().display()}});
    }
    for (auto& [label, w] : windows) w->destroy();
    windows.clear();
    // The loop that follows works off pending events, among them the tasks posted by
    // window_destroyed that still hold window references.
    trays.clear();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

Status NativeDesktop::evaluate_script(const std::string& label, const std::string& script) {
    // window returns the general interface; the cast recovers the native type, and null stands for
    // an unknown label.
    auto w = std::dynamic_pointer_cast<NativeWindow>(window(label));
    if (!w) return AppError::shell(LowerError{"no window " + label, "WindowNotFound"});
    w->evaluate(script);
    return ok_status();
}

bool NativeDesktop::page_ready(const std::string& label) {
    auto w = std::dynamic_pointer_cast<NativeWindow>(window(label));
    return w && w->page_ready();
}

std::string NativeDesktop::page_title(const std::string& label) {
    auto w = std::dynamic_pointer_cast<NativeWindow>(window(label));
    return w ? w->title() : std::string();
}

void NativeDesktop::load_pages() {
    rt::MutexLock lock(mutex_);
    for (auto& [label, w] : windows_) w->load();
}

// Called at the end of on_destroy. Whether this was the last window is decided under the lock and
// acted on after it; losing the last one ends the program with exit code 0.
void NativeDesktop::window_destroyed(const std::string& label) {
    bool none_left = false;
    std::shared_ptr<NativeWindow> gone;
    {
        rt::MutexLock lock(mutex_);
        if (auto it = windows_.find(label); it != windows_.end()) {
            gone = it->second; // released after the lock: its destructor runs GTK code
            windows_.erase(it);
        }
        none_left = windows_.empty();
    }
    // Deferred: the window's own destroy handler is still on the stack.
    if (gone) post_to_main([gone] {});
    if (none_left) app_.exit(0);
}

std::shared_ptr<shell::Window> NativeDesktop::window(const std::string& label) {
    rt::MutexLock lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<shell::TrayIcon> NativeDesktop::tray_by_id(const std::string& id) {
    rt::MutexLock lock(mutex_);
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second;
}

// Builds the icon first and registers it after success, so a failed build leaves no entry. A tray
// with an id already in use replaces the earlier one in the map.
Result<std::shared_ptr<shell::TrayIcon>> NativeDesktop::new_tray(shell::TrayOptions options) {
    auto tray = std::make_shared<NativeTray>(std::move(options));
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    // The runtime folder belongs to the login session, so icon files left there do not pile up.
    // Without an absolute path in the variable, the application's data folder is used.
    std::filesystem::path dir = rt && *rt == '/' ? std::filesystem::path(rt) / app_.context().identifier
                                                 : plugins::shell_data_dir(app_.context().identifier) / "tray";
    Status st = ok_status();
    if (!run_on_main([&] { st = tray->build(dir); }))
        return AppError::shell(LowerError{"main loop ended", "LoopEnded"});
    if (!st) return std::move(st).error();
    rt::MutexLock lock(mutex_);
    trays_[tray->id()] = tray;
    return std::shared_ptr<shell::TrayIcon>(tray);
}

namespace {

// Dialogs are placed over the "main" window; if it is gone, null opens them without a parent.
GtkWindow* dialog_parent(NativeDesktop& d) {
    auto w = d.window("main");
    auto* nw = dynamic_cast<NativeWindow*>(w.get());
    return nw ? nw->gtk_window() : nullptr;
}

// A value of the wrong type is treated like a missing one and gives an empty string; opt_flag does
// the same with false.
std::string opt_text(const shell::DialogOptions& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool opt_flag(const shell::DialogOptions& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// {"name": "Images", "extensions": ["png", "jpg"]} becomes one filter with the patterns "*.png"
// and "*.jpg". Entries of another shape are skipped.
void add_filters(GtkFileChooser* chooser, const shell::DialogOptions& o) {
    auto it = o.find("filters");
    if (it == o.end() || !it->is_array()) return;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, opt_text(f, "name").c_str());
        if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array()) {
            for (const auto& e : *ex) {
                if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
            }
        }
        // The chooser takes over the new filter, so it is not released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Serves both dialogs. The result is null when the user cancels, an array of paths when several
// may be chosen, and otherwise one path. "directory" and "multiple" have no effect when saving.
Result<nlohmann::ordered_json> run_chooser(NativeDesktop& d, const shell::DialogOptions& o, bool save) {
    nlohmann::ordered_json out = nullptr;
    const bool ran = run_on_main([&] {
        const bool directory = !save && opt_flag(o, "directory");
        const bool multiple = !save && opt_flag(o, "multiple");
        GtkFileChooserAction action =
            save ? GTK_FILE_CHOOSER_ACTION_SAVE
                 : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
        std::string title = opt_text(o, "title");
        GtkFileChooserNative* native = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                                   dialog_parent(d), action, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(native);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (auto dp = opt_text(o, "defaultPath"); !dp.empty()) {
            std::filesystem::path p(dp);
            // An existing folder is opened as it is. Otherwise the path is split: "/home/u/a.png"
            // opens "/home/u" and, when saving, proposes the name "a.png".
            if (std::filesystem::is_directory(p)) {
                gtk_file_chooser_set_current_folder(chooser, p.c_str());
            } else {
                if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
                if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            }
        }
        add_filters(chooser, o);
        // Runs a nested main loop until the user answers, so pages and posted tasks go on working
        // meanwhile, while the calling thread waits.
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
            if (multiple) {
                out = nlohmann::ordered_json::array();
                GSList* files = gtk_file_chooser_get_filenames(chooser);
                for (GSList* f = files; f; f = f->next) {
                    out.push_back(static_cast<char*>(f->data));
                    // GTK hands over both the list and its strings; each string is freed once it
                    // has been copied into the result, and the list itself after the loop.
                    g_free(f->data);
                }
                g_slist_free(files);
            } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
                out = name;
                g_free(name);
            }
        }
        g_object_unref(native);
    });
    if (!ran) return AppError::shell(LowerError{"main loop ended", "LoopEnded"});
    return out;
}

} // namespace

Result<nlohmann::ordered_json> NativeDesktop::open_dialog(const shell::DialogOptions& options) {
    return run_chooser(*this, options, false);
}

Result<nlohmann::ordered_json> NativeDesktop::save_dialog(const shell::DialogOptions& options) {
    return run_chooser(*this, options, true);
}

// An unknown `kind` shows an information dialog, and unknown `buttons` a single OK. The result is
// true for OK or Yes; Cancel, No and closing the dialog all give false.
Result<bool> NativeDesktop::message_dialog(const std::string& title, const std::string& message,
                                           const std::string& kind, const std::string& buttons) {
    bool accepted = false;
    const bool ran = run_on_main([&] {
        GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
        GtkButtonsType bt = buttons == "YesNo"      ? GTK_BUTTONS_YES_NO
                            : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                                    : GTK_BUTTONS_OK;
        // The message is passed as an argument to "%s" and not as the format itself, so a percent
        // sign in it is shown as written.
        GtkWidget* dlg =
            gtk_message_dialog_new(dialog_parent(*this), GTK_DIALOG_MODAL, type, bt, "%s", message.c_str());
        if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
        const int r = gtk_dialog_run(GTK_DIALOG(dlg));
        accepted = r == GTK_RESPONSE_OK || r == GTK_RESPONSE_YES;
        gtk_widget_destroy(dlg);
    });
    if (!ran) return AppError::shell(LowerError{"main loop ended", "LoopEnded"});
    return accepted;
}

} // namespace veldana::shell::native
