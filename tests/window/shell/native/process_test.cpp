// The shell's processes: the headless bridge when there is no display or the
// browser is asked for, the native windows with a display, and the
// single-instance hand-over between two real processes.
#include "support/build_paths.hpp"
#include "support/desktop_fixture.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <regex>

using namespace std::chrono_literals;
using veldana::testing::Process;

namespace {

// Processes started in one test share its home and runtime folders, which is what lets a second
// start find the first, while a test's own runtime folder keeps it apart from shells of other
// tests.
class ShellProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = veldana::testing::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_ / "home");
        // Short, as a session's /run/user/{uid} is, so the single-instance socket in it fits in an address
        // whatever this test's name and the build folder; mkdtemp makes it 0700, as a session's is.
        std::string runtime = "/tmp/vrt-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a buffer that can be changed.
        // The member is set after success; on failure it stays empty and the removal in TearDown
        // has nothing to name.
        ASSERT_NE(::mkdtemp(runtime.data()), nullptr);
        runtime_ = runtime;
    }
    void TearDown() override {
        // The error code keeps a failed removal from throwing out of TearDown. The scratch folder
        // is left in place, with the screenshot the hand-over test writes there.
        std::error_code ec;
        std::filesystem::remove_all(runtime_, ec);
    }

    // Without a value DISPLAY is left out of the map altogether, which is a different case from
    // naming a display that can't be opened.
    std::map<std::string, std::string> env(std::optional<std::string> display) const {
        std::map<std::string, std::string> e{{"PATH", "/usr/bin:/bin"},
                                             {"HOME", (dir_ / "home").string()},
                                             {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                                             {"XDG_DATA_HOME", (dir_ / "data").string()},
                                             {"XDG_RUNTIME_DIR", runtime_.string()}};
        if (display) e["DISPLAY"] = *display;
        return e;
    }

    std::unique_ptr<Process> start(const std::string& name, std::map<std::string, std::string> e,
                                   std::vector<std::string> args = {}) {
        return std::make_unique<Process>(veldana::test::binary_dir() / VELDANA_SHELL_PROBE, std::move(args),
                                         std::move(e), dir_, name);
    }

    // Port and token of the printed bridge URL.
    static std::optional<std::pair<int, std::string>> bridge_of(const Process& p) {
        std::smatch m;
        // The match results point into the searched text, so it has to live in a named string for
        // as long as they are read.
        const std::string out = p.out();
        if (!std::regex_search(out, m, std::regex(R"(Veldana UI: http://127\.0\.0\.1:(\d+)/#token=([0-9A-Za-z_-]+))")))
            return std::nullopt;
        return std::make_pair(std::stoi(m[1]), m[2].str());
    }

    std::filesystem::path dir_;
    std::filesystem::path runtime_;
};

// Headless: no tray, no windows; the bridge answers and SIGTERM quits with 0.
void expect_headless_run(Process& p) {
    // A failed ASSERT leaves this helper but not the test that called it, so checks placed after
    // the call still run.
    ASSERT_TRUE(p.wait_for_output("Veldana UI: http://127.0.0.1:", 20s)) << p.err();
    std::smatch m;
    const std::string out = p.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(127\.0\.0\.1:(\d+)/#token=([^\s]+))")));
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    auto res =
        c.Post("/ipc/greet", {{"Authorization", "Bearer " + m[2].str()}}, R"({"name":"Ana"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"("Hello, Ana! You've been greeted by the Veldana back end.")");
    EXPECT_EQ(p.err().find("native windows up"), std::string::npos);
    EXPECT_EQ(p.err().find("tray install failed"), std::string::npos) << "headless has no tray, and says nothing of it";
    // The probe blocks SIGTERM before it makes its threads and hands the signal set to the shell,
    // so 0 here means an orderly end. A shell that returns an error would exit with 101.
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(15s), 0) << p.err();
}

TEST_F(ShellProcess, WithoutADisplayTheBridgeServesAndSigtermExitsCleanly) {
    auto p = start("headless", env(std::nullopt));
    expect_headless_run(*p);
}

TEST_F(ShellProcess, BrowserIsChosenOverAnAvailableDisplay) {
    veldana::testing::Xvfb x;
    auto e = env(x.display());
    e["VELDANA_UI"] = "browser";
    auto p = start("browser", e);
    expect_headless_run(*p);
}

TEST_F(ShellProcess, AnUnreachableDisplayFallsBackToTheBridge) {
    // DISPLAY is set here, so the shell has to try it and fail before it turns to the bridge, and
    // it reports that on standard error.
    auto p = start("fallback", env(std::string(":9999")));
    expect_headless_run(*p);
    EXPECT_NE(p->err().find("no display could be opened"), std::string::npos);
}

TEST_F(ShellProcess, ASecondStartHandsOverToTheFirstWhichShowsMain) {
    // Declared before the processes, so it is destroyed after them and they never lose their
    // display mid-test.
    veldana::testing::Xvfb x;
    auto first = start("first", env(x.display()));
    ASSERT_TRUE(first->wait_for_output("native windows up", 30s)) << first->err();
    // Without a sidecar the splash holds main back for 8 s; the hand-over comes first.
    EXPECT_FALSE(veldana::testing::window_viewable(x.display(), "Veldana - Event Photo Management"));

    // Taken before the start, so the 6 s cover launching, handing over and exiting. The longer
    // wait of 10 s lets a slow run fail on the time check with its exit code known.
    const auto started = std::chrono::steady_clock::now();
    auto second = start("second", env(x.display()), {"--open", "event 42"});
    EXPECT_EQ(second->wait(10s), 0) << second->err();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_NE(second->err().find("arguments handed over"), std::string::npos) << second->err();
    EXPECT_EQ(second->err().find("native windows up"), std::string::npos) << "no shell of its own";
    EXPECT_EQ(second->err().find("Unable to get the session bus"), std::string::npos) << "no tray of its own";

    ASSERT_TRUE(first->wait_for_output("another start handed over; bringing the main window forward", 10s))
        << first->err();
    EXPECT_TRUE(veldana::testing::eventually(
        [&] { return veldana::testing::window_viewable(x.display(), "Veldana - Event Photo Management"); }, 5s));
    // Kept outside the lambda so that a failure can print the last value measured.
    double dev = 0;
    EXPECT_TRUE(veldana::testing::eventually(
        [&] {
            // An evenly coloured picture has a deviation of 0, so passing 0.02 means that the page
            // has painted something. The window can be viewable well before that, hence the long
            // limit.
            dev = veldana::testing::screenshot_deviation(x.display(), "Veldana - Event Photo Management",
                                                         dir_ / "handover.png");
            return dev > 0.02;
        },
        60s))
        << "standard deviation " << dev;

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(15s), 0) << first->err();
}

TEST_F(ShellProcess, RestartFromThePageStartsTheProgramAgain) {
    auto p = start("restart", env(std::nullopt), {"--from-test"});
    ASSERT_TRUE(p->wait_for_output("Veldana UI:", 20s)) << p->err();
    auto bridge = bridge_of(*p);
    ASSERT_TRUE(bridge);
    httplib::Client c("127.0.0.1", bridge->first);
    // %7C is the encoded bar of the command name plugin:process|restart.
    auto res = c.Post("/ipc/plugin:process%7Crestart", {{"Authorization", "Bearer " + bridge->second}}, "{}",
                      "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    // The same process, its image replaced, serves a new bridge.
    EXPECT_TRUE(veldana::testing::eventually(
        [&] {
            const std::string out = p->out();
            // The two searches differ once the text is there twice. With one URL both give the
            // same position, and with none both give npos, so neither counts as a restart.
            return out.find("Veldana UI:") != out.rfind("Veldana UI:");
        },
        20s))
        << p->out() << p->err();
    EXPECT_NE(p->err().find("restarting"), std::string::npos);
    // Replacing the image keeps the pid, so the handle from the first start can still signal and
    // wait for the restarted program.
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(15s), 0) << p->err();
}

TEST_F(ShellProcess, StartsWithSeparateDataFoldersAreSeparateInstances) {
    auto a = start("a", env(std::nullopt));
    ASSERT_TRUE(a->wait_for_output("Veldana UI:", 20s)) << a->err();
    auto e = env(std::nullopt);
    // HOME alone differs. The runtime folder and the XDG folders stay the same, so the instance
    // must be told apart by something that follows HOME.
    e["HOME"] = (dir_ / "other-home").string();
    auto b = start("b", e);
    ASSERT_TRUE(b->wait_for_output("Veldana UI:", 20s)) << b->err();
    // The first is stopped after the second has printed its bridge, so both were running at once.
    // A hand-over would have left the second without one.
    a->signal(SIGTERM);
    b->signal(SIGTERM);
    EXPECT_EQ(a->wait(15s), 0);
    EXPECT_EQ(b->wait(15s), 0);
}

} // namespace
