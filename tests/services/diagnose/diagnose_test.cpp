#include "diagnose/report.hpp"
#include "support/ports.hpp"
#include "support/process_fixture.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A port on 127.0.0.1 that refuses connections: bound, never listened on.
using RefusedPort = veldana::test::HeldPort;

// The report file named on standard output.
std::string report_of(const RunResult& r) {
    std::string path = r.out.substr(0, r.out.find('\n'));
    return Scratch::read(path);
}

std::string section(const std::string& report, const std::string& title) {
    auto start = report.find("\n[" + title + "]\n");
    if (start == std::string::npos) return {};
    start += title.size() + 4;
    // Every later section title follows an empty line.
    auto end = report.find("\n\n[", start);
    return report.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

class Diagnose : public ::testing::Test {
protected:
    Scratch scratch{"diagnose"};
    RefusedPort qdrant;

    RunResult diagnose(std::map<std::string, std::string> env = {}) {
        if (!env.count("QDRANT_URL")) env["QDRANT_URL"] = "http://127.0.0.1:" + std::to_string(qdrant.port);
        return run_veldana(scratch, RunOptions().with_args({"--diagnose"}).with_env(env));
    }
};

TEST_F(Diagnose, WritesTheReportAndPrintsItsPath) {
    auto r = diagnose({{"COMPUTERNAME", "studio-pc"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::regex path_re(scratch.tmp().string() + R"(/veldana-diagnose-\d{8}-\d{6}\.txt\n)");
    EXPECT_TRUE(std::regex_match(r.out, path_re)) << r.out;
    std::string report = report_of(r);
    std::regex head_re(
        R"(Veldana diagnose report\ngenerated: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d\n={60}\n)"
        R"(\n\[app\]\nversion: 3\.3\.1\nname: veldana\n\n\[os\]\nfamily: unix\nos: linux\narch: \w+\n)"
        R"(computername: studio-pc\n\n\[paths\]\n)");
    EXPECT_TRUE(std::regex_search(report, head_re)) << report;
    std::string app = scratch.app_data().string();
    EXPECT_EQ(section(report, "paths"), "app_data_dir: " + app + "\nlog_dir: " + app + "/logs/app\nqueue_dir: " + app +
                                            "/queues\nbranding_dir: " + app + "/branding\n");
    EXPECT_EQ(section(report, "logs"),
              "(could not list " + app + "/logs/app: No such file or directory (os error 2))\n");
    EXPECT_EQ(section(report, "python_sidecar_tail"), "(no main.log* found)\n");
    EXPECT_EQ(section(report, "config"), "config_path: " + app + "/config.json\n(config.json does not exist)\n");
    // Diagnose mode creates none of the folders it reports.
    EXPECT_FALSE(fs::exists(scratch.app_data()));
}

TEST_F(Diagnose, TheReportIsANewFileOfTheUsersAloneWhateverWasPlantedAtItsName) {
    // Links at the names of the next minute's reports, as another user of the shared temporary
    // folder could plant them, point at a file of the user's.
    const fs::path victim = scratch.root() / "victim";
    Scratch::write(victim, "keep");
    auto now = std::chrono::system_clock::now();
    for (int s = -2; s <= 60; ++s)
        fs::create_symlink(victim, scratch.tmp() / veldana::diagnose::report_file_name(now + std::chrono::seconds(s)));
    auto r = diagnose();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::regex path_re(scratch.tmp().string() + R"(/veldana-diagnose-\d{8}-\d{6}-2\.txt\n)");
    EXPECT_TRUE(std::regex_match(r.out, path_re)) << r.out;
    EXPECT_EQ(Scratch::read(victim), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(r.out.substr(0, r.out.find('\n')).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(report_of(r).find("Veldana diagnose report\n"), std::string::npos);
}

TEST_F(Diagnose, LogTailsAndSidecarLines) {
    std::string big;
    for (int i = 1; i <= 250; ++i) big += "line " + std::to_string(i) + (i == 200 ? " python_server: up" : "") + "\n";
    Scratch::write(scratch.log_dir() / "main.log.2026-12-13", big);
    std::string broken;
    for (int i = 1; i <= 50; ++i)
        broken += (i == 40 ? std::string("bad \xC3\x28") : "ok " + std::to_string(i)) + "\r\n";
    Scratch::write(scratch.log_dir() / "main.log.2026-12-14", broken);
    Scratch::write(scratch.log_dir() / "notes.txt", "");
    Scratch::write(scratch.log_dir() / "Upper.txt", "U\n");
    fs::create_directories(scratch.log_dir() / "main.log.folder");

    auto r = diagnose();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string report = report_of(r);
    std::string logs = section(report, "logs");
    std::string dir = scratch.log_dir().string();

    // Byte order of names: capitals first; the folder is left out.
    auto p13 = logs.find("--- " + dir + "/main.log.2026-12-13 (last 100 lines) ---\nline 151\n");
    auto p14 = logs.find("--- " + dir + "/main.log.2026-12-14 (last 100 lines) ---\nok 1\n");
    auto pn = logs.find("--- " + dir + "/notes.txt (last 100 lines) ---\n");
    auto pu = logs.find("--- " + dir + "/Upper.txt (last 100 lines) ---\nU\n");
    ASSERT_NE(p13, std::string::npos) << logs;
    ASSERT_NE(p14, std::string::npos) << logs;
    ASSERT_NE(pn, std::string::npos);
    ASSERT_NE(pu, std::string::npos);
    EXPECT_LT(pu, p13);
    EXPECT_LT(p13, p14);
    EXPECT_LT(p14, pn);
    EXPECT_NE(logs.find("line 250\n\n--- "), std::string::npos);
    EXPECT_EQ(logs.find("line 150\n"), std::string::npos);
    EXPECT_NE(logs.find("ok 39\n\n--- "), std::string::npos) << "stops before the line that is not UTF-8";
    EXPECT_EQ(logs.find("main.log.folder"), std::string::npos);

    std::string sidecar = section(report, "python_sidecar_tail");
    EXPECT_NE(sidecar.find("/main.log.2026-12-13 (python_server lines, last 100) ---\nline 200 python_server: up\n"),
              std::string::npos)
        << sidecar;
    EXPECT_NE(sidecar.find("/main.log.2026-12-14 (python_server lines, last 100) ---\n(no python_server entries)\n"),
              std::string::npos);
    // The folder matches by name; reading it gives no lines.
    EXPECT_NE(sidecar.find("/main.log.folder (python_server lines, last 100) ---\n(no python_server entries)\n"),
              std::string::npos);
    EXPECT_EQ(sidecar.find("notes.txt"), std::string::npos);
}

TEST_F(Diagnose, ConfigIsMaskedByNameAndByValue) {
    Scratch::write(scratch.app_data() / "config.json", R"({"apiKey": "abc-123-xyz", "host": "db.local",
        "mirror": "abc-123-xyz", "Security": {"x": 1}, "list": [{"refresh_token": "t"}, "secret words"],
        "backup": "mongodb://admin:pa55word@db.local/x", "empty": {}, "none": []})");
    Scratch::write(scratch.log_dir() / "main.log.2026-12-14",
                   "connect with abc-123-xyz\nvia https://u:bridge-secret@h/\npython_server: env-secret-value\n");
    auto r = diagnose({{"VELDANA_BRIDGE_TOKEN", "env-secret-value"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string report = report_of(r);
    EXPECT_EQ(section(report, "config"), "config_path: " + (scratch.app_data() / "config.json").string() + "\n" +
                                             R"({
  "apiKey": "***",
  "host": "db.local",
  "mirror": "***",
  "Security": "***",
  "list": [
    {
      "refresh_token": "***"
    },
    "secret words"
  ],
  "backup": "mongodb://admin:***@db.local/x",
  "empty": {},
  "none": []
}
)");
    EXPECT_EQ(report.find("abc-123-xyz"), std::string::npos);
    EXPECT_EQ(report.find("bridge-secret"), std::string::npos);
    EXPECT_EQ(report.find("env-secret-value"), std::string::npos);
    EXPECT_NE(report.find("connect with ***\n"), std::string::npos);
}

TEST_F(Diagnose, ConfigThatCannotBeUsed) {
    struct Case {
        std::function<void(const fs::path&)> make;
        std::string want;
    };
    std::vector<Case> cases{
        {[](const fs::path& p) { fs::create_directories(p); }, "(failed to read: Is a directory (os error 21))\n"},
        {[](const fs::path& p) { Scratch::write(p, "{\"a\": 1,"); }, "(config.json is not valid JSON; skipped)\n"},
        {[](const fs::path& p) { Scratch::write(p, "[]"); }, "[]\n"},
        {[](const fs::path& p) { Scratch::write(p, "\"\xff\""); },
         "(failed to read: stream did not contain valid UTF-8)\n"},
    };
    fs::path p = scratch.app_data() / "config.json";
    for (const auto& c : cases) {
        fs::remove_all(p);
        c.make(p);
        auto r = diagnose();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(section(report_of(r), "config"), "config_path: " + p.string() + "\n" + c.want);
    }
}

TEST_F(Diagnose, ConnectivityProbes) {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto r = diagnose({{"QDRANT_URL", "http://127.0.0.1:" + std::to_string(port) + "///"}, {"MONGODB_URI", ""}});
    server.stop();
    t.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string conn = section(report_of(r), "connectivity");
    EXPECT_TRUE(conn.starts_with("mongodb: error: parse uri: ")) << conn;
    EXPECT_NE(conn.find("\nqdrant: ok (404 http://127.0.0.1:" + std::to_string(port) + "/)\n"), std::string::npos)
        << conn;

    // Unset: skipped; a refused port fails at once; a bare host is no URL.
    auto r2 = run_veldana(scratch, RunOptions()
                                       .with_args({"--diagnose"})
                                       .with_env({{"QDRANT_URL", "http://127.0.0.1:" + std::to_string(qdrant.port)}}));
    std::string conn2 = section(report_of(r2), "connectivity");
    // A refused port is a connection failure, not the probe's time-out; the
    // answer's kind says so whatever the machine's load makes the run take.
    EXPECT_TRUE(conn2.starts_with("mongodb: skipped (MONGODB_URI not set)\nqdrant: error: connection failed ("))
        << conn2;

    auto r3 = run_veldana(scratch, RunOptions().with_args({"--diagnose"}).with_env({{"QDRANT_HOST", "qdrant-host"}}));
    std::string conn3 = section(report_of(r3), "connectivity");
    EXPECT_NE(conn3.find("qdrant: error: "), std::string::npos) << conn3;
    EXPECT_NE(conn3.find("qdrant-host/"), std::string::npos) << conn3;
}

TEST_F(Diagnose, MongoPingIsBoundedAtFiveSeconds) {
    RefusedPort silent(/*listening=*/true);
    auto r = diagnose({{"MONGODB_URI", "mongodb://127.0.0.1:" + std::to_string(silent.port) + "/"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(section(report_of(r), "connectivity").starts_with("mongodb: error: ping timed out\n"));
    // The report names the time-out; the bounds tell the 5 s limit from the
    // driver's own 30 s, with room for a loaded machine's start-up.
    EXPECT_GE(r.elapsed, std::chrono::milliseconds(4900));
    EXPECT_LT(r.elapsed, std::chrono::seconds(25));
}

TEST_F(Diagnose, UnwritableTemporaryFolderExitsTwo) {
    const std::string absent = (scratch.root() / "absent").string();
    // The second run meets a database driver segment that a killed process
    // with the same pid left in /dev/shm; standard error is the same.
    for (bool leftover : {false, true}) {
        RunOptions o = RunOptions().with_args({"--diagnose"}).with_env({{"TMPDIR", absent}});
        if (leftover)
            o.program("/bin/sh").with_argv0("sh").with_args(
                {"-c", "touch /dev/shm/mongoc-$$ && exec \"$0\" --diagnose", veldana_executable().string()});
        auto r = run_veldana(scratch, o);
        EXPECT_EQ(r.exit_code, 2) << leftover;
        EXPECT_EQ(r.out, "") << leftover;
        EXPECT_EQ(r.err, "diagnose: failed to write report: No such file or directory (os error 2)\n") << leftover;
    }
}

TEST_F(Diagnose, ReportGoesToTheTemporaryFolderWithoutHome) {
    // With no HOME the application folder itself falls back to the temporary folder.
    auto r = run_veldana(scratch, RunOptions()
                                      .with_args({"--diagnose"})
                                      .with_env({{"QDRANT_URL", "http://127.0.0.1:" + std::to_string(qdrant.port)}})
                                      .without("HOME"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(report_of(r).find("app_data_dir: " + (scratch.tmp() / "Veldana").string() + "\n"), std::string::npos);
}

} // namespace
