// The native windows, the tray and the splash for real, in this process,
// under an Xvfb started for the suite.
#include "app/setup.hpp"
#include "app/splash.hpp"
#include "app/tray.hpp"
#include "commands/dispatch.hpp"
#include "shell/assets.hpp"
#include "shell/channel.hpp"
#include "shell/desktop.hpp"
#include "shell/native/native_desktop.hpp"
#include "shell/native/native_shell.hpp"
#include "shell/plugins/window_state.hpp"
#include "support/desktop_fixture.hpp"
#include "support/log_capture.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using namespace veldana;
using veldana::testing::eventually;

namespace {

// Runs real windows against a display server, a scratch folder and an executor shared by the whole
// suite. Each test hands run() a script, which drives the windows from a second thread and polls
// for results, since pages and windows change asynchronously. Pages report back through their
// document title, which the test can read.
class NativeShell : public ::testing::Test {
protected:
    // The environment is set before the first shell starts, so that windows open on the private
    // display and files land in the scratch folder. Without a session bus address the tests do not
    // talk to the desktop of whoever runs them.
    static void SetUpTestSuite() {
        xvfb_ = new veldana::testing::Xvfb();
        dir_ = new std::filesystem::path(veldana::testing::scratch_dir("native"));
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (*dir_ / "cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (*dir_ / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (*dir_ / "run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*dir_ / "config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        std::filesystem::create_directories(*dir_ / "run");
        // The XDG base directory rules ask for a runtime directory that its owner alone can
        // access.
        std::filesystem::permissions(*dir_ / "run", std::filesystem::perms::owner_all);
        runtime_ = new std::shared_ptr<rt::Executor>(std::make_shared<rt::Executor>("test-rt", 2));
    }
    static void TearDownTestSuite() {
        delete runtime_;
        delete xvfb_;
    }

    // Runs the native shell on this thread; `script` runs on a thread of its
    // own once the set-up is done and asks for the exit when it returns.
    // With `hook` the program's set-up hook runs first. Returns the exit code.
    int run(const std::function<void(const shell::AppHandle&, shell::native::NativeDesktop&)>& script, bool hook,
            std::atomic<int>* exit_requests = nullptr, shell::InvokeHandler handler = nullptr) {
        shell::Builder b(shell::build_app_context(shell::embedded_asset_store()));
        // Even with an empty registry the built-in commands answer, which is why a test can call
        // greet without adding anything.
        if (!handler) handler = commands::Dispatcher(std::make_shared<commands::Registry>()).handler();
        b.invoke_handler(std::move(handler));
        auto rt = *runtime_;
        // Declared outside the set-up so that it outlives the callback that starts it; run() joins
        // it after the event loop has ended.
        std::jthread worker;
        b.setup([&, rt](const shell::AppHandle& app) -> Status {
            if (hook) (void)app::setup::setup_app(app, app::setup::SetupContext{nullptr, std::nullopt});
            auto desktop = std::dynamic_pointer_cast<shell::native::NativeDesktop>(app.state<shell::Desktop>());
            // The script is captured by reference, which holds because run() joins this thread
            // before it returns. A failed ASSERT merely returns from the script, so the exit
            // request still follows and the event loop ends.
            worker = std::jthread([app, desktop, &script] {
                script(app, *desktop);
                app.exit(0);
            });
            return ok_status();
        });
        // Counts exit requests before the program's own handler sees them, so a test can tell how
        // many were made.
        auto code = shell::native::run(b, [&, rt](const shell::AppHandle& app, const shell::RunEvent& e) {
            if (e.kind() == shell::RunEvent::Kind::ExitRequested && exit_requests) ++*exit_requests;
            app::setup::on_run_event(app, e);
        });
        // The thread does not exist if the shell failed before the set-up ran.
        if (worker.joinable()) worker.join();
        EXPECT_TRUE(code.has_value()) << "no display";
        // A missing display and a failed run both give -1, so a test that expects 0 fails on
        // either.
        return code && code->ok() ? code->value() : -1;
    }

    static bool wait_page(shell::native::NativeDesktop& d, const std::string& label) {
        return eventually([&] { return d.page_ready(label); }, 20s);
    }

    // Reloads the page and waits for the new document: the old one is marked, so
    // a check that ran before the reload cannot pass for it.
    static bool reload(shell::native::NativeDesktop& d, const std::string& label) {
        if (!d.evaluate_script(label, "window.__oldDocument=true;location.reload()")) return false;
        return eventually(
            [&] {
                // Takes at least two rounds: one has the page write its answer into the title, a
                // later one reads it. The old document still has the mark and answers
                // "document:old", so polling goes on until the new one, which lacks it, answers
                // "document:new".
                if (!d.page_ready(label)) return false;
                if (d.page_title(label) == "document:new") return true;
                (void)d.evaluate_script(label, "document.title='document:'+(window.__oldDocument?'old':'new')");
                return false;
            },
            20s);
    }

    // Replaces the page's IPC object with one that writes what arrives into
    // the document title, where the test reads it.
    static std::string probe_script() {
        // The page's own calls (ids below 1000) and listeners keep going; they are left out.
        return "window.__VELDANA_IPC__={reply:(id,ok,v)=>{if(id>=1000)document.title='reply:'+id+':'+ok+':'+"
               "JSON.stringify(v)},runCallback:(id,d)=>{if(id>=1000)document.title='callback:'+id+':'+JSON.stringify(d)"
               "}};";
    }
    // The arguments are pasted in as script source, so they may be object literals with unquoted
    // keys; the page turns the whole message into JSON. Ids have to be 1000 or more, or the probe
    // leaves the answer out.
    static std::string post(int id, const std::string& cmd, const std::string& args) {
        return "window.webkit.messageHandlers.veldana.postMessage(JSON.stringify({id:" + std::to_string(id) + ",cmd:'" +
               cmd + "',args:" + args + "}))";
    }

    // Created in SetUpTestSuite and not by static initialisation, so the display server starts
    // only when the suite runs.
    static veldana::testing::Xvfb* xvfb_;
    static std::filesystem::path* dir_;
    static std::shared_ptr<rt::Executor>* runtime_;
};

veldana::testing::Xvfb* NativeShell::xvfb_ = nullptr;
std::filesystem::path* NativeShell::dir_ = nullptr;
std::shared_ptr<rt::Executor>* NativeShell::runtime_ = nullptr;

// At the start the splash is visible and main exists but is hidden; after the hand-over it is the
// other way round.
TEST_F(NativeShell, WindowsStartAsConfiguredAndTheSplashHandsOverToMain) {
    run(
        [&](const shell::AppHandle& app, shell::native::NativeDesktop&) {
            auto main = shell::find_window(app, "main");
            auto splash = shell::find_window(app, "splash");
            ASSERT_TRUE(main && splash);
            EXPECT_FALSE(main->is_visible());
            EXPECT_TRUE(eventually([&] { return splash->is_visible(); }, 5s));
            EXPECT_TRUE(eventually([&] { return veldana::testing::window_viewable(xvfb_->display(), "Veldana"); }, 5s));

            // A sidecar already running: only the minimum hold keeps the splash.
            const auto start = std::chrono::steady_clock::now();
            // Blocks until the hand-over is done. The lower bound on the time shows that the
            // splash is held even though the sidecar is ready, the upper one that no longer wait
            // is added.
            app::splash::run_splash_with(app, [] { return std::string("running"); });
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_GE(took, 490ms);
            EXPECT_LT(took, 2500ms);
            EXPECT_EQ(shell::find_window(app, "splash"), nullptr) << "the splash is closed";
            EXPECT_TRUE(main->is_visible());
            EXPECT_TRUE(eventually(
                [&] { return veldana::testing::window_viewable(xvfb_->display(), "Veldana - Event Photo Management"); },
                5s));
        },
        false);
}

// The splash is closed before the wait begins, so the hand-over has to manage without that window
// and still show main at the end.
TEST_F(NativeShell, SplashWithoutSidecarWaitsOutTheDeadlineAndSkipsAClosedSplash) {
    run(
        [&](const shell::AppHandle& app, shell::native::NativeDesktop&) {
            ASSERT_TRUE(shell::find_window(app, "splash")->close());
            EXPECT_TRUE(eventually([&] { return shell::find_window(app, "splash") == nullptr; }, 5s));
            std::atomic<int> reads{0};
            const auto start = std::chrono::steady_clock::now();
            // The status "failed_permanent" does not cut the wait short: it lasts the full 600 ms.
            // With 100 ms between reads about six fit in, and asking for five leaves room for a
            // slow machine.
            app::splash::run_splash_with(
                app,
                [&] {
                    ++reads;
                    return std::string("failed_permanent");
                },
                app::splash::SplashTimings{std::chrono::milliseconds(50), std::chrono::milliseconds(600),
                                           std::chrono::milliseconds(100)});
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_GE(took, 600ms);
            EXPECT_LT(took, 2500ms);
            EXPECT_GE(reads.load(), 5);
            EXPECT_TRUE(shell::find_window(app, "main")->is_visible());
        },
        false);
}

// The hook turns closing main into hiding it, so the same window object can be shown again later.
TEST_F(NativeShell, WithTheHookClosingMainOnlyHidesIt) {
    run(
        [&](const shell::AppHandle& app, shell::native::NativeDesktop&) {
            auto main = shell::find_window(app, "main");
            // Shown first, so that being hidden afterwards is the effect of the close and not the
            // starting state.
            ASSERT_TRUE(main->show());
            ASSERT_TRUE(main->close());
            EXPECT_EQ(shell::find_window(app, "main"), main) << "the window still exists";
            EXPECT_FALSE(main->is_visible());
            // The splash has no such handler: closing it destroys it.
            ASSERT_TRUE(shell::find_window(app, "splash")->close());
            EXPECT_TRUE(eventually([&] { return shell::find_window(app, "splash") == nullptr; }, 5s));
        },
        true);
}

TEST_F(NativeShell, ClosingTheLastWindowWithoutTheHookEndsTheApplication) {
    std::atomic<int> exits{0};
    const int code = run(
        [&](const shell::AppHandle& app, shell::native::NativeDesktop&) {
            ASSERT_TRUE(shell::find_window(app, "splash")->close());
            ASSERT_TRUE(shell::find_window(app, "main")->close());
            // Waited for inside the script, because run() asks for an exit itself once the script
            // returns; only a request seen before that can come from closing the windows.
            EXPECT_TRUE(eventually([&] { return exits.load() > 0; }, 5s));
        },
        false, &exits);
    EXPECT_EQ(code, 0);
}

// Follows a call from the page through the message handler and back, then an event to a page
// listener, a reload that must drop that listener, and a window that may not listen at all.
TEST_F(NativeShell, PagesInvokeThroughTheMessageHandlerAndReceiveEvents) {
    run(
        [&](const shell::AppHandle& app, shell::native::NativeDesktop& d) {
            ASSERT_TRUE(wait_page(d, "main"));
            // The probe goes in together with the call, in one script, so it is in place before
            // the reply can arrive.
            ASSERT_TRUE(d.evaluate_script("main", probe_script() + post(1007, "greet", "{name:'Ana'}")));
            EXPECT_TRUE(eventually(
                [&] {
                    return d.page_title("main") ==
                           "reply:1007:true:\"Hello, Ana! You've been greeted by the Veldana back end.\"";
                },
                30s))
                << d.page_title("main");

            // An unknown command is rejected with the plain text.
            ASSERT_TRUE(d.evaluate_script("main", post(1008, "no_such_command", "{}")));
            EXPECT_TRUE(eventually(
                [&] { return d.page_title("main") == "reply:1008:false:\"Command no_such_command not found\""; }, 30s))
                << d.page_title("main");

            // A page listener gets the event with its callback id.
            ASSERT_TRUE(d.evaluate_script(
                "main", post(1009, "plugin:event|listen", "{event:'ping',target:{kind:'Any'},handler:4242}")));
            // Only the start of the reply is compared; the value that listen returns is left open.
            ASSERT_TRUE(eventually([&] { return d.page_title("main").rfind("reply:1009:true:", 0) == 0; }, 30s))
                << d.page_title("main");
            // The payload has a non-ASCII letter and a closing script tag, text that could be
            // damaged on its way into the page as script. It must arrive unchanged.
            ASSERT_TRUE(app.emit("ping", shell::Json{{"n", 1}, {"text", "\u00e9</script>"}}));
            EXPECT_TRUE(eventually(
                [&] {
                    return d.page_title("main") == "callback:4242:{\"event\":\"ping\",\"id\":4242,\"payload\":{\"n\":1,"
                                                   "\"text\":\"\u00e9</script>\"}}";
                },
                30s))
                << d.page_title("main");

            // A reloaded page starts without the old page's listeners.
            ASSERT_TRUE(reload(d, "main")) << d.page_title("main");
            // The reload has removed the first probe with the old document, so it is installed
            // again. The title "fresh" is the known state that a stray callback would overwrite.
            ASSERT_TRUE(d.evaluate_script("main", probe_script() + "document.title='fresh'"));
            ASSERT_TRUE(eventually([&] { return d.page_title("main") == "fresh"; }, 30s)) << d.page_title("main");
            ASSERT_TRUE(app.emit("ping", shell::Json{{"n", 2}}));
            // Scripts run in order: a callback for the old listener would come first.
            ASSERT_TRUE(d.evaluate_script("main", "document.title=document.title+'|after'"));
            EXPECT_TRUE(eventually([&] { return d.page_title("main").find("|after") != std::string::npos; }, 30s));
            // Had the old listener survived, its callback would have replaced "fresh" before the
            // suffix was added.
            EXPECT_EQ(d.page_title("main"), "fresh|after");

            // The splash window's page is not covered by the capability.
            ASSERT_TRUE(wait_page(d, "splash"));
            // Both ids are above 1000, so the probe would show a reply as well as a callback. The
            // rejection comes as a reply marked false.
            ASSERT_TRUE(
                d.evaluate_script("splash", probe_script() + post(1003, "plugin:event|listen",
                                                                  "{event:'ping',target:{kind:'Any'},handler:1001}")));
            EXPECT_TRUE(eventually(
                [&] {
                    return d.page_title("splash") ==
                           "reply:1003:false:\"Command plugin:event|listen not allowed by ACL\"";
                },
                30s))
                << d.page_title("splash");
        },
        false);
}

// Call ids start again with every page load: an answer to the old page must
// not settle the new page's call of the same id.
TEST_F(NativeShell, AnswersReachOnlyThePageLoadThatAsked) {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::string> released; // guarded by mutex
    std::atomic<int> answered{0};
    auto registry = std::make_shared<commands::Registry>();
    // Holds each call until the test releases its eventId, so the old page's answer can be timed
    // to come after the reload.
    ASSERT_TRUE(registry->add("get_event", [&](commands::Call& call) -> commands::Outcome {
        const std::string which = call.args().text("eventId");
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return released.count(which) > 0; });
        return shell::Json("answer for the " + which + " page");
    }));
    auto release = [&](const std::string& which) {
        std::lock_guard lock(mutex);
        released.insert(which);
        cv.notify_all();
    };
    // Counts the answers once the shell has taken them (queued for the page, or dropped);
    // each call also opens callback channel 1002 of the page that made it.
    std::vector<shell::Channel> channels; // the old page's first; guarded by mutex
    auto dispatch = commands::Dispatcher(registry).handler();
    // Wraps the normal dispatch for get_event alone; other commands pass untouched and are not
    // counted.
    shell::InvokeHandler counting = [&](const shell::AppHandle& app, shell::Invocation& inv) {
        if (inv.command != "get_event") return dispatch(app, inv);
        {
            std::lock_guard lock(mutex);
            // The channel is built from the caller of this call, which ties it to the page load
            // that made the call. Both loads use the same callback number, so the number alone
            // cannot tell them apart.
            channels.push_back(*shell::Channel::from_arg(app.event_hub(), inv.caller, shell::Json("__CHANNEL__:1002")));
        }
        // Keeps the original responder and puts a counting one in its place. The counter goes up
        // after settle() has returned, so a test that sees it rise knows that the shell has
        // already dealt with the answer.
        shell::Responder page = inv.responder;
        inv.responder = shell::Responder([page, &answered](shell::Reply reply) {
            page.settle(std::move(reply));
            ++answered;
        });
        return dispatch(app, inv);
    };
    run(
        [&](const shell::AppHandle&, shell::native::NativeDesktop& d) {
            ASSERT_TRUE(wait_page(d, "main"));
            // This call is still held when the page reloads. The new page then asks with the same
            // id 1001, which sets up the clash the test is about.
            ASSERT_TRUE(d.evaluate_script("main", probe_script() + post(1001, "get_event", "{eventId:'old'}")));
            ASSERT_TRUE(reload(d, "main")) << d.page_title("main");
            ASSERT_TRUE(d.evaluate_script("main", probe_script() + "document.title='fresh';" +
                                                      post(1001, "get_event", "{eventId:'new'}")));
            ASSERT_TRUE(eventually([&] { return d.page_title("main") == "fresh"; }, 30s)) << d.page_title("main");

            // The old page's channel, sent to after the reload, must not reach the new page's callback 1002.
            ASSERT_TRUE(eventually(
                [&] {
                    std::lock_guard lock(mutex);
                    return channels.size() == 2;
                },
                30s));
            channels[0].send(shell::Json("for the old page"));
            // Read before the release, so the rise can be seen however fast the answer comes. The
            // new page's call is still held, so the rise stems from the old one.
            const int before = answered.load();
            release("old");
            ASSERT_TRUE(eventually([&] { return answered.load() > before; }, 30s));
            // The old answer, had it been queued, would run before this script.
            ASSERT_TRUE(d.evaluate_script("main", "document.title=document.title+'|after'"));
            ASSERT_TRUE(eventually([&] { return d.page_title("main").find("|after") != std::string::npos; }, 30s));
            EXPECT_EQ(d.page_title("main"), "fresh|after") << "the old page's answer or channel reached the new page";
            // The counterpart to the check above: the same callback number does work for the page
            // that opened the channel. Index 0 marks the first message of this channel.
            channels[1].send(shell::Json("for the new page"));
            EXPECT_TRUE(eventually(
                [&] { return d.page_title("main") == R"(callback:1002:{"index":0,"message":"for the new page"})"; },
                30s))
                << d.page_title("main");

            release("new");
            EXPECT_TRUE(
                eventually([&] { return d.page_title("main") == "reply:1001:true:\"answer for the new page\""; }, 30s))
                << d.page_title("main");
        },
        false, nullptr, counting);
    // Releases both again in case the script stopped early at a failed ASSERT, so that no handler
    // is left waiting on these local variables.
    release("old");
    release("new");
}

// Needs the hook, which installs the tray and makes closing main hide it.
TEST_F(NativeShell, TrayShowsTheQueueInItsTooltipAndBringsMainBack) {
    std::atomic<int> exits{0};
    const int code = run(
        [&](const shell::AppHandle& app, shell::native::NativeDesktop& d) {
            auto tray = d.tray_by_id("main-tray");
            ASSERT_TRUE(tray) << "the hook installs the tray";
            EXPECT_EQ(tray->tooltip(), "Veldana \u00b7 idle");

            // Pending and running are added up for each kind: 2 + 1 gives 3 uploading and 0 + 4
            // gives 4 processing. The failed count does not appear in the tooltip.
            ASSERT_TRUE(app.emit("queue-heartbeat", shell::Json{{"type", "heartbeat"},
                                                                {"upload_pending", 2},
                                                                {"upload_running", 1},
                                                                {"face_pending", 0},
                                                                {"face_running", 4},
                                                                {"upload_failed", 9}}));
            EXPECT_EQ(tray->tooltip(), "Veldana \u00b7 3 uploading \u00b7 4 processing");
            // A heartbeat with a negative count and one of another type are both ignored, so the
            // tooltip keeps its last text. An empty object, in contrast, is a valid heartbeat
            // whose missing counts are zero, which gives "idle".
            ASSERT_TRUE(app.emit("queue-heartbeat", shell::Json{{"upload_pending", -1}}));
            ASSERT_TRUE(app.emit("queue-heartbeat", shell::Json{{"type", "queue_paused"}}));
            EXPECT_EQ(tray->tooltip(), "Veldana \u00b7 3 uploading \u00b7 4 processing");
            ASSERT_TRUE(app.emit("queue-heartbeat", shell::Json::object()));
            EXPECT_EQ(tray->tooltip(), "Veldana \u00b7 idle");

            // A second install keeps the tray that is there.
            ASSERT_TRUE(app::tray::install_tray(app));
            EXPECT_EQ(d.tray_by_id("main-tray"), tray);

            auto main = shell::find_window(app, "main");
            using E = shell::TrayIconEvent;
            // Only the release of the left button in a single click brings main up. The double
            // click, the right button and the press are sent first, while main is hidden, so that
            // a reaction to one of them would show.
            tray->icon_event(E{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up});
            tray->icon_event(E{E::Kind::Click, E::Button::Right, E::ButtonState::Up});
            tray->icon_event(E{E::Kind::Click, E::Button::Left, E::ButtonState::Down});
            EXPECT_FALSE(main->is_visible());
            tray->icon_event(E{E::Kind::Click, E::Button::Left, E::ButtonState::Up});
            EXPECT_TRUE(main->is_visible());

            ASSERT_TRUE(main->close());
            EXPECT_FALSE(main->is_visible());
            // Main is now hidden and minimised as well, so the menu item has to undo both.
            ASSERT_TRUE(main->minimize());
            tray->menu_event("tray-show");
            EXPECT_TRUE(main->is_visible());
            EXPECT_TRUE(eventually([&] { return !main->is_minimized(); }, 5s));

            // Queue items without a job manager do nothing, and an unknown id is ignored.
            tray->menu_event("tray-pause-uploads");
            // Starts with the id of a real item, which shows that ids are compared as a whole.
            tray->menu_event("tray-show-extra");
            EXPECT_EQ(exits.load(), 0);

            // Quit is an exit request with code 0; the script's own exit follows it.
            tray->menu_event("tray-quit");
            // Seen before the script returns, so this request comes from the menu item. The
            // script's own exit then adds no second one, as the count after the run shows.
            EXPECT_TRUE(eventually([&] { return exits.load() > 0; }, 5s));
        },
        true, &exits);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(exits.load(), 1) << "the exit request is heard once";
}

TEST_F(NativeShell, TheShownMainWindowPaintsThePage) {
    run(
        [&](const shell::AppHandle& app, shell::native::NativeDesktop& d) {
            ASSERT_TRUE(wait_page(d, "main"));
            ASSERT_TRUE(shell::find_window(app, "splash")->close());
            ASSERT_TRUE(shell::find_window(app, "main")->show());
            // Kept outside the poll so that a failure can report the last value measured.
            double dev = 0;
            // First paint takes about a second; a loaded machine can take far longer, and the poll ends
            // at the first painted frame.
            EXPECT_TRUE(eventually(
                [&] {
                    // An evenly coloured window has a deviation of zero, so a value above 0.02
                    // means that something has been drawn. The screenshot stays in the scratch
                    // folder as main.png.
                    dev = veldana::testing::screenshot_deviation(xvfb_->display(), "Veldana - Event Photo Management",
                                                                 *dir_ / "main.png");
                    return dev > 0.02;
                },
                60s))
                << "standard deviation " << dev;
        },
        false);
}

// The QR code's "Download PNG": an anchor with a download name over a PNG the
// page drew. The window saves it into the downloads folder, never over a file,
// and shows no such address as a document.
TEST_F(NativeShell, DataThePageMadeIsSavedAsADownloadAndNeverShownAsADocument) {
    auto& log = log_capture::capture("veldana_lib::shell::native=info");
    // Drops what earlier tests logged, as the checks below count messages.
    log.clear();
    const auto folder = *dir_ / "downloads";
    // The folder is removed and not made again, so the first download has to create it, and the
    // name garden-qr.png is free.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(*dir_ / "config");
    std::ofstream(*dir_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << folder.string() << "\"\n";
    // GLib reads the user directories once per process and keeps them, so the file just written
    // would otherwise go unnoticed.
    g_reload_user_special_dirs_cache();
    // Compares the eight signature bytes that start every PNG; a file that is missing or too short
    // fails the read and gives false.
    auto png = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::string head(8, '\0');
        return in.read(head.data(), 8) && head == "\x89PNG\r\n\x1a\n";
    };
    // Wrapped in a function because the script runs twice in the same document, where a second
    // top-level const of the same name would be an error.
    const std::string click =
        "(()=>{const c=document.createElement('canvas');c.width=c.height=8;const a=document.createElement('a');"
        "a.href=c.toDataURL('image/png');a.download='garden-qr.png';document.body.appendChild(a);a.click();"
        "a.remove()})()";
    run(
        [&](const shell::AppHandle&, shell::native::NativeDesktop& d) {
            ASSERT_TRUE(wait_page(d, "main"));
            ASSERT_TRUE(d.evaluate_script("main", click));
            // Saving goes on after the click has returned, so the log message is the sign that the
            // file is complete.
            EXPECT_TRUE(eventually([&] { return log.with_message("download saved").size() == 1; }, 20s));
            EXPECT_TRUE(png(folder / "garden-qr.png"));
            ASSERT_TRUE(d.evaluate_script("main", click));
            EXPECT_TRUE(eventually([&] { return log.with_message("download saved").size() == 2; }, 20s));
            EXPECT_TRUE(png(folder / "garden-qr (1).png")) << "the second download replaced the first";

            // The title is set before the navigation, so finding it unchanged after the refusal
            // shows that the document was not replaced.
            ASSERT_TRUE(d.evaluate_script(
                "main", "document.title='page:stays';location.href='data:text/html,<title>replaced</title>'"));
            EXPECT_TRUE(
                eventually([&] { return !log.with_message("page data opened as a document refused").empty(); }, 20s));
            EXPECT_TRUE(wait_page(d, "main"));
            EXPECT_EQ(d.page_title("main"), "page:stays");
        },
        false);
    EXPECT_TRUE(log.with_message("download failed").empty());
}

// Goes full circle: the geometry is written before the shell starts, applied to main, and saved
// again at exit. Reading the same four values back shows that both directions work.
TEST_F(NativeShell, MainComesBackWithItsSavedSizeAndPosition) {
    namespace ws = shell::plugins::window_state;
    const auto file = *dir_ / "config" / "com.quillmar.veldana" / ws::kFileName;
    // The geometry is position, then size: x 40, y 30, width 1300, height 820.
    ASSERT_TRUE(ws::save_states(file, {{"main", ws::WindowGeometry{40, 30, 1300, 820, false}}}));
    run(
        [&](const shell::AppHandle& app, shell::native::NativeDesktop&) {
            ASSERT_TRUE(shell::find_window(app, "main")->show());
            EXPECT_TRUE(eventually(
                [&] { return veldana::testing::window_viewable(xvfb_->display(), "Veldana - Event Photo Management"); },
                5s));
        },
        false);
    // Saved again at exit, from the window as it was.
    auto states = ws::load_states(file);
    ASSERT_TRUE(states.count("main"));
    EXPECT_EQ(states["main"].width, 1300);
    EXPECT_EQ(states["main"].height, 820);
    EXPECT_EQ(states["main"].x, 40);
    EXPECT_EQ(states["main"].y, 30);
    EXPECT_FALSE(states.count("splash")) << "the splash window is not resizable";
}

} // namespace
