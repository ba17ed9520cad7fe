#include "support/process_fixture.hpp"

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "support/stranger.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string kSetupFailed = "Failed to setup application: Config(\"R2_ACCOUNT_ID not set\")";

class Startup : public ::testing::Test {
protected:
    Scratch scratch{"startup"};
};

TEST_F(Startup, DiagnoseSwitchMatchesOnlyTheExactWord) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> argv0;
        bool diagnose;
    };
    std::vector<Case> cases{
        {{"--diagnose"}, {}, true},    {{"a", "--diagnose", "b"}, {}, true},
        {{}, "--diagnose", true},      {{"--DIAGNOSE"}, {}, false},
        {{"--diagnose=1"}, {}, false}, {{"-diagnose"}, {}, false},
        {{"--diagnose "}, {}, false},  {{"\xff\xfe"}, {}, false},
    };
    for (const auto& c : cases) {
        RunOptions o = RunOptions().with_args(c.args).with_env({{"QDRANT_URL", "http://127.0.0.1:1"}});
        o.argv0 = c.argv0;
        auto r = run_veldana(scratch, o);
        std::string label = c.argv0.value_or("") + (c.args.empty() ? "" : c.args.front());
        if (c.diagnose) {
            EXPECT_EQ(r.exit_code, 0) << label;
            EXPECT_TRUE(r.out.starts_with(scratch.tmp().string() + "/veldana-diagnose-")) << label;
        } else {
            // The application starts and stops at its configuration.
            EXPECT_EQ(r.exit_code, 101) << label;
            EXPECT_NE(r.err.find(kSetupFailed), std::string::npos) << label << r.err;
        }
    }
}

TEST_F(Startup, LogFileAndStandardOutputLayout) {
    auto r = run_veldana(scratch, RunOptions());
    ASSERT_EQ(r.exit_code, 101) << r.err;
    EXPECT_NE(r.err.find("thread 'main' panicked at src/program/app/composition_root.cpp:"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(kSetupFailed), std::string::npos);

    auto lines = log_lines(scratch);
    ASSERT_EQ(lines.size(), 2u);
    std::regex file_re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO main veldana_lib::logging::init: )"
                       R"(logging initialized log_dir=)" +
                       scratch.log_dir().string());
    EXPECT_TRUE(std::regex_match(lines[0], file_re)) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" INFO main veldana_lib: setting up application services")) << lines[1];
    // The file is named after today's UTC date.
    std::regex name_re(R"(main\.log\.\d{4}-\d\d-\d\d)");
    EXPECT_TRUE(std::regex_match(fs::directory_iterator(scratch.log_dir())->path().filename().string(), name_re));

    // Standard output has the same lines without the thread column.
    std::regex out_re(R"(\S+Z  INFO veldana_lib::logging::init: logging initialized log_dir=\S+\n)"
                      R"(\S+Z  INFO veldana_lib: setting up application services\n)");
    EXPECT_TRUE(std::regex_match(r.out, out_re)) << r.out;

    // The folders are created at start; a second start appends to the same file.
    EXPECT_TRUE(fs::is_directory(scratch.app_data() / "queues"));
    EXPECT_TRUE(fs::is_directory(scratch.app_data() / "branding"));
    run_veldana(scratch, RunOptions());
    EXPECT_EQ(log_lines(scratch).size(), 4u);
}

TEST_F(Startup, FilterVariable) {
    // Set but empty: nothing is logged at all.
    auto r = run_veldana(scratch, RunOptions().with_env({{"VELDANA_LOG", ""}}));
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_TRUE(log_lines(scratch).empty());
    EXPECT_EQ(r.out, "");
    // By default a panic is not logged; enabling "panic" logs it before the report.
    ASSERT_EQ(r.err.find("panic captured"), std::string::npos);

    fs::remove_all(scratch.log_dir());
    r = run_veldana(scratch, RunOptions().with_env({{"VELDANA_LOG", "panic=error"}}));
    EXPECT_EQ(r.exit_code, 101);
    auto lines = log_lines(scratch);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR main panic: panic captured location=src/program/app/composition_root.cpp:"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("payload=" + kSetupFailed + " backtrace=disabled backtrace"), std::string::npos)
        << lines[0];
    EXPECT_NE(r.err.find(kSetupFailed), std::string::npos);

    // One invalid directive: the default list, so "panic" is off again.
    fs::remove_all(scratch.log_dir());
    run_veldana(scratch, RunOptions().with_env({{"VELDANA_LOG", "panic=error,veldana_lib=loud"}}));
    lines = log_lines(scratch);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("logging initialized"), std::string::npos);
}

TEST_F(Startup, DataFolderFailures) {
    // The application folder cannot exist: warning, then logging fails with exit code 1.
    Scratch::write(scratch.root() / "home-file", "");
    auto r = run_veldana(scratch, RunOptions().with_env({{"HOME", (scratch.root() / "home-file").string()}}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.ends_with("warning: failed to create app data dirs: Not a directory (os error 20)\n"
                                "FATAL: failed to initialize logging: Not a directory (os error 20)\n"))
        << r.err;

    // "queues" fails: its error is reported, "branding" is not attempted, start-up goes on.
    Scratch::write(scratch.app_data() / "queues", "");
    r = run_veldana(scratch, RunOptions());
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("warning: failed to create app data dirs: "
                                                    "(File exists|Not a directory) \\(os error \\d+\\)\n")))
        << r.err;
    EXPECT_FALSE(fs::exists(scratch.app_data() / "branding"));
    EXPECT_FALSE(log_lines(scratch).empty());
}

// Without HOME the data folder is in the temporary folder, where another user
// may make it first: the program then refuses it with a sentence, as root too.
TEST_F(Startup, ADataFolderOfAnotherUserIsRefused) {
    const auto stranger = veldana::test::stranger();
    if (!stranger) GTEST_SKIP() << "no second local user can be made here";
    const fs::path tmp = scratch.root() / "tmp";
    const fs::path theirs = tmp / "Veldana";
    fs::create_directories(theirs);
    fs::permissions(theirs, fs::perms(0777));
    ASSERT_EQ(::chown(theirs.c_str(), stranger->uid, stranger->gid), 0);
    auto r = run_veldana(scratch, RunOptions().without("HOME").with_env({{"TMPDIR", tmp.string()}}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "The data folder " + theirs.string() + " belongs to another user (uid " + std::to_string(stranger->uid) +
                  "), so Veldana will not keep its data there; remove it or set HOME to a folder of your own.\n");
    EXPECT_TRUE(fs::is_empty(theirs)) << "nothing of the program's is left in it";
    EXPECT_EQ(unsigned(fs::status(theirs).permissions()) & 07777, 0777u);
}

TEST_F(Startup, EnvFilesBesideTheExecutableThenFromTheWorkingDirectory) {
    // A link of the executable in a folder of its own, with its own .env.
    fs::path bin = scratch.root() / "bin";
    fs::create_directories(bin);
    fs::create_hard_link(veldana_executable(), bin / "veldana");
    Scratch::write(bin / ".env", "R2_ACCOUNT_ID=acct\nR2_ACCESS_KEY_ID=from-exe\nMAX_IMAGE_SIZE=12MB\n");
    fs::path work = scratch.root() / "work" / "sub";
    fs::create_directories(work);
    Scratch::write(scratch.root() / "work" / ".env",
                   "R2_SECRET_ACCESS_KEY=s\nMAX_IMAGE_SIZE=1\nR2_ACCESS_KEY_ID=from-cwd\nVELDANA_LOG=panic=error\n");

    // R2_BUCKET_NAME is missing in both: every other required one came from a file.
    auto r = run_veldana(scratch, RunOptions().in(work).program(bin / "veldana"));
    EXPECT_NE(r.err.find("Config(\"R2_BUCKET_NAME not set\")"), std::string::npos) << r.err;
    // The filter in a .env file comes too late for logging: the panic is not logged,
    // though the default filter logged the start.
    const auto env_lines = log_lines(scratch);
    ASSERT_FALSE(env_lines.empty()) << "no log was written";
    for (const auto& line : env_lines) EXPECT_EQ(line.find("panic captured"), std::string::npos) << line;

    // The executable's folder wins over the working directory for the same key.
    r = run_veldana(scratch, RunOptions().with_env({{"R2_BUCKET_NAME", "b"}}).in(work).program(bin / "veldana"));
    EXPECT_NE(r.err.find("Config(\"Invalid MAX_IMAGE_SIZE value\")"), std::string::npos) << r.err;

    // The process environment wins over both: the configuration is complete and
    // start-up goes on to the database.
    r = run_veldana(scratch, RunOptions()
                                 .with_env({{"R2_BUCKET_NAME", "b"},
                                            {"MAX_IMAGE_SIZE", "5"},
                                            {"MONGODB_URI", "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=200"}})
                                 .in(work)
                                 .program(bin / "veldana"));
    EXPECT_NE(r.err.find("Failed to setup application: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Config("), std::string::npos) << r.err;
}

} // namespace

namespace {

std::map<std::string, std::string> embedded_settings() {
    return {{"MONGODB_URI", "embedded:"}, {"R2_ENDPOINT", "http://127.0.0.1:1"},
            {"R2_ACCESS_KEY_ID", "id"},   {"R2_SECRET_ACCESS_KEY", "secret"},
            {"R2_BUCKET_NAME", "bucket"}, {"DEFAULT_USER_PASSWORD", "start-up-test-password"}};
}

// The message part of a log line: after "{target}: ".
std::vector<std::string> messages_of(const std::vector<std::string>& lines, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        auto at = l.find(" " + target + ": ");
        if (at != std::string::npos) out.push_back(l.substr(at + target.size() + 3));
    }
    return out;
}

const std::vector<std::string> kSetupLines{"setting up application services",
                                           "configuration loaded",
                                           "database connection established",
                                           "R2 storage connection established",
                                           "face detection and recognition clients initialized",
                                           "application setup complete"};

TEST_F(Startup, RunsOnTheEmbeddedStoreUntilAStopSignal) {
    auto r = run_veldana(
        scratch, RunOptions().with_env(embedded_settings()).terminate_when_logged("application setup complete"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto lines = log_lines(scratch);
    // The set-up hook's first line ("starting python server supervisor") may
    // follow before the stop signal lands.
    auto setup_lines = [](const std::vector<std::string>& lines) {
        auto setup = messages_of(lines, "veldana_lib");
        if (setup.size() > kSetupLines.size()) setup.resize(kSetupLines.size());
        return setup;
    };
    EXPECT_EQ(setup_lines(lines), kSetupLines) << r.out;
    // The R2 client's own lines come between the database and its summary line.
    auto r2_line = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("R2 bucket: bucket") != std::string::npos; });
    auto summary = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("R2 storage connection established") != std::string::npos;
    });
    EXPECT_LT(r2_line, summary);
    EXPECT_TRUE(fs::is_directory(scratch.app_data() / "db"));

    // A second start finds the indexes in place: still no warning.
    fs::remove_all(scratch.log_dir());
    r = run_veldana(scratch,
                    RunOptions().with_env(embedded_settings()).terminate_when_logged("application setup complete"));
    EXPECT_EQ(r.exit_code, 0);
    lines = log_lines(scratch);
    EXPECT_EQ(setup_lines(lines), kSetupLines) << "the second start ran to the end";
    // The sidecar's relayed lines are left out: another program on the machine
    // may take the port the supervisor picked before the sidecar binds it, and
    // the sidecar then says so while the supervisor moves to the next port.
    for (const auto& line : lines) {
        if (line.find(" python_server: ") != std::string::npos) continue;
        EXPECT_EQ(line.find(" WARN "), std::string::npos) << line;
    }

    // A failed initialisation is logged and start-up goes on in the degraded state.
    fs::remove_all(scratch.log_dir());
    auto degraded = embedded_settings();
    degraded.erase("DEFAULT_USER_PASSWORD");
    degraded["MONGODB_URI"] = "embedded:" + (scratch.root() / "fresh-store").string();
    r = run_veldana(scratch, RunOptions().with_env(degraded).terminate_when_logged("continuing in degraded state"));
    EXPECT_EQ(r.exit_code, 0);
    auto messages = messages_of(log_lines(scratch), "veldana_lib");
    ASSERT_GE(messages.size(), 7u);
    EXPECT_TRUE(messages[6].starts_with("auth/migrations setup failed; continuing in degraded state error="));
}

// The data folder and everything in it are the user's alone, whatever the
// umask: an older install's readable files are tightened at start, and what the
// program makes while it runs (the store with its -wal and -shm, the logs, the
// queue files) is made private. Another local user, where the machine has one,
// opens none of it.
TEST_F(Startup, TheDataFolderIsTheUsersAlone) {
    for (const char* old : {"logs/app/main.log.2026-01-01", "queues/queue.json", "face-data/vectors/snapshot.bin",
                            "branding/logo.png", "local-default-password"}) {
        Scratch::write(scratch.app_data() / old, "old");
        fs::permissions(scratch.app_data() / old, fs::perms(0644));
    }
    for (auto it = fs::recursive_directory_iterator(scratch.app_data()); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory()) fs::permissions(it->path(), fs::perms(0755));
    fs::permissions(scratch.app_data(), fs::perms(0755));

    std::vector<std::string> open_to_others;
    std::vector<fs::path> files;
    bool sampled = false;
    // A temporary the program renames away meanwhile is passed over.
    auto sample = [&] {
        auto check = [&](const fs::path& p) {
            std::error_code ec;
            const auto st = fs::symlink_status(p, ec);
            if (ec) return;
            const unsigned want = st.type() == fs::file_type::directory ? 0700 : 0600;
            if ((unsigned(st.permissions()) & 0777) != want) open_to_others.push_back(p.string());
            if (st.type() == fs::file_type::regular) files.push_back(p);
        };
        check(scratch.app_data());
        std::error_code ec;
        for (fs::recursive_directory_iterator it(scratch.app_data(), ec), end; !ec && it != end; it.increment(ec))
            check(it->path());
    };
    RunOptions o = RunOptions().with_env(embedded_settings());
    // Sampled while it runs, with the store's -wal and -shm open.
    o.terminate_when = [&] {
        for (const auto& line : log_lines(scratch)) {
            if (line.find("application setup complete") == std::string::npos) continue;
            if (!sampled) sample();
            sampled = true;
            return true;
        }
        return false;
    };
    const mode_t umask_before = ::umask(0);
    auto r = run_veldana(scratch, o);
    ::umask(umask_before);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(sampled) << r.err;
    EXPECT_TRUE(open_to_others.empty()) << ::testing::PrintToString(open_to_others);
    for (const char* made : {"db/store.sqlite3", "db/store.sqlite3-wal", "db/store.sqlite3-shm"})
        EXPECT_NE(std::find(files.begin(), files.end(), scratch.app_data() / made), files.end()) << made;
    if (const auto stranger = veldana::test::stranger()) {
        for (const auto& f : files) EXPECT_FALSE(veldana::test::stranger_can_open(*stranger, f, O_RDONLY)) << f;
    }
}

// A second start hands over before its own start-up: it opens no store, runs
// no migration and writes no log line of its own.
TEST_F(Startup, ASecondStartHandsOverBeforeItsStartUp) {
    std::atomic<bool> second_done{false};
    auto first = std::async(std::launch::async, [&] {
        RunOptions o = RunOptions().with_env(embedded_settings());
        // Stops once it has taken the hand-over (or at the time-out, failing the test).
        o.terminate_when = [&] {
            if (!second_done) return false;
            for (const auto& line : log_lines(scratch))
                if (line.find("another start handed over") != std::string::npos) return true;
            return false;
        };
        o.timeout = std::chrono::seconds(60);
        return run_veldana(scratch, o);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto setup_complete = [&] {
        for (const auto& line : log_lines(scratch))
            if (line.find("application setup complete") != std::string::npos) return true;
        return false;
    };
    while (!setup_complete() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto lines_before = log_lines(scratch).size();

    Scratch other("startup-second");
    auto settings = embedded_settings();
    // The same user's session: its home and its runtime folder.
    settings["HOME"] = scratch.home().string();
    settings["XDG_RUNTIME_DIR"] = scratch.runtime().string();
    settings["MONGODB_URI"] = "embedded:" + (other.root() / "second-store").string();
    auto second = run_veldana(other, RunOptions().with_env(settings).with_args({"--from-second"}));
    second_done = true;
    auto r = first.get();
    ASSERT_TRUE(setup_complete()) << r.err;
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_FALSE(fs::exists(other.root() / "second-store")) << "the second start opened a store";
    EXPECT_EQ(r.exit_code, 0) << "the first took the hand-over and stopped on SIGTERM: " << r.err;

    const auto lines = log_lines(scratch);
    ASSERT_GT(lines.size(), lines_before);
    std::size_t setups = 0;
    for (const auto& line : lines)
        if (line.find("setting up application services") != std::string::npos) ++setups;
    EXPECT_EQ(setups, 1u) << "the second start ran its own start-up";
}

// A second start that cannot reach the first (its session has another runtime
// folder) does not run beside it on the same data folder: it says so and exits
// with 101 before its own start-up.
TEST_F(Startup, ASecondStartThatCannotReachTheFirstDoesNotRun) {
    Scratch other("startup-unreached");
    std::optional<RunResult> second;
    RunOptions o = RunOptions().with_env(embedded_settings());
    // The second start runs while the first is up, then the first stops.
    o.terminate_when = [&] {
        for (const auto& line : log_lines(scratch)) {
            if (line.find("application setup complete") == std::string::npos) continue;
            auto settings = embedded_settings();
            settings["HOME"] = scratch.home().string(); // the same data folder, its own runtime folder
            settings["MONGODB_URI"] = "embedded:" + (other.root() / "second-store").string();
            second = run_veldana(other, RunOptions().with_env(settings));
            return true;
        }
        return false;
    };
    auto first = run_veldana(scratch, o);
    ASSERT_TRUE(second) << first.err;
    EXPECT_EQ(second->exit_code, 101) << second->err;
    EXPECT_NE(second->err.find("Veldana is already running for the data folder " + scratch.app_data().string() +
                               " and cannot be reached; a second instance does not start"),
              std::string::npos)
        << second->err;
    EXPECT_FALSE(fs::exists(other.root() / "second-store")) << "the second start opened a store";
    EXPECT_EQ(first.exit_code, 0) << first.err;
}

bool has_index(const veldana::db::DatabaseConnection& c, const char* collection, const std::string& name) {
    auto list = c.database().collection(collection).list_indexes();
    if (!list) return false;
    for (const auto& spec : list.value()) {
        auto n = spec.get("name");
        if (n && n->is_string() && n->as_string() == name) return true;
    }
    return false;
}

TEST_F(Startup, AFailedIndexCommandOnlyWarnsAndSkipsTheRest) {
    struct Case {
        const char* name;
        std::function<void(const veldana::db::DatabaseConnection&)> seed;
        bool photos_indexed;
    };
    using veldana::bson::Document;
    std::vector<Case> cases{
        {"share_token index that is not unique",
         [](const veldana::db::DatabaseConnection& c) {
             ASSERT_TRUE(c.database().collection("events").create_index({Document{{"share_token", 1}}, {}}).ok());
         },
         true},
        {"two people with one uuid",
         [](const veldana::db::DatabaseConnection& c) {
             auto people = c.database().collection("people");
             ASSERT_TRUE(people.insert_one(Document{{"uuid", "u"}}).ok());
             ASSERT_TRUE(people.insert_one(Document{{"uuid", "u"}}).ok());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path store = scratch.root() / ("store-" + std::to_string(&c - cases.data()));
        {
            auto conn = veldana::db::DatabaseConnection::connect("embedded:" + store.string(), "facial_recognition",
                                                                 scratch.app_data());
            ASSERT_TRUE(conn.ok()) << conn.error().display();
            c.seed(conn.value());
        }
        fs::remove_all(scratch.log_dir());
        auto settings = embedded_settings();
        settings["MONGODB_URI"] = "embedded:" + store.string();
        auto r =
            run_veldana(scratch, RunOptions().with_env(settings).terminate_when_logged("application setup complete"));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto messages = messages_of(log_lines(scratch), "veldana_lib");
        ASSERT_GE(messages.size(), 4u);
        EXPECT_TRUE(messages[2].starts_with("could not create indexes (they may already exist): Database("))
            << messages[2];
        EXPECT_EQ(messages[3], "database connection established");

        auto conn = veldana::db::DatabaseConnection::connect("embedded:" + store.string(), "facial_recognition",
                                                             scratch.app_data());
        ASSERT_TRUE(conn.ok());
        // Indexes only this set makes (the migrations add others to the same collections).
        EXPECT_EQ(has_index(conn.value(), "photos", "uploaded_at_-1"), c.photos_indexed);
        if (!c.photos_indexed) {
            EXPECT_FALSE(has_index(conn.value(), "events", "date_-1"));
        }
    }
}

} // namespace
