/*
 * Runs the shell on GTK's main loop and carries calls from the pages into the application. install
 * registers a plugin that creates the desktop and a front end that drives the loop; both hold one
 * Shared, through which the router's entry reaches the page callback. Set-up stores the desktop,
 * start stores the entry and then loads the pages, run_loop turns until the pump returns false,
 * and stop clears the entry and shuts the desktop down.
 */
#include "shell/native/native_shell.hpp"

#include "logging/log.hpp"
#include "rt/mutex.hpp"
#include "shell/native/main_thread.hpp"
#include "shell/native/native_desktop.hpp"

#include <gtk/gtk.h>

#include <atomic>

namespace veldana::shell::native {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::native";

// What the windows plugin and the front end share: the desktop, created before
// the set-up hook, and the router's entry, known once the application runs.
struct Shared {
    rt::Mutex mutex;
    std::shared_ptr<NativeDesktop> desktop VELDANA_GUARDED_BY(mutex);
    InvokeFn invoke VELDANA_GUARDED_BY(mutex);
};

class NativeFrontend final : public Frontend {
public:
    explicit NativeFrontend(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    Status start(const AppHandle&, InvokeFn invoke) override {
        std::shared_ptr<NativeDesktop> desktop;
        {
            rt::MutexLock lock(shared_->mutex);
            // Stored before load_pages, because a page may call as soon as its script runs, and a
            // call that finds no entry is rejected.
            shared_->invoke = std::move(invoke);
            desktop = shared_->desktop;
        }
        if (!desktop) return AppError::shell(LowerError{"the native windows were not created", "NoWindows"});
        desktop->load_pages();
        log::info(kTarget, "native windows up");
        return ok_status();
    }

    void run_loop(const std::function<bool()>& pump) override {
        // Borrowed from the caller for the length of the loop; null again afterwards, so a late
        // on_pump does nothing.
        pump_ = &pump;
        // Also on a timer, so that nothing waits long for a missed wake.
        const guint timer = g_timeout_add(100, on_pump, this);
        gtk_main();
        g_source_remove(timer);
        pump_ = nullptr;
    }

    void wake() override {
        // Wakes collapse into one idle source: a flag already set means a pump is still pending.
        // The callback clears it before pumping, so a wake that arrives during the pump schedules
        // another round instead of being lost.
        if (scheduled_.exchange(true)) return;
        g_idle_add(
            [](gpointer self) -> gboolean {
                auto* f = static_cast<NativeFrontend*>(self);
                f->scheduled_ = false;
                on_pump(self);
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void stop() override {
        std::shared_ptr<NativeDesktop> desktop;
        {
            rt::MutexLock lock(shared_->mutex);
            // From here on page calls are rejected by the callback in install. The desktop is
            // copied out so that shutdown runs without the mutex, which that callback also takes.
            shared_->invoke = nullptr;
            desktop = shared_->desktop;
        }
        if (desktop) desktop->shutdown();
        main_loop_ended();
        // A wake queued after the loop must not run against a gone front end.
        while (g_idle_remove_by_data(this)) {}
    }

private:
    static gboolean on_pump(gpointer self) {
        auto* f = static_cast<NativeFrontend*>(self);
        // False from the pump ends the loop; quitting_ then keeps the timer and idle sources from
        // pumping or quitting a second time.
        if (f->pump_ && !f->quitting_ && !(*f->pump_)()) {
            f->quitting_ = true;
            gtk_main_quit();
        }
        return G_SOURCE_CONTINUE;
    }

    std::shared_ptr<Shared> shared_;
    const std::function<bool()>* pump_ = nullptr;
    std::atomic<bool> scheduled_{false};
    bool quitting_ = false;
};

} // namespace

bool display_available() {
    // GTK initialises once per process; the answer does not change.
    static const bool ok = gtk_init_check(nullptr, nullptr);
    return ok;
}

void show_error_box(const std::string& title, const std::string& message) {
    if (!display_available()) return;
    GtkWidget* dlg =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
}

bool install(Builder& builder) {
    if (!display_available()) return false;
    bind_main_thread();
    auto shared = std::make_shared<Shared>();
    Plugin windows;
    windows.name = "native-windows";
    // The windows exist before the application's set-up hook runs.
    windows.setup = [shared](const AppHandle& h) -> Status {
        auto desktop = NativeDesktop::create(h, [shared](Invocation inv) {
            InvokeFn invoke;
            {
                rt::MutexLock lock(shared->mutex);
                // Copied under the lock and called outside it, so a slow handler does not hold up
                // start or stop.
                invoke = shared->invoke;
            }
            if (invoke) {
                invoke(std::move(inv));
            } else {
                inv.responder.reject("the application is not running");
            }
        });
        h.manage<shell::Desktop>(std::shared_ptr<shell::Desktop>(desktop));
        rt::MutexLock lock(shared->mutex);
        shared->desktop = desktop;
        return ok_status();
    };
    builder.plugin(std::move(windows));
    builder.frontend([shared]() -> Result<std::unique_ptr<Frontend>> {
        return std::unique_ptr<Frontend>(new NativeFrontend(shared));
    });
    return true;
}

std::optional<Result<int>> run(Builder& builder, RunEventHandler handler) {
    // No display yields nullopt, while a failed build yields an error inside the Result, so the
    // caller can tell them apart.
    if (!install(builder)) return std::nullopt;
    auto app = builder.build();
    if (!app) return Result<int>(std::move(app).error());
    return app.value()->run(std::move(handler));
}

} // namespace veldana::shell::native
