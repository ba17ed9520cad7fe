/*
 * Exercises the application context and the running application: events, channels, resources, the
 * main loop and the ways it ends. Recording pages attached to the event hub take the place of web
 * pages, and page commands go through the router with `call`. The tests of the loop run it on the
 * test's own thread and ask for the exit from another thread once the Ready event has come,
 * because `run` does not return until an exit request goes through. A small front end replaces the
 * bridge in the last test to show which thread the queued tasks run on.
 */
#include "shell/app_context.hpp"
#include "shell/channel.hpp"
#include "shell/resources.hpp"
#include "shell/ui_mode.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace veldana::shell {
namespace {

using testing::call;
using testing::make_app;

// A page that records what reaches it.
class RecordingPage final : public Page {
public:
    explicit RecordingPage(std::string window) : window_(std::move(window)) {}
    const std::string& window() const override { return window_; }
    void deliver_event(const std::string& event, const Json& payload,
                       const std::vector<std::uint32_t>& handlers) override {
        // Events may be delivered from whichever thread emits, so the recording is locked. The
        // tests read these fields without the lock, which is sound only after the emitting threads
        // have been joined or when the test's own thread did the emitting.
        std::lock_guard lock(mutex);
        events.push_back(event + " " + payload.dump());
        // Replaced at each event and not added to, so it describes the latest event alone. An
        // empty list means that the event reached the page with no handler registered for it.
        last_handlers = handlers;
    }
    void deliver_channel(std::uint32_t channel, const Json& message, std::optional<std::uint64_t> load) override {
        std::lock_guard lock(mutex);
        // The load number is written only when there is one, so a message without it reads like `7
        // {"index":0,...}` and has no suffix.
        channel_messages.push_back(std::to_string(channel) + " " + message.dump() +
                                   (load ? " load " + std::to_string(*load) : ""));
    }

    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::uint32_t> last_handlers;
    std::vector<std::string> channel_messages;

private:
    std::string window_;
};

TEST(ApplicationContext, IsTheSameConstantRecordEveryTime) {
    const AppContext a = build_app_context(AssetStore{});
    const AppContext b = build_app_context(AssetStore{});
    ASSERT_EQ(a.windows.size(), 2u);
    const WindowSettings* main = a.window("main");
    const WindowSettings* splash = a.window("splash");
    // Both pointers are dereferenced below, so a missing window has to end the test here.
    ASSERT_TRUE(main && splash);
    EXPECT_FALSE(main->visible);
    EXPECT_EQ(main->min_width, 1200);
    EXPECT_EQ(main->min_height, 700);
    EXPECT_TRUE(splash->visible && splash->always_on_top && splash->skip_taskbar && !splash->resizable);
    EXPECT_EQ(a.version, "3.3.1");
    // The version is held twice, as text and as a parsed triple, and the two must be changed
    // together: "3.3.1" goes with 3, 3, 1.
    EXPECT_EQ(a.package.version, (SemVer{3, 3, 1}));
    ASSERT_TRUE(a.default_window_icon);
    EXPECT_EQ(a.default_window_icon->rgba.size(), 4096u);
    EXPECT_EQ(a.default_window_icon->rgba, b.default_window_icon->rgba);
    EXPECT_EQ(a.csp, b.csp);
    EXPECT_EQ(a.plugins.at("updater").dump(), b.plugins.at("updater").dump());
    EXPECT_EQ(a.plugins.at("updater")["windows"].dump(), R"({"installMode":"passive"})");
    EXPECT_EQ(a.access.allowed_commands.size(), b.access.allowed_commands.size());
}

TEST(AppHandle, EventsReachEveryPageInTheSameOrder) {
    auto app = make_app();
    auto first = std::make_shared<RecordingPage>("main");
    auto second = std::make_shared<RecordingPage>("main");
    auto splash = std::make_shared<RecordingPage>("splash");
    EventHub& hub = app->handle().events();
    // Two pages of the same window are attached on purpose: the hub has to serve both and not keep
    // just one page for each label.
    hub.attach(first);
    hub.attach(second);
    hub.attach(splash);

    // Two threads emit at once; every page sees the one same interleaving.
    auto emitter = [&](const char* name) {
        // A failed ASSERT leaves the lambda and not the test. The emitter then stops early, and
        // the count of 400 below, 200 from each thread, catches it.
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(app->handle().emit(name, Json{{"n", i}}));
    };
    std::thread a(emitter, "upload-progress");
    std::thread b(emitter, "face-progress");
    a.join();
    b.join();
    ASSERT_EQ(first->events.size(), 400u);
    EXPECT_EQ(first->events, second->events);
    EXPECT_EQ(first->events, splash->events);
    std::vector<std::string> uploads;
    for (const auto& e : first->events) {
        if (e.rfind("upload-progress", 0) == 0) uploads.push_back(e);
    }
    // Within the shared interleaving each thread's own events keep their order, so the first
    // upload event carries 0 and the last one 199.
    ASSERT_EQ(uploads.size(), 200u);
    EXPECT_EQ(uploads[0], R"(upload-progress {"n":0})");
    EXPECT_EQ(uploads[199], R"(upload-progress {"n":199})");

    // emit_to reaches only that window; bad names are refused before anything is sent.
    ASSERT_TRUE(app->handle().emit_to("splash", "queue-status", Json{{"type", "queue_paused"}}));
    EXPECT_EQ(splash->events.back(), R"(queue-status {"type":"queue_paused"})");
    // The count is unchanged, so the event for the splash window did not reach the pages of the
    // main one.
    EXPECT_EQ(first->events.size(), 400u);
    EXPECT_FALSE(app->handle().emit("bad\nname", nullptr));
    EXPECT_EQ(first->events.size(), 400u);
}

TEST(AppHandle, PagesListenAndUnlistenThroughTheEventPlugin) {
    auto app = make_app();
    auto page = std::make_shared<RecordingPage>("main");
    app->handle().events().attach(page);
    std::vector<Json> heard;
    auto back_end = app->handle().listen("queue-heartbeat", [&](const Json& p) { heard.push_back(p); });

    Reply listen =
        call(*app, "plugin:event|listen", R"({"event":"queue-heartbeat","target":{"kind":"Any"},"handler":42})");
    ASSERT_TRUE(listen.ok) << listen.value.dump();
    ASSERT_TRUE(app->handle().emit("queue-heartbeat", Json{{"type", "heartbeat"}}));
    // The hub hands back the number the page gave when it began to listen, which is how the page
    // knows which callback to run.
    EXPECT_EQ(page->last_handlers, std::vector<std::uint32_t>{42});
    EXPECT_EQ(heard.size(), 1u);

    // The answer to listen is the id that unlisten expects, so it is passed back just as it came.
    Reply unlisten =
        call(*app, "plugin:event|unlisten", Payload(Json{{"event", "queue-heartbeat"}, {"eventId", listen.value}}));
    ASSERT_TRUE(unlisten.ok);
    app->handle().unlisten(back_end);
    // Emitted once more with both listeners gone: the page's handler list becomes empty and
    // `heard` stays at one.
    ASSERT_TRUE(app->handle().emit("queue-heartbeat", Json{{"type", "heartbeat"}}));
    EXPECT_TRUE(page->last_handlers.empty());
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(page->events.size(), 2u) << "the page still receives the event; only its handler is gone";
    // The byte 0xFF cannot occur in UTF-8. json_text puts U+FFFD, the bytes EF BF BD, in its place
    // and does not fail, so a file name with a broken encoding can still be sent.
    const std::string invalid_utf8 = "photo-\xff.jpg";
    EXPECT_EQ(json_text(Json(invalid_utf8)), "\"photo-\xEF\xBF\xBD.jpg\"");

    // A reloaded page loses its callbacks.
    ASSERT_TRUE(call(*app, "plugin:event|listen", R"({"event":"ping","target":{"kind":"Any"},"handler":5})").ok);
    // This clears by window label and leaves the page attached, so the next event still arrives,
    // now without handler 5.
    app->handle().events().clear_page_listeners("main");
    ASSERT_TRUE(app->handle().emit("ping", nullptr));
    EXPECT_TRUE(page->last_handlers.empty());

    // The page's own emit reaches the pages, and not the program's listeners,
    // which would take it for the program's own event.
    auto tray_like = app->handle().listen("queue-heartbeat", [&](const Json& p) { heard.push_back(p); });
    ASSERT_TRUE(call(*app, "plugin:event|emit", R"({"event":"ping","payload":{"a":1}})").ok);
    EXPECT_EQ(page->events.back(), R"(ping {"a":1})");
    ASSERT_TRUE(call(*app, "plugin:event|emit", R"({"event":"queue-heartbeat","payload":{"upload_pending":9}})").ok);
    ASSERT_TRUE(call(*app, "plugin:event|emit_to",
                     R"({"target":{"kind":"WebviewWindow","label":"main"},"event":"queue-heartbeat","payload":{}})")
                    .ok);
    EXPECT_EQ(page->events.back(), R"(queue-heartbeat {})");
    // Still the one event from the start of the test, although `tray_like` listens for this name
    // and the page has sent it twice, once with each emit command.
    EXPECT_EQ(heard.size(), 1u) << "a page's event reached a listener of the program";

    // One event heard differently by the pages and by the program's listeners.
    const auto pages_before = page->events.size();
    ASSERT_TRUE(app->handle().emit_to_listeners("queue-heartbeat", Json{{"upload_pending", 2}}));
    EXPECT_EQ(page->events.size(), pages_before) << "the pages heard the program's own payload";
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard.back().dump(), R"({"upload_pending":2})");
    ASSERT_TRUE(app->handle().emit_to_pages("queue-heartbeat", Json{{"upload_pending", 1}}));
    EXPECT_EQ(page->events.back(), R"(queue-heartbeat {"upload_pending":1})");
    EXPECT_EQ(heard.size(), 2u) << "the program's listeners heard the pages' payload";
    EXPECT_FALSE(app->handle().emit_to_pages("bad name", nullptr));
    EXPECT_FALSE(app->handle().emit_to_listeners("bad name", nullptr));
    app->handle().unlisten(tray_like);
    // Without a target and a handler the request is incomplete and is refused.
    EXPECT_FALSE(call(*app, "plugin:event|listen", R"({"event":"x"})").ok);
}

TEST(AppHandle, ChannelsNumberTheirMessagesAndEndOnce) {
    auto app = make_app();
    auto page = std::make_shared<RecordingPage>("main");
    app->handle().events().attach(page);
    const Caller caller{Origin{true, {}}, "main", "main", std::nullopt};
    // A channel argument has to be a string with the prefix and a number after it. Here one has no
    // number and the other is a bare number.
    EXPECT_FALSE(Channel::from_arg(app->handle().event_hub(), caller, Json("__CHANNEL__:x")));
    EXPECT_FALSE(Channel::from_arg(app->handle().event_hub(), caller, Json(7)));
    {
        // The inner scope matters: the channel sends its end message when it is destroyed, so the
        // closing brace has to come before the messages are compared.
        auto ch = Channel::from_arg(app->handle().event_hub(), caller, Json("__CHANNEL__:7"));
        ASSERT_TRUE(ch);
        ch->send(Json{{"event", "Started"}});
        ch->send(Json{{"event", "Progress"}});
    }
    // Indexes start at 0 and the end message takes the next one, here 2 after two sends, so a
    // receiver can tell that nothing is missing before the end.
    EXPECT_EQ(page->channel_messages, (std::vector<std::string>{R"(7 {"index":0,"message":{"event":"Started"}})",
                                                                R"(7 {"index":1,"message":{"event":"Progress"}})",
                                                                R"(7 {"index":2,"end":true})"}));
}

// Counts its closes in an integer that the test owns. A count, unlike a flag, would show a second
// close.
struct Closable : Resource {
    explicit Closable(int* n) : closed(n) {}
    void close() override { ++*closed; }
    int* closed;
};

TEST(AppHandle, ResourcesCloseOnceThroughThePage) {
    auto app = make_app();
    int closed = 0;
    const auto rid = app->handle().resources().add(std::make_shared<Closable>(&closed));
    EXPECT_TRUE(app->handle().resources().get<Closable>(rid));
    EXPECT_TRUE(call(*app, "plugin:resources|close", Payload(Json{{"rid", rid}})).ok);
    EXPECT_EQ(closed, 1);
    // The first close took the id out of the table, so the second finds nothing, answers with an
    // error and leaves the count at one.
    Reply again = call(*app, "plugin:resources|close", Payload(Json{{"rid", rid}}));
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(closed, 1);
}

TEST(AppHandle, RunsUntilAnExitRequestGoesThrough) {
    std::vector<std::string> seen;
    int setups = 0;
    Builder b(build_app_context(AssetStore{}));
    b.without_bridge().exit_on_signals(false).manage(std::string("config")).setup([&](const AppHandle& h) {
        ++setups;
        // The set-up hook registers states of its own; an earlier one of a type stays.
        EXPECT_FALSE(h.manage(std::string("other")));
        // The first state of a type is accepted. The string above was refused because the builder
        // had already registered one.
        EXPECT_TRUE(h.manage(42));
        return ok_status();
    });
    auto app = b.build();
    ASSERT_TRUE(app);
    // The hook has run before `run` is called: set-up is part of the build.
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(*(*app)->handle().state<std::string>(), "config");
    EXPECT_FALSE((*app)->handle().state<double>());

    const auto main_thread = std::this_thread::get_id();
    bool prevented = false;
    auto code = (*app)->run([&](const AppHandle& h, const RunEvent& e) {
        switch (e.kind()) {
        case RunEvent::Kind::Ready:
            seen.push_back("ready");
            // The handle is copied into the thread and again into the task, since both may run
            // after this callback has returned and its reference is gone. The task goes through
            // the main loop, so exit(3) is asked for on the main thread.
            std::thread([h] { h.run_on_main_thread([h] { h.exit(3); }); }).detach();
            break;
        case RunEvent::Kind::ExitRequested:
            EXPECT_EQ(std::this_thread::get_id(), main_thread);
            seen.push_back("exit-requested " + std::to_string(e.code().value_or(-1)));
            // The first request, with code 3, is held back and replaced by one with code 5. The
            // flag lets that second request through; without it each request would be prevented
            // and followed by another, and `run` would not end.
            if (!prevented) {
                prevented = true;
                e.prevent_exit();
                h.exit(5);
            }
            break;
        case RunEvent::Kind::Exit: seen.push_back("exit"); break;
        }
    });
    ASSERT_TRUE(code);
    // The code returned is that of the request that went through, not of the first one made.
    EXPECT_EQ(*code, 5);
    EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit-requested 3", "exit-requested 5", "exit"}));
}

TEST(AppHandle, AFailingSetUpHookFailsTheBuild) {
    Builder b(build_app_context(AssetStore{}));
    b.without_bridge().setup(
        [](const AppHandle&) -> Status { return AppError::config("no default window icon for tray"); });
    auto app = b.build();
    // An error from the hook becomes the result of the build, so there is no application to run.
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().display(), "Configuration error: no default window icon for tray");
}

// The first argument is the mode asked for and the other two are the displays. "browser" is
// headless even with a display; with no mode, one display of either kind is enough for a window.
TEST(UiMode, RunsHeadlessWhenAskedOrWithoutADisplay) {
    EXPECT_TRUE(headless_ui("browser", ":0", ""));
    EXPECT_TRUE(headless_ui("", "", ""));
    EXPECT_FALSE(headless_ui("", ":99", ""));
    EXPECT_FALSE(headless_ui("", "", "wayland-0"));
    EXPECT_FALSE(headless_ui("native", ":0", ""));
}

TEST(AppHandle, AStopSignalRequestsAnExitWithCodeZero) {
    Builder b(build_app_context(AssetStore{}));
    b.without_bridge().exit_on_signals(true);
    auto app = b.build();
    ASSERT_TRUE(app);
    std::vector<std::optional<int>> requested;
    auto code = (*app)->run([&](const AppHandle& h, const RunEvent& e) {
        // The signal is sent after Ready, when the loop is already running, and from another
        // thread, so that this callback can return. Nothing here prevents the exit, so a single
        // request is expected.
        if (e.kind() == RunEvent::Kind::Ready) std::thread([] { ::kill(::getpid(), SIGTERM); }).detach();
        if (e.kind() == RunEvent::Kind::ExitRequested) requested.push_back(e.code());
        (void)h;
    });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    // The request carries an explicit 0 and not an empty code, and a stop by signal counts as a
    // normal end.
    EXPECT_EQ(requested, (std::vector<std::optional<int>>{0}));
}

// A platform loop stand-in: runs `pump` on its own thread whenever woken.
class LoopFrontend final : public Frontend {
public:
    std::thread::id loop_thread;
    bool started = false, stopped = false;

    Status start(const AppHandle&, InvokeFn) override {
        started = true;
        return ok_status();
    }
    // The flag keeps a wake that comes before the wait from being lost. It is cleared before
    // `pump` runs, so a wake during the pump brings another round, and the lock is released first
    // because a wake from inside the pump would block on it. Several wakes may be folded into one
    // pump. A false result from `pump` ends the loop.
    void run_loop(const std::function<bool()>& pump) override {
        loop_thread = std::this_thread::get_id();
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return woken_; });
            woken_ = false;
            lock.unlock();
            if (!pump()) return;
        }
    }
    void wake() override {
        std::lock_guard lock(mutex_);
        woken_ = true;
        wake_.notify_all();
    }
    void stop() override { stopped = true; }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
};

TEST(AppHandle, AFrontEndRunsTheMainLoopInPlaceOfTheBridge) {
    LoopFrontend* frontend = nullptr;
    Builder b(build_app_context(AssetStore{}));
    b.exit_on_signals(false).frontend([&]() -> Result<std::unique_ptr<Frontend>> {
        auto f = std::make_unique<LoopFrontend>();
        // The plain pointer is taken before ownership moves to the application, and it may be used
        // for as long as `app` lives.
        frontend = f.get();
        return std::unique_ptr<Frontend>(std::move(f));
    });
    auto app = b.build();
    ASSERT_TRUE(app);
    std::thread::id task_thread;
    auto code = (*app)->run([&](const AppHandle& h, const RunEvent& e) {
        if (e.kind() != RunEvent::Kind::Ready) return;
        // The handle is captured by value because the thread outlasts this callback. `task_thread`
        // can be captured by reference, since the task writes it before it asks for the exit that
        // lets `run` return.
        std::thread([h, &task_thread] {
            h.run_on_main_thread([h, &task_thread] {
                task_thread = std::this_thread::get_id();
                h.exit(9);
            });
        }).detach();
    });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 9);
    ASSERT_TRUE(frontend);
    EXPECT_TRUE(frontend->started && frontend->stopped);
    // Equal ids show that the queued task ran inside the front end's own loop and not on the
    // detached thread that queued it.
    EXPECT_EQ(task_thread, frontend->loop_thread);
    // The builder was never told to leave out the bridge; giving it a front end is enough to have
    // none.
    EXPECT_EQ((*app)->bridge(), nullptr);
}

} // namespace
} // namespace veldana::shell
