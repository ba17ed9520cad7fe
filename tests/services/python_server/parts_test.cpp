// The supervisor's parts on their own: the excluded-port parser, the port
// probe, the sidecar lookup, the CUDA choice, the child's environment, the log
// pump, the status record and the watch that follows a restart.
#include "python_server/client.hpp"
#include "python_server/log_pump.hpp"
#include "python_server/port_finder.hpp"
#include "python_server/server.hpp"
#include "python_server/sidecar.hpp"
#include "python_server/status.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/scratch.hpp"
#include "support/stranger.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace veldana::python_server;
using veldana::log::Level;

// The filter lets both log targets through down to trace level. Tests share what this returns, so
// one that counts messages clears it first; otherwise lines from an earlier test would be counted
// too.
log_capture::Capture& logs() { return log_capture::capture("veldana_lib::python_server=trace,python_server=trace"); }

std::string fixture(const std::string& name) {
    return veldana::test::read_file(veldana::test::source_dir() / "tests/services/python_server/fixtures" / name);
}

struct Scratch : veldana::test::ScratchDir {
    Scratch() : ScratchDir("veldana-ps-parts-") {}
    fs::path touch(const fs::path& rel) const {
        // Parent folders are made here, so a nested path works in one call. write() below does not
        // do this: its path must lie in a folder that already exists.
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel) << "x";
        return dir / rel;
    }
    fs::path write(const fs::path& rel, const std::string& text) const {
        std::ofstream(dir / rel, std::ios::binary) << text;
        return dir / rel;
    }
};

// Both ends are included, and a start above the end gives an empty set. The counter is wider than
// 16 bits on purpose: with b = 65535 a 16-bit counter would wrap to 0 and the loop would never
// end.
std::set<std::uint16_t> range(std::uint16_t a, std::uint16_t b) {
    std::set<std::uint16_t> out;
    for (unsigned p = a; p <= b; ++p) out.insert(std::uint16_t(p));
    return out;
}

// A listener on a kernel-chosen port, held for the test.
struct Listener : veldana::test::HeldPort {
    Listener() : HeldPort(/*listening=*/true) {}
};

TEST(ExcludedPorts, LinesOfStartAndEndRemoveTheirPartOfTheRange) {
    // The results stay within 5000 to 5099: "4990 5004" is cut to 5000 to 5004, and "5050 70000"
    // to 5050 to 5099. An end of 70000 is cut, but 99999999999 drops its whole line. A leading
    // plus, a tab, a carriage return or text after the second number does no harm; a lone number,
    // a heading or an end below its start excludes nothing.
    struct Case {
        const char* text;
        std::set<std::uint16_t> excluded;
    } cases[] = {
        {"5000 5009\n", range(5000, 5009)},
        {"4990 5004\n", range(5000, 5004)},
        {"5050 70000\n", range(5050, 5099)},
        {"70000 5060\n", {}},
        {"5010 5000\n", {}},
        {"+5040 +5041\r\n", range(5040, 5041)},
        {"5045\n", {}},
        {"Start Port    End Port\n----------    --------\n", {}},
        {"5047 99999999999\n", {}},
        {"  5098\t5200  extra", range(5098, 5099)},
        {"", {}},
    };
    // The row's text is printed on failure, since the rows share one check.
    for (const auto& c : cases) EXPECT_EQ(port_finder::parse_excluded_ports(c.text), c.excluded) << c.text;
}

TEST(ExcludedPorts, WholeToolOutputAndKernelListFixtures) {
    auto expected = range(5000, 5009);
    for (auto p : range(5050, 5099)) expected.insert(p);
    expected.insert(5040);
    expected.insert(5041);
    EXPECT_EQ(port_finder::parse_excluded_ports(fixture("excluded_ranges.txt")), expected);

    const std::string kernel = fixture("kernel_reserved_ports.txt");
    // The kernel's list becomes the "start end" lines that parse_excluded_ports reads. A single
    // port such as 5030 is written as a range of one, because a line with one number would be
    // ignored.
    EXPECT_EQ(port_finder::kernel_ranges_as_lines(kernel), "5000 5009\n5030 5030\n5040 5041\n");
    auto kernel_expected = range(5000, 5009);
    kernel_expected.insert({5030, 5040, 5041});
    Scratch s;
    EXPECT_EQ(port_finder::excluded_ports(s.write("reserved", kernel)), kernel_expected);
    // A reserved list that does not exist counts as no reserved ports, not as an error.
    EXPECT_TRUE(port_finder::excluded_ports(s.dir / "missing").empty());
}

TEST(FindFreePort, SkipsReservedAndTakenPortsAndReportsExhaustion) {
    logs().clear();
    // Must stay in scope for the whole test: it is what keeps p taken during both searches.
    Listener taken;
    const std::uint16_t p = taken.port;
    // The searches go up to p + 2, which has to fit in 16 bits.
    if (p > 65530) GTEST_SKIP() << "kernel gave a port at the top of the range";
    Scratch s;
    // p is taken, p+1 reserved, p+2 should be free (checked first: another
    // process may hold it).
    if (!port_finder::can_listen(std::uint16_t(p + 2))) GTEST_SKIP() << "neighbouring port in use";
    // This is the kernel's list form, where a port may stand alone, not the "start end" form.
    const auto reserved = s.write("reserved", std::to_string(p + 1) + "\n");
    // If p is 40000, then 40000 is held by the listener, 40001 is in the reserved file and 40002
    // is returned. Such ports can lie far outside 5000 to 5099, so the reserved list has to be
    // matched against the range asked for here.
    EXPECT_EQ(port_finder::find_free_port({p, std::uint16_t(p + 2)}, reserved), std::uint16_t(p + 2));
    auto trace = logs().with_message("skipping winnat-excluded port");
    // Only the reserved port gives this message. The port that is merely taken is passed over
    // without it, so the count is one and not two.
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].fields["port"], std::to_string(p + 1));
    EXPECT_EQ(logs().with_message("selected free local port").size(), 1u);

    logs().clear();
    // With p = 40000 this reserves "40001-40002", and the listener still holds 40000, so no
    // candidate is left. The search then returns nothing and logs the range it tried once.
    const auto all = s.write("all", std::to_string(p + 1) + "-" + std::to_string(p + 2) + "\n");
    EXPECT_EQ(port_finder::find_free_port({p, std::uint16_t(p + 2)}, all), std::nullopt);
    EXPECT_EQ(logs().with_message("skipping winnat-excluded port").size(), 2u);
    EXPECT_EQ(
        logs().with_message("no free port available in " + std::to_string(p) + "-" + std::to_string(p + 2)).size(), 1u);
}

TEST(ResolveSidecar, BundledExecutableFirstThenSubfolderNeverTheWorkingFolder) {
    Scratch s;
    sidecar::LaunchSettings settings;
    settings.resource_dir = s.dir / "app";
    // Looks the sidecar up afresh on each call, so files added between calls are seen.
    auto target_of = [&] { return sidecar::resolve_sidecar(settings); };

    // A script planted in the working folder or its parent is never taken.
    s.touch("python-server/facialrecognition.py");
    s.touch("app/python-server/facialrecognition.py");
    // The working folder belongs to the whole process. It is put back before the first assertion,
    // because a failed ASSERT returns at once and would leave later tests running in a folder that
    // is about to be removed.
    const auto previous = fs::current_path();
    fs::current_path(s.dir / "app");
    auto none = target_of();
    fs::current_path(previous);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), sidecar::kResolveError);

    // A file of this name beside the app is not a candidate: with both files present, the one in
    // the sidecar subfolder is chosen.
    s.touch("app/facialrecognition");
    s.touch("app/sidecar/veldana-python-server");
    auto exe_of = [&] { return target_of().value().exe; };
    EXPECT_EQ(exe_of(), s.dir / "app" / "sidecar" / "veldana-python-server");
    // Now both valid places are filled, and the one directly in the resource folder wins over the
    // subfolder.
    s.touch("app/veldana-python-server");
    EXPECT_EQ(exe_of(), s.dir / "app" / "veldana-python-server");
    EXPECT_EQ(target_of().value().dir, s.dir / "app");
}

// The install's files count only while no other user could have written them
// or the folder that holds them; one passed over is named in a warning.
TEST(ResolveSidecar, PassesOverFilesAnotherUserCouldWrite) {
    struct Row {
        const char* what;
        fs::perms file, folder;
        bool strangers = false; // the file belongs to another local user
    };
    // Each row spoils one thing and leaves the rest acceptable, so a refusal can be traced to that
    // one cause. The sticky bit in 01777 does not redeem a folder that others may write to.
    const Row rows[] = {
        {"writable by others", fs::perms(0757), fs::perms(0755)},
        {"writable by its group", fs::perms(0775), fs::perms(0755)},
        {"in a folder others may write to", fs::perms(0755), fs::perms(01777)},
        {"another user's file", fs::perms(0755), fs::perms(0755), true},
    };
    const auto stranger = veldana::test::stranger();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.strangers && !stranger) continue; // no second user can be made here
        // A new folder for each row, so modes and owners set for one row cannot affect the next.
        Scratch s;
        sidecar::LaunchSettings settings;
        settings.resource_dir = s.dir / "app";
        const auto exe = s.touch("app/veldana-python-server");
        s.touch("app/sidecar/veldana-python-server");
        fs::permissions(exe, row.file);
        fs::permissions(exe.parent_path(), row.folder);
        if (row.strangers) {
            ASSERT_EQ(::chown(exe.c_str(), stranger->uid, stranger->gid), 0);
        }
        logs().clear();
        auto target = sidecar::resolve_sidecar(settings);
        // When only the file is at fault, the lookup goes on to the subfolder's copy. When the
        // folder is at fault, the copy below it is refused as well and the lookup fails.
        if (row.folder == fs::perms(0755)) {
            ASSERT_TRUE(target.ok());
            EXPECT_EQ(target->exe, s.dir / "app" / "sidecar" / "veldana-python-server");
        } else {
            // The subfolder lies in the same open folder, which could swap it as well.
            EXPECT_FALSE(target.ok());
        }
        const auto warned = logs().with_message("passing over a sidecar another user could write");
        ASSERT_FALSE(warned.empty());
        EXPECT_NE(warned[0].fields.at("exe").find("veldana-python-server"), std::string::npos);
        fs::permissions(exe.parent_path(), fs::perms(0755));
    }
}

// As text the names sort x99, vz-no-bin, v9.0, v12.4 from the greatest down. The first does not
// count because it lacks the leading v, the second because it has no bin folder, which leaves
// v9.0. A root that does not exist is skipped, and if nothing is found the result is empty.
TEST(DetectCuda, GreatestVersionNameWithBinWins) {
    Scratch s;
    EXPECT_EQ(sidecar::detect_cuda({s.dir / "missing"}), std::nullopt);
    s.touch("a/v12.4/bin/nvcc");
    s.touch("b/v9.0/bin/nvcc");
    s.touch("b/vz-no-bin/lib/x");
    s.touch("b/x99/bin/nvcc");
    auto cuda = sidecar::detect_cuda({s.dir / "missing", s.dir / "a", s.dir / "b"});
    ASSERT_TRUE(cuda);
    // Text order, not version order: "v9.0" > "v12.4".
    EXPECT_EQ(cuda->root, s.dir / "b" / "v9.0");
    EXPECT_EQ(cuda->bin, s.dir / "b" / "v9.0" / "bin");
    // No libnvvp folder was made in the scratch folder: the path is built from the root without a
    // check that it exists.
    EXPECT_EQ(cuda->libnvvp, s.dir / "b" / "v9.0" / "libnvvp");
    EXPECT_EQ(cuda->debug(), "CudaPaths { root: \"" + cuda->root.string() + "\", bin: \"" + cuda->bin.string() +
                                 "\", libnvvp: \"" + cuda->libnvvp.string() + "\" }");

    sidecar::LaunchSettings settings;
    auto env = sidecar::child_environment(settings, 5001, "s3cr3t", cuda);
    std::map<std::string, std::string> m(env.begin(), env.end());
    EXPECT_EQ(m["CUDA_PATH"], cuda->root.string());
    // The CUDA folders come before the inherited PATH, so their tools and libraries are found
    // first.
    EXPECT_TRUE(m["PATH"].starts_with(cuda->bin.string() + ":" + cuda->libnvvp.string() + ":")) << m["PATH"];
}

TEST(ChildEnvironment, PassesWhatTheSidecarNeedsAndNoCredentials) {
    // These are put in the test's own environment, from which the child's is built, to show that
    // they are held back. The last one differs: its name must reach the child, but with the new
    // launch's value in place of the inherited one.
    const std::pair<const char*, const char*> secrets[] = {
        {"R2_SECRET_ACCESS_KEY", "r2-secret-value"}, {"R2_ACCESS_KEY_ID", "r2-key-id"},
        {"MONGODB_URI", "mongodb://u:pw@h/db"},      {"CLOUDFLARE_API_TOKEN", "cf-token"},
        {"VELDANA_BRIDGE_TOKEN", "bridge-token"},    {"DEFAULT_USER_PASSWORD", "pw"},
        {"VELDANA_SIDECAR_SECRET", "inherited"},
    };
    for (auto [k, v] : secrets) ::setenv(k, v, 1);
    ::setenv("VELDANA_SIDECAR_FAULT_DELAY_MS", "7", 1);
    ::unsetenv("VELDANA_SIDECAR_ORIGINS");
    ::unsetenv("VELDANA_SIDECAR_DATA");

    sidecar::LaunchSettings settings;
    settings.page_origins = [] { return std::vector<std::string>{"http://127.0.0.1:4321"}; };
    settings.data_dir = "/data/face-data";
    // Two routes are covered: this variable comes from the settings, while the fault delay set
    // above is picked up from the parent's environment.
    settings.extra_env = {{"VELDANA_SIDECAR_FAULT_STATUS", "503"}};
    auto env = sidecar::child_environment(settings, 5042, "launch-secret", std::nullopt);
    // A map built from a range keeps the first entry of a repeated key, so a stale value placed
    // ahead of the right one would show up in the checks below.
    std::map<std::string, std::string> m(env.begin(), env.end());
    for (auto [k, v] : secrets) {
        if (std::string_view(k) == "VELDANA_SIDECAR_SECRET") continue;
        EXPECT_FALSE(m.count(k)) << k;
    }
    EXPECT_EQ(m["VELDANA_SIDECAR_SECRET"], "launch-secret");
    EXPECT_EQ(m["PORT"], "5042");
    EXPECT_EQ(m["PYTHONUNBUFFERED"], "1");
    EXPECT_EQ(m["PYTHONIOENCODING"], "utf-8");
    // Without a CUDA choice the PATH is handed on unchanged.
    EXPECT_EQ(m["PATH"], std::getenv("PATH"));
    EXPECT_EQ(m["VELDANA_SIDECAR_ORIGINS"], "http://127.0.0.1:4321");
    EXPECT_EQ(m["VELDANA_SIDECAR_DATA"], "/data/face-data");
    EXPECT_EQ(m["VELDANA_SIDECAR_FAULT_DELAY_MS"], "7");
    EXPECT_EQ(m["VELDANA_SIDECAR_FAULT_STATUS"], "503");
    EXPECT_EQ(m["VELDANA_SIDECAR_PARENT_PID"], std::to_string(::getpid()));
    // Changes to the environment last as long as the process, so they are undone for the tests
    // that follow.
    for (auto [k, v] : secrets) ::unsetenv(k);
    ::unsetenv("VELDANA_SIDECAR_FAULT_DELAY_MS");
}

TEST(LogPump, LinesAsWrittenWithBadBytesReplacedAndSecretsMasked) {
    logs().clear();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // One text covers the line rules: a CRLF ending, a blank line, bytes that are not UTF-8, a
    // secret, and a last line with no newline.
    const std::string out = "first\r\nsecond\n\n\xff\xfe bad \xc3\x28\nkey=hunter2-long-secret\nlast";
    // The text is small enough for the pipe to hold, so the write finishes though nobody reads
    // yet. Closing the write end afterwards is what lets pump_lines reach the end and return; left
    // open, it would wait forever.
    ASSERT_EQ(::write(fds[1], out.data(), out.size()), ssize_t(out.size()));
    ::close(fds[1]);
    auto redactor = std::make_shared<veldana::diagnose::Redactor>();
    redactor->add_secret("hunter2-long-secret");
    veldana::rt::LineReader reader(fds[0]);
    log_pump::pump_lines(reader, Level::Warn, redactor);
    std::vector<std::string> lines;
    for (const auto& l : logs().with_message("first")) lines.push_back(l.target);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "python_server");
    EXPECT_EQ(logs().with_message("second").size(), 1u);
    // A blank line is still logged, as an empty message.
    EXPECT_EQ(logs().with_message("").size(), 1u);
    // 0xff and 0xfe can never occur in UTF-8, so each becomes one replacement character. 0xc3
    // opens a two-byte sequence, but 0x28 cannot continue it: only 0xc3 is replaced and the
    // bracket is kept.
    EXPECT_EQ(logs().with_message("\xef\xbf\xbd\xef\xbf\xbd bad \xef\xbf\xbd(").size(), 1u);
    EXPECT_EQ(logs().with_message("key=***").size(), 1u);
    auto last = logs().with_message("last");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].level, Level::Warn);

    // The last line said is kept for an exit's reason, masked as logged; blank lines do not replace it.
    ASSERT_EQ(::pipe(fds), 0);
    // A line holding just a space counts as blank too, so "refused" remains the last line said.
    const std::string refusal = "loading\nrefused: key=hunter2-long-secret\n \n\n";
    ASSERT_EQ(::write(fds[1], refusal.data(), refusal.size()), ssize_t(refusal.size()));
    ::close(fds[1]);
    veldana::rt::LineReader refused(fds[0]);
    auto said = std::make_shared<log_pump::LastLine>();
    log_pump::pump_lines(refused, Level::Warn, redactor, said);
    // No wait is needed: pump_lines has already returned, so the line is final.
    EXPECT_EQ(said->after_end(std::chrono::milliseconds(0)), "refused: key=***");
}

TEST(StatusRecord, WritesFollowTheRecordRules) {
    StatusCell cell;
    EXPECT_EQ(cell.read().to_json().dump(),
              R"({"port":null,"pid":null,"state":"","last_error":null,"next_try_at":null})");
    // A start sets the port and the secret; the pid stays null until a process is running.
    cell.apply(PythonServerStatus::starting(5001, "sec"));
    EXPECT_EQ(cell.read().to_json().dump(),
              R"({"port":5001,"pid":null,"state":"starting","last_error":null,"next_try_at":null})");
    EXPECT_EQ(cell.secret(), "sec");
    cell.apply(PythonServerStatus::running(5001, 77));
    // The bracket and quote that end this reason would close a plain raw string early, so the
    // expected text below uses the delimiter x.
    cell.apply(PythonServerStatus::crashed("python exited: Some(-2)", 1700000000500));
    // A crash keeps the port and pid of the launch that crashed, and says when the next one starts.
    EXPECT_EQ(
        cell.read().to_json().dump(),
        R"x({"port":5001,"pid":77,"state":"crashed","last_error":"python exited: Some(-2)","next_try_at":1700000000500})x");
    // Giving up keeps the port but clears the planned time that the crash had set, since no
    // further try will come.
    cell.apply(PythonServerStatus::failed_permanent("5 consecutive health failures"));
    EXPECT_EQ(cell.read().port, 5001);
    EXPECT_EQ(cell.read().state, "failed_permanent");
    EXPECT_EQ(cell.read().next_try_at, std::nullopt);
    // A stop clears the port, the pid and the secret, so nothing of the finished launch can be
    // used by a later reader.
    cell.apply(PythonServerStatus::stopped());
    EXPECT_EQ(cell.read().to_json().dump(),
              R"({"port":null,"pid":null,"state":"stopped","last_error":null,"next_try_at":null})");
    EXPECT_EQ(cell.secret(), "");

    // Unlike the record's JSON, an event leaves out fields that have no value and calls the error
    // "reason". The secret given to starting() never appears in it.
    EXPECT_EQ(PythonServerStatus::stopped().event_payload().dump(), R"({"state":"stopped"})");
    EXPECT_EQ(PythonServerStatus::starting(5000, "s").event_payload().dump(), R"({"state":"starting","port":5000})");
    EXPECT_EQ(PythonServerStatus::running(5000, 9).event_payload().dump(),
              R"({"state":"running","port":5000,"pid":9})");
    EXPECT_EQ(PythonServerStatus::crashed("r").event_payload().dump(), R"({"state":"crashed","reason":"r"})");
    EXPECT_EQ(PythonServerStatus::crashed("r", 42).event_payload().dump(),
              R"({"state":"crashed","reason":"r","next_try_at":42})");
    EXPECT_EQ(PythonServerStatus::failed_permanent("r").event_payload().dump(),
              R"({"state":"failed_permanent","reason":"r"})");
}

// A supervisor that cannot find a sidecar: each launch fails at once.
supervisor::SupervisorContext failing_context(const Scratch& s, std::uint32_t max_failures) {
    supervisor::SupervisorContext c;
    // This folder is never created, so there is nothing to find in it.
    c.launch.resource_dir = s.dir / "empty";
    c.timings.backoff_start = std::chrono::milliseconds(1);
    c.timings.backoff_cap = std::chrono::milliseconds(4);
    c.timings.max_failures = max_failures;
    // Used only to learn a port number: the listener goes out of scope on return. The range is
    // that single port.
    Listener probe;
    c.ports = {probe.port, probe.port};
    return c;
}

TEST(StatusWatch, FollowsTheHandleThroughStopAndStart) {
    Scratch s;
    // Declared after the scratch folder, so the server is destroyed before the folder its context
    // points to.
    PythonServer server(failing_context(s, 0), std::nullopt);
    const StatusWatch watch = server.watch();
    EXPECT_EQ(watch.current().state, "");
    EXPECT_EQ(watch.endpoint(), std::nullopt);

    ASSERT_TRUE(server.start_supervisor());
    const auto first_cell = server.current_cell();
    auto failed = [](const PythonServerInfo& i) { return i.state == "crashed"; };
    auto info = watch.wait_until(failed, {}, std::chrono::seconds(10));
    ASSERT_TRUE(info.last_error);
    // Only part of the text is compared, because the count in front of it is not fixed: with
    // pauses of 1 to 4 ms the supervisor may have failed several times before the watch reads it.
    EXPECT_NE(info.last_error->find(" consecutive spawn failures: "), std::string::npos) << *info.last_error;
    EXPECT_TRUE(watch.reports_down());
    // The shutdown has to finish first, as a start is refused while a supervisor is still running.
    ASSERT_TRUE(server.shutdown(std::chrono::seconds(5)));
    ASSERT_TRUE(server.start_supervisor());
    EXPECT_NE(server.current_cell(), first_cell);
    // The watch reads the new cell, not the first one it saw.
    info = watch.wait_until(failed, {}, std::chrono::seconds(10));
    EXPECT_EQ(info.state, "crashed");
    // Shutting down did not rewrite the old cell, so it still says "crashed". The state alone
    // therefore cannot tell the two cells apart, which is why the cells themselves are compared
    // above.
    EXPECT_EQ(first_cell->read().state, "crashed");
}

TEST(StatusWatch, ExternalSidecarIsTheEndpointWhenNamed) {
    // No supervisor is started here: a named external sidecar gives an endpoint at once, with its
    // own address and secret.
    PythonServer server({}, ExternalSidecar{"http://127.0.0.1:6553", "ext-secret"});
    auto ep = server.watch().endpoint();
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->base_url, "http://127.0.0.1:6553");
    EXPECT_EQ(ep->secret, "ext-secret");
}

TEST(StartSupervisor, SecondStartWhileRunningOnlyLogs) {
    logs().clear();
    Scratch s;
    // A thousand failures at 50 ms apart take about 50 seconds, so the supervisor cannot give up
    // before the second start is made.
    auto context = failing_context(s, 1000);
    context.timings.backoff_start = std::chrono::milliseconds(50);
    context.timings.backoff_cap = std::chrono::milliseconds(50);
    PythonServer server(context, std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    const auto cell = server.current_cell();
    // The refused start must also leave the cell alone; a new one would cut readers off from the
    // record the running supervisor writes.
    EXPECT_FALSE(server.start_supervisor());
    EXPECT_EQ(server.current_cell(), cell);
    EXPECT_EQ(logs().with_message("python supervisor already running; ignoring start request").size(), 1u);
    server.stop();
    EXPECT_FALSE(server.supervisor_running());
    // Shutting down after a stop still reports success.
    ASSERT_TRUE(server.shutdown(std::chrono::seconds(5)));
}

// The image text sent to the sidecar, in pieces that OpenSSL's int lengths can
// take: the same text as one pass, whatever the size, padding only at the end.
TEST(SidecarClient, Base64OfAnySizeIsOneText) {
    const auto reference = [](const std::string& bytes) {
        // Four characters for every three bytes or part of three: 1 byte gives 4, 4 bytes give 8,
        // none gives 0. EVP_EncodeBlock also writes a closing zero byte, which falls on the
        // string's own terminator.
        std::string out(4 * ((bytes.size() + 2) / 3), '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
        out.resize(std::size_t(n));
        return out;
    };
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // The small sizes cover empty input and each kind of padding. The sizes around 3 MiB, a
    // multiple of three, end with one, no and two padding characters; a piece cut at a length not
    // divisible by three would put padding in the middle.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, (std::size_t{3} << 20) - 1,
                             std::size_t{3} << 20, (std::size_t{3} << 20) + 1, (std::size_t{7} << 20) + 2}) {
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        EXPECT_EQ(base64_encode(bytes), reference(bytes)) << size;
    }
}

} // namespace
