// The tray's heartbeat reader and tooltip, the headless tray, and the bounded
// block of the shutdown flush.
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "background/manager.hpp"
#include "support/scratch.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using namespace veldana;

namespace {

// Only an accepted payload goes on from parse_heartbeat to tooltip_text, which adds pending and
// running: the first row's 2 + 1 gives 3 uploading and 0 + 4 gives 4 processing, while
// upload_failed does not show. Both sums at 0 give the idle text.
TEST(Heartbeat, PayloadsGiveTheirTooltipOrAreIgnored) {
    struct Case {
        const char* payload;
        const char* tooltip; // null: ignored
    };
    // An absent or null counter counts as 0, and the largest unsigned 64-bit value passes
    // unchanged. One bad part refuses the whole payload: a negative, fractional or quoted counter,
    // a key given twice even in a nested object, text after the closing brace, a top level that is
    // no object, or a type that is no string.
    const Case cases[] = {
        {R"({"type":"heartbeat","upload_pending":2,"upload_running":1,"face_pending":0,"face_running":4,"upload_failed":7})",
         "Veldana \u00b7 3 uploading \u00b7 4 processing"},
        {R"({"upload_pending":3})", "Veldana \u00b7 3 uploading \u00b7 0 processing"},
        {R"({"face_running":1,"upload_pending":null})", "Veldana \u00b7 0 uploading \u00b7 1 processing"},
        {R"({"type":"heartbeat","upload_pending":0,"upload_running":0,"face_pending":0,"face_running":0})",
         "Veldana \u00b7 idle"},
        {R"({})", "Veldana \u00b7 idle"},
        {R"({"upload_pending":18446744073709551615})",
         "Veldana \u00b7 18446744073709551615 uploading \u00b7 0 processing"},
        {R"({"upload_pending":-1})", nullptr},
        {R"({"upload_pending":1.5})", nullptr},
        {R"({"upload_pending":"2"})", nullptr},
        {R"({"upload_pending":1,"upload_pending":2})", nullptr},
        {R"({"nested":{"a":1,"a":2}})", nullptr},
        {R"({"upload_pending":1} x)", nullptr},
        {R"([1,2])", nullptr},
        {"not json", nullptr},
        {R"({"type":7})", nullptr},
    };
    for (const auto& c : cases) {
        auto beat = app::tray::parse_heartbeat(c.payload);
        // A refused payload leaves no heartbeat to dereference, so its row ends here.
        if (!c.tooltip) {
            EXPECT_FALSE(beat) << c.payload;
            continue;
        }
        ASSERT_TRUE(beat) << c.payload;
        EXPECT_EQ(app::tray::tooltip_text(*beat), c.tooltip) << c.payload;
    }
    // A type other than "heartbeat" parses; the listener then ignores it.
    auto other = app::tray::parse_heartbeat(R"({"type":"queue_paused"})");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->type, "queue_paused");
}

// Entries are checked by index, so a reordered or inserted item fails. The ids matter beyond
// display: on_tray_menu_event takes one to tell which item was clicked.
TEST(Tray, MenuHasTheItemsInOrder) {
    auto menu = app::tray::tray_menu();
    // Asserted rather than expected, because the lines below would read past the end of a shorter
    // menu.
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].id, "tray-show");
    EXPECT_EQ(menu[0].label, "Show Veldana");
    EXPECT_EQ(menu[1].label, "Queue");
    ASSERT_EQ(menu[1].children.size(), 4u);
    const char* ids[] = {"tray-pause-uploads", "tray-resume-uploads", "tray-pause-face", "tray-resume-face"};
    const char* labels[] = {"Pause Uploads", "Resume Uploads", "Pause Face Processing", "Resume Face Processing"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(menu[1].children[i].id, ids[i]);
        EXPECT_EQ(menu[1].children[i].label, labels[i]);
    }
    EXPECT_EQ(menu[2].kind, shell::MenuEntry::Kind::Separator);
    EXPECT_EQ(menu[3].id, "tray-quit");
    EXPECT_EQ(menu[3].label, "Quit");
}

// install_tray reports the missing tray host as an error, yet setup_app succeeds without one:
// having no tray must not stop the start-up.
TEST(Tray, HeadlessInstallFailsAndTheHookStillSucceeds) {
    auto app = shell::testing::make_app();
    auto st = app::tray::install_tray(app->handle());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().display().find("no tray host"), std::string::npos);
    EXPECT_TRUE(app::setup::setup_app(app->handle(), app::setup::SetupContext{nullptr, std::nullopt}));
    // Menu items and clicks without windows or job manager do nothing.
    app::tray::on_tray_menu_event(app->handle(), "tray-show");
    app::tray::on_tray_menu_event(app->handle(), "tray-pause-face");
}

TEST(ShutdownFlush, ExitRequestWithoutJobManagerGoesAhead) {
    auto app = shell::testing::make_app();
    app::setup::on_run_event(app->handle(), shell::RunEvent::exit_requested(0));
    // Kept in a variable because exit_prevented is read after the handler returns. As the second
    // request, it also shows that a repeated one is let through.
    const auto ev = shell::RunEvent::exit_requested(0);
    app::setup::on_run_event(app->handle(), ev);
    EXPECT_FALSE(ev.exit_prevented());
}

// The start-up tasks that wait for seconds (here the splash's poll, which finds
// no sidecar and waits out its deadline) leave the runtime's workers free: on a
// runtime of one worker other work still runs at once.
TEST(StartupWaits, SplashPollHoldsNoRuntimeWorker) {
    auto app = shell::testing::make_app();
    // If a start-up task blocked the single worker, the empty task below would stay queued behind
    // it and its wait would time out.
    auto runtime = std::make_shared<rt::Executor>("rt-one", 1);
    ASSERT_TRUE(app::setup::setup_app(app->handle(), app::setup::SetupContext{runtime, std::nullopt}));
    auto quick = runtime->spawn([] {});
    EXPECT_TRUE(quick.wait_for(3s)) << "the runtime's one worker is held";
    // Ends the splash, which holds the application's handle.
    if (auto waits = app->handle().state<app::setup::StartupWaits>()) waits->threads->shutdown();
}

TEST(ShutdownFlush, ExitRequestSavesTheManagersQueues) {
    const auto dir = test::test_scratch_dir("veldana-flush");
    background::ManagerOptions o;
    o.snapshot_path = dir / "queues" / "queue.json";
    // Without workers the job stays queued, so /a.jpg need not exist and start can take empty
    // dependencies.
    o.run_workers = false;
    o.run_stats_loop = false;
    std::filesystem::create_directories(o.snapshot_path.parent_path());
    auto manager = background::BackgroundManager::start({}, o);
    auto id = manager->enqueue_upload({"0123456789abcdef01234567", "aaaaaaaaaaaaaaaaaaaaaaaa", "/a.jpg", std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt},
                                      std::nullopt);
    ASSERT_TRUE(id.ok());
    auto app = shell::testing::make_app();
    // The exit handler finds the manager through the application's handle, so it must be
    // registered before the event is sent.
    app->handle().manage(manager);
    const auto start = std::chrono::steady_clock::now();
    app::setup::on_run_event(app->handle(), shell::RunEvent::exit_requested(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, app::setup::kShutdownFlushLimit);
    std::ifstream in(o.snapshot_path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(*id), std::string::npos) << text.str();
    // Stopped before the directory holding its snapshot is removed.
    manager->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
