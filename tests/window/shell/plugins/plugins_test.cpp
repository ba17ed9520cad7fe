// The shell's plugins through the router as the page calls them: the
// key-value store (also across a crash), the opener's scope, the fs scope,
// dialogs without a display, and the process plugin's exit.
#include "shell/plugins/dialog.hpp"
#include "shell/plugins/fs.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/process.hpp"
#include "shell/plugins/store.hpp"
#include "shell/plugins/store_plugin.hpp"
#include "shell/plugins/window_state.hpp"
#include "support/build_paths.hpp"
#include "support/child_env.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/shell_fixture.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace veldana;
using shell::Json;
using shell::testing::call;

namespace {

using veldana::test::eventually;
using veldana::test::read_file;

// The prefix keeps folders made here apart from those that other tests make under the same name.
std::filesystem::path scratch(const std::string& name) {
    return veldana::test::build_scratch_dir("shell_plugins-" + name);
}

// Each test gets a fresh app over its own data folder. XDG_DATA_HOME is changed for the whole test
// process and isn't put back; the next SetUp of this fixture overwrites it.
class Plugins : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        // The data folder must be in the environment by now, as the store plugin is made here
        // without a collection and finds its place on disk through it.
        app_ = shell::testing::make_app(nullptr,
                                        {shell::plugins::store::store_plugin(), shell::plugins::opener::opener_plugin(),
                                         shell::plugins::fs::fs_plugin(), shell::plugins::dialog::dialog_plugin(),
                                         shell::plugins::process::process_plugin()});
    }
    // Permissions depend on the calling window, so a test can pass another label to see a command
    // refused that the main window may use.
    shell::Reply invoke(const std::string& cmd, const Json& args, const std::string& window = "main") {
        return call(*app_, cmd, shell::Payload(args), window);
    }
    // Where the saved file is expected, beneath the XDG_DATA_HOME that SetUp exported.
    std::filesystem::path store_dir() const { return dir_ / "data" / "com.quillmar.veldana"; }

    std::filesystem::path dir_;
    std::unique_ptr<shell::App> app_;
};

TEST_F(Plugins, StoreCommandsReadAndWriteTheUpdaterStore) {
    auto loaded = invoke("plugin:store|load", {{"path", "updater.json"}});
    ASSERT_TRUE(loaded.ok) << loaded.value;
    // Kept as JSON, so the id goes back in later calls exactly as it came.
    const Json rid = loaded.value;
    EXPECT_EQ(invoke("plugin:store|load", {{"path", "updater.json"}}).value, rid) << "one resource per file";

    // The reply is a pair of value and presence. A missing key gives [null, false] and a stored
    // null gives [null, true], so the page can tell them apart.
    EXPECT_EQ(invoke("plugin:store|get", {{"rid", rid}, {"key", "snoozedUntil"}}).value, Json::array({nullptr, false}));
    // The number is beyond 32 bits, so this also checks that large integers come back whole.
    EXPECT_TRUE(invoke("plugin:store|set", {{"rid", rid}, {"key", "snoozedUntil"}, {"value", 1765000000000}}).ok);
    EXPECT_TRUE(invoke("plugin:store|set", {{"rid", rid}, {"key", "note"}, {"value", nullptr}}).ok);
    EXPECT_EQ(invoke("plugin:store|get", {{"rid", rid}, {"key", "snoozedUntil"}}).value,
              Json::array({1765000000000, true}));
    EXPECT_EQ(invoke("plugin:store|get", {{"rid", rid}, {"key", "note"}}).value, Json::array({nullptr, true}))
        << "a stored null is there";
    ASSERT_TRUE(invoke("plugin:store|save", {{"rid", rid}}).ok);
    // Both sides are parsed, so key order and spacing in the file don't matter. An explicit save
    // has written the file by the time it replies, so no polling is needed here.
    EXPECT_EQ(Json::parse(read_file(store_dir() / "updater.json")),
              Json::parse(R"({"snoozedUntil":1765000000000,"note":null})"));

    // The page is granted only what it uses of the store.
    for (const std::string cmd : {"delete", "clear", "keys", "entries", "reload", "get_store"}) {
        // The arguments include an id, a path and a key, and the exact text is compared, so a
        // complaint about arguments can't pass for the permission refusal.
        auto r = invoke("plugin:store|" + cmd, {{"rid", rid}, {"path", "updater.json"}, {"key", "note"}});
        EXPECT_EQ(r.value, "Command plugin:store|" + cmd + " not allowed by ACL");
    }

    // A closed resource is gone for every store command.
    ASSERT_TRUE(invoke("plugin:resources|close", {{"rid", rid}}).ok);
    auto gone = invoke("plugin:store|get", {{"rid", rid}, {"key", "snoozedUntil"}});
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, "resource id " + rid.dump() + " is invalid");
    // A new load reads the saved file.
    auto again = invoke("plugin:store|load", {{"path", "updater.json"}});
    // The file gets a new id after the close, so an old id held by the page doesn't come back to
    // life.
    EXPECT_NE(again.value, rid);
    EXPECT_EQ(invoke("plugin:store|get", {{"rid", again.value}, {"key", "snoozedUntil"}}).value,
              Json::array({1765000000000, true}));
}

TEST_F(Plugins, StoreRefusesOtherFilesWindowsAndFaultyArguments) {
    struct Case {
        std::string cmd;
        Json args;
        std::string window;
        std::string rejection;
    };
    // The first two are stopped by the path scope, the third by the window's permissions. The rest
    // concern the id: absent, a text "1" where a number is needed, and a number no load in this
    // test has given out.
    const std::vector<Case> cases{
        {"plugin:store|load", {{"path", "auth.json"}}, "main", "forbidden path: auth.json"},
        {"plugin:store|load", {{"path", "../updater.json"}}, "main", "forbidden path: ../updater.json"},
        {"plugin:store|load", {{"path", "updater.json"}}, "splash", "Command plugin:store|load not allowed by ACL"},
        {"plugin:store|get", {{"key", "a"}}, "main", "invalid args `rid` for command `get`: missing required key rid"},
        {"plugin:store|get",
         {{"rid", "1"}, {"key", "a"}},
         "main",
         "invalid args `rid` for command `get`: expected an unsigned 32-bit integer"},
        {"plugin:store|get", {{"rid", 999}, {"key", "a"}}, "main", "resource id 999 is invalid"},
    };
    for (const auto& c : cases) {
        auto r = invoke(c.cmd, c.args, c.window);
        EXPECT_FALSE(r.ok) << c.cmd << " " << c.args;
        EXPECT_EQ(r.value, c.rejection) << c.cmd << " " << c.args;
    }
    // A refused load must not leave a file behind either.
    EXPECT_FALSE(std::filesystem::exists(store_dir() / "auth.json"));
}

TEST_F(Plugins, StoreSetIsSavedAutomatically) {
    auto rid = invoke("plugin:store|load", {{"path", "updater.json"}}).value;
    ASSERT_TRUE(invoke("plugin:store|set", {{"rid", rid}, {"key", "snoozedUntil"}, {"value", 7}}).ok);
    // No save is called, so the file appears some time after the reply and has to be polled for.
    EXPECT_TRUE(eventually(
        [&] {
            // The file is read once it exists. Looking for a bare 7 is enough, as the key holds no
            // digit and nothing else is stored.
            return std::filesystem::exists(store_dir() / "updater.json") &&
                   read_file(store_dir() / "updater.json").find("7") != std::string::npos;
        },
        3s));
}

// The program's readers and the page share one store collection, so both see
// one store object per file; a collection managed beside it is refused.
TEST(StorePlugin, ThePageAndTheProgramShareOneCollection) {
    const auto dir = scratch("one-collection");
    // The test keeps its own pointer to the collection, standing for the program's side, while the
    // plugin gets the same one.
    auto stores = std::make_shared<shell::plugins::store::StoreCollection>(dir);
    auto app = shell::testing::make_app(nullptr, {shell::plugins::store::store_plugin(stores)});
    EXPECT_EQ(app->handle().state<shell::plugins::store::StoreCollection>(), stores);
    auto rid = call(*app, "plugin:store|load", shell::Payload(Json{{"path", "updater.json"}})).value;
    ASSERT_TRUE(call(*app, "plugin:store|set", shell::Payload(Json{{"rid", rid}, {"key", "k"}, {"value", 1}})).ok);
    // Opening the file again through the collection must give the object that the page has just
    // changed; a second object loaded from disk could miss the value.
    auto own = stores->open("updater.json");
    ASSERT_TRUE(own);
    EXPECT_EQ(own.value()->get("k"), Json(1)) << "the program reads the page's unsaved value";

    shell::Builder b(shell::build_app_context(shell::embedded_asset_store()));
    b.without_bridge().exit_on_signals(false);
    // Managed before the plugin is added, so the builder already holds a collection of this type
    // when the plugin brings its own. The conflict shows up as an error from build().
    b.manage(std::make_shared<shell::plugins::store::StoreCollection>(dir / "other"));
    b.plugin(shell::plugins::store::store_plugin(stores));
    auto twice = b.build();
    ASSERT_FALSE(twice) << "a second collection must not be dropped in silence";
    EXPECT_NE(twice.error().display().find("managed before the store plugin"), std::string::npos)
        << twice.error().display();
}

// Runs the crash writer on `file` and waits until its standard output holds
// `mark`; the pid, or -1 when the mark never came.
pid_t start_writer(const std::filesystem::path& file, const std::string& mode, const std::string& mark) {
    const std::string out = (file.parent_path() / "writer.out").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Attempts reuse one folder, so the output is emptied at each start. Otherwise a mark left by
    // the last writer would be taken for the new one's.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // argv needs pointers to writable text, so the arguments are held in named strings that
    // outlive the spawn.
    std::string prog = (veldana::test::binary_dir() / STORE_CRASH_WRITER).string(), arg = file.string(),
                switch_arg = mode;
    // With an empty mode the list ends after the file, so the writer sees no second argument
    // rather than an empty one.
    char* argv[] = {prog.data(), arg.data(), mode.empty() ? nullptr : switch_arg.data(), nullptr};
    std::string counters = std::string(test::kDriverCountersVar) + "=" + test::kDriverCountersInMemory;
    // This is the writer's whole environment; nothing is inherited from the test process.
    char* envp[] = {counters.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns an error number and there is then no child to kill or reap. The file
    // actions are released before this, so no path leaks them.
    if (spawned != 0) return -1;
    // On a timeout the writer is killed and reaped here, since the caller gets -1 and has no pid
    // to do it with. A writer left running would go on changing the file under test.
    if (!eventually([&] { return read_file(out).find(mark) != std::string::npos; }, 60s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Kills the writer; whether it was still running.
bool kill_writer(pid_t pid) {
    ::kill(pid, SIGKILL);
    // A writer that had already ended stays unreaped until this wait, so its pid can't have passed
    // to another process and the kill does no harm. Its status then shows a normal exit, and the
    // result is false.
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFSIGNALED(st);
}

// The store loads and holds one whole saved version; its round.
long whole_round(const std::filesystem::path& file) {
    // Reads the file with the store's own loader, as the program would after a crash. Failures are
    // recorded here and give -1, so callers needn't check for them separately.
    auto store = shell::plugins::store::Store::load(file);
    EXPECT_TRUE(store) << store.error().display();
    if (!store) return -1;
    auto round = store.value()->get("round");
    EXPECT_TRUE(round && round->is_number_integer());
    if (!round || !round->is_number_integer()) return -1;
    const long r = round->get<long>();
    // The filler ends in the round's number: round 3 is 65536 x's followed by "3". A file mixing
    // two versions would show a filler that doesn't match its round.
    EXPECT_EQ(store.value()->get("filler"), Json(std::string(64 * 1024, 'x') + std::to_string(r)));
    return r;
}

// A writer killed between a write and its rename leaves the version before it.
TEST(StoreCrash, AKillBetweenWriteAndRenameLeavesThePreviousVersion) {
    const auto dir = scratch("crash-window");
    const auto file = dir / "updater.json";
    // Attempts build on the same file. In attempt 1 the writer finds round 0, saves round 1 and
    // stops with round 2 in its temporary file, so the store must hold 1 and the temporary file 2.
    for (long attempt = 0; attempt < 3; ++attempt) {
        const pid_t pid = start_writer(file, "stop-before-rename", "before rename ");
        ASSERT_GT(pid, 0) << "the writer never reached the rename";
        ASSERT_TRUE(kill_writer(pid)) << "the writer must still have been running";
        // Each run saves one round whole and is killed in the next one's window.
        EXPECT_EQ(whole_round(file), attempt);
        // The killed save had written its next round in full to its temporary file.
        std::string out = read_file(dir / "writer.out");
        const auto at = out.find("before rename ");
        ASSERT_NE(at, std::string::npos);
        // 14 is the length of "before rename ", so what is left starts with the temporary file's
        // path, which runs to the end of the line.
        out = out.substr(at + 14);
        const std::filesystem::path temporary = out.substr(0, out.find('\n'));
        ASSERT_TRUE(std::filesystem::exists(temporary)) << temporary;
        EXPECT_EQ(Json::parse(read_file(temporary))["round"], attempt + 1);
        // Removed so that the next attempt's existence check can't be met by this file.
        std::filesystem::remove(temporary);
    }
}

// A writer killed at random moments leaves a store that loads and holds one
// whole saved version.
TEST(StoreCrash, AKilledSaveLeavesTheLastWholeVersion) {
    const auto dir = scratch("crash");
    const auto file = dir / "updater.json";
    // A fixed seed gives the same row of delays on each run, though where in a save the kill lands
    // still varies with the machine.
    std::mt19937 rng(42);
    long last_round = -1;
    for (int attempt = 0; attempt < 12; ++attempt) {
        // Without the mode the writer isn't held before a rename, so the kill can fall anywhere in
        // its work.
        const pid_t pid = start_writer(file, "", "saving");
        ASSERT_GT(pid, 0) << "the writer never saved";
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 60)(rng)));
        ASSERT_TRUE(kill_writer(pid)) << "the writer must still have been running";
        const long r = whole_round(file);
        // Equal is allowed, as the kill may come before a further round is renamed into place. A
        // smaller number would mean that a saved version was lost.
        EXPECT_GE(r, last_round) << "the writer continues from what it loaded";
        last_round = r;
    }
}

TEST_F(Plugins, OpenerOpensOnlyLinksOfItsScope) {
    // A stand-in for the desktop's handler that records what it was given.
    const auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    const auto log = dir_ / "opened.txt";
    {
        // The enclosing block closes the stream before the script is run: its text must be written
        // out, and Linux refuses to execute a file that is still open for writing.
        std::ofstream s(bin / "xdg-open");
        // The script appends its arguments one to a line, so separate openings add up in one log.
        s << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
    }
    // A newly written file has no execute permission, and without it the search of PATH would pass
    // this one over.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // Copied, since the pointer from getenv may not survive the setenv that follows. The checks
    // below are EXPECTs, so a failure still reaches the line that puts PATH back.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

    // A null "with" is accepted here, and the next call leaves it out.
    EXPECT_TRUE(
        invoke("plugin:opener|open_url", {{"url", "https://quillmar.com/account/billing"}, {"with", nullptr}}).ok);
    EXPECT_TRUE(invoke("plugin:opener|open_url", {{"url", "mailto:studio@example.com"}}).ok);
    for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/x"}) {
        auto r = invoke("plugin:opener|open_url", {{"url", url}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, "Not allowed to open url " + url);
    }
    auto path = invoke("plugin:opener|open_path", {{"path", "/etc"}});
    EXPECT_EQ(path.value, "Command plugin:opener|open_path not allowed by ACL");
    // The handlers run as separate processes and may finish in either order, so both are accepted.
    // The whole log is compared, which also shows that no refused link reached the handler.
    EXPECT_TRUE(eventually(
        [&] {
            return read_file(log) == "https://quillmar.com/account/billing\nmailto:studio@example.com\n" ||
                   read_file(log) == "mailto:studio@example.com\nhttps://quillmar.com/account/billing\n";
        },
        5s))
        << read_file(log);
    ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(Plugins, FsAllowsNoPathAndDialogsNeedADisplay) {
    // The refusal names the path and not the ACL: these commands are granted, but no path is in
    // their scope. /etc exists, so a missing file can't be the cause.
    for (const std::string cmd : {"exists", "read_dir", "read_text_file", "read_file", "mkdir"}) {
        auto r = invoke("plugin:fs|" + cmd, {{"path", "/etc"}});
        EXPECT_FALSE(r.ok) << cmd;
        EXPECT_EQ(r.value, "forbidden path: /etc") << cmd;
    }
    for (const std::string cmd : {"open", "save"}) {
        auto r = invoke("plugin:dialog|" + cmd, {{"options", {{"directory", true}}}});
        EXPECT_FALSE(r.ok) << cmd;
        EXPECT_EQ(r.value, Json({{"kind", "unavailable"}, {"message", "dialogs need a display; this run has none"}}))
            << cmd << ": the page tells this refusal from a failure by its kind";
    }
}

TEST(DialogTestAnswers, AnswerFileDialogsInTurnWithoutADisplay) {
    namespace d = shell::plugins::dialog;
    struct Case {
        std::string setting;
        std::vector<Json> replies; // a text is a rejection only where `ok` says so
        std::vector<bool> ok;
    };
    // The first list holds three answers, and a fourth call finds it used up. The other two
    // settings, valid JSON that isn't a list and text that doesn't parse, get the same rejection
    // on the first call.
    const std::vector<Case> cases = {
        {R"(["/photos/tree", null, ["/a.jpg", "/b.jpg"]])",
         {"/photos/tree", nullptr, Json::array({"/a.jpg", "/b.jpg"}),
          "no test answer left in VELDANA_TEST_DIALOG_ANSWERS"},
         {true, true, true, false}},
        {"{\"not\": \"a list\"}", {"VELDANA_TEST_DIALOG_ANSWERS is not a JSON list"}, {false}},
        {"[", {"VELDANA_TEST_DIALOG_ANSWERS is not a JSON list"}, {false}},
    };
    for (const auto& c : cases) {
        // A new app for each case, so its answers are taken from the start of the list.
        auto app = shell::testing::make_app(nullptr, {d::dialog_plugin(c.setting)});
        for (size_t i = 0; i < c.replies.size(); ++i) {
            // Open and save take turns on one shared list: #0 open gets the folder, #1 save the
            // null, #2 open the two files, and #3 save is refused.
            const std::string cmd = i % 2 ? "plugin:dialog|save" : "plugin:dialog|open";
            auto r = call(*app, cmd, shell::Payload(Json{{"options", {{"directory", true}}}}), "main");
            EXPECT_EQ(r.ok, c.ok[i]) << c.setting << " #" << i;
            EXPECT_EQ(r.value, c.replies[i]) << c.setting << " #" << i;
        }
        // Asked after the answers are spent or found faulty, yet the reply speaks of the display.
        // It is plain text here, where the file dialogs reply with a kind and a message.
        auto msg = call(*app, "plugin:dialog|message", shell::Payload(Json{{"message", "hi"}}), "main");
        EXPECT_EQ(msg.value, "dialogs need a display; this run has none") << "message boxes are not preset";
    }
}

TEST(WindowState, RoundTripsAndDropsEntriesThatAreNotWhole) {
    namespace ws = shell::plugins::window_state;
    // The test doesn't create the "cfg" folder, so saving has to make it. The negative y below
    // checks that positions left of or above the origin are kept.
    const auto file = scratch("window-state") / "cfg" / ws::kFileName;
    EXPECT_TRUE(ws::load_states(file).empty()) << "no file yet";
    const ws::WindowStates states{{"main", {10, -20, 1400, 900, true}}};
    ASSERT_TRUE(ws::save_states(file, states));
    EXPECT_EQ(ws::load_states(file), states);

    // The temporary stream closes at the end of the statement, so the load sees the full text.
    // "main" has no width, "other" has text for a width and no height, and "fourth" isn't an
    // object; "third" alone is whole, and its absent flag reads as false.
    std::ofstream(file) << R"({"main":{"x":1,"y":2,"width":0,"height":5},"other":{"x":1,"y":2,"width":"9"},)"
                           R"("third":{"x":1,"y":2,"width":300,"height":200},"fourth":[1]})";
    auto loaded = ws::load_states(file);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded["third"], (ws::WindowGeometry{1, 2, 300, 200, false}));
    // An unreadable file counts as no saved state rather than as an error, so a window can still
    // open.
    std::ofstream(file) << "not json";
    EXPECT_TRUE(ws::load_states(file).empty());
}

TEST(ProcessPlugin, ExitEndsTheRunWithTheGivenCode) {
    auto app = shell::testing::make_app(nullptr, {shell::plugins::process::process_plugin()});
    // run() holds this thread until the app ends, so the command has to come from another one. The
    // short sleep gives the run time to begin.
    std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        auto r = call(*app, "plugin:process|exit", shell::Payload(Json{{"code", 3}}));
        EXPECT_TRUE(r.ok);
    });
    auto code = app->run(nullptr);
    // Joined before the ASSERT, which may return early: destroying a thread that hasn't been
    // joined ends the whole test program. The thread also uses the app, which must outlive it.
    t.join();
    ASSERT_TRUE(code);
    EXPECT_EQ(code.value(), 3);
}

} // namespace
