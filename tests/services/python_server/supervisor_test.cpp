// The supervisor against the real sidecar executable and its fault switches:
// a healthy start, the secret on the processing endpoints, stop, start and
// restart, crash loops, health time-outs, a sidecar that refuses to start, a
// taken port, and a killed program.
#include "http/client.hpp"
#include "python_server/client.hpp"
#include "python_server/server.hpp"
#include "rt/child.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace veldana;
using namespace veldana::python_server;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each photo sent for processing carries these three ids. The later progress call and deletions
// use kEvent and kPhoto again, so they act on what was just stored.
constexpr const char* kStudio = "0123456789abcdef01234567";
constexpr const char* kEvent = "89abcdef0123456789abcdef";
constexpr const char* kPhoto = "fedcba9876543210fedcba98";

log_capture::Capture& logs() { return log_capture::capture("veldana_lib::python_server=debug,python_server=info"); }

std::string fixture_bytes(const std::string& name) { return test::read_file(test::face_fixture(name)); }

// Each test declares this before its server, and locals are destroyed in reverse order, so the
// data folder outlives the PythonServer whose sidecar writes there.
struct Scratch : test::ScratchDir {
    Scratch() : ScratchDir("veldana-ps-sup-") {}
};

using test::free_port;

// Whether the process is gone (or only a zombie waiting for its new parent).
bool process_gone(std::uint32_t pid) {
    // The kernel writes the stat line as "pid (name) state ...". A process that has been reaped
    // has no such file, so a failed open means it is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The name may itself hold spaces and brackets, so the last ')' is taken. In "42 (a) b) Z 1"
    // it sits at index 8, and the state letter two places on, at index 10, is 'Z'.
    const auto close = text.rfind(')');
    // A text without a ')' or cut off before the state counts as not gone, so the polling callers
    // simply look again.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The process is looked at before the clock, so even a zero limit gets one check. A true answer
// can come up to one 10 ms sleep after the limit.
bool gone_within(std::uint32_t pid, milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!process_gone(pid)) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// Lines reach the log from the pump threads; wait for one, bounded.
bool logged_within(const std::string& message, milliseconds limit) {
    // As in gone_within, the look comes before the deadline check, so a line that is already in
    // the log is found at once.
    const auto until = Clock::now() + limit;
    while (logs().with_message(message).empty()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// The "python-server-status" events in order, with the time each arrived.
class Events {
public:
    // The returned function holds a bare pointer to this object. Events must therefore be declared
    // before the PythonServer, so that it is still there for events sent while the server shuts
    // down.
    supervisor::EmitFn fn() {
        return [this](std::string_view name, const json& payload) -> Status {
            EXPECT_EQ(name, "python-server-status");
            {
                // The inner block ends the lock before the notify, so a woken waiter does not run
                // straight into a held mutex.
                std::lock_guard lock(mutex_);
                // The time is read with the lock held, so times never go backwards along the list
                // and differences between neighbours can be trusted as waits.
                list_.push_back({Clock::now(), payload});
            }
            cv_.notify_all();
            return ok_status();
        };
    }
    // Waits until `count` events of this state arrived; all events then.
    std::vector<std::pair<Clock::time_point, json>> wait(const std::string& state, std::size_t count,
                                                         seconds limit = seconds(90)) {
        // The list comes back on a time-out too, so callers must check the number of events
        // themselves before they index. A count of 0 is met at once, which makes the call a plain
        // snapshot.
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return count_locked(state) >= count; });
        return list_;
    }
    // Gives copies made under the lock, so the result stays valid while further events arrive.
    // Arrival times are dropped; tests that measure waits use the list from wait.
    std::vector<json> of(const std::string& state) {
        std::lock_guard lock(mutex_);
        std::vector<json> out;
        for (const auto& [t, e] : list_)
            if (e["state"] == state) out.push_back(e);
        return out;
    }

private:
    // The caller must already hold mutex_. Locking it here would deadlock, because wait_for runs
    // its predicate with the lock held and std::mutex is not recursive.
    std::size_t count_locked(const std::string& state) const {
        std::size_t n = 0;
        for (const auto& [t, e] : list_)
            if (e["state"] == state) ++n;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<Clock::time_point, json>> list_;
};

// Settings shared by the tests that run a supervisor in this process. Each test may change its
// copy before it builds the PythonServer. The context keeps a reference to `events` through emit.
supervisor::SupervisorContext sidecar_context(Events& events, const Scratch& s,
                                              std::vector<std::pair<std::string, std::string>> env = {}) {
    supervisor::SupervisorContext c;
    c.emit = events.fn();
    c.launch.resource_dir = veldana::test::binary_dir();
    c.launch.data_dir = s.dir / "face-data";
    c.launch.extra_env = std::move(env);
    // The health test sends this same origin and expects to be let in, so the two must be changed
    // together.
    c.launch.page_origins = [] { return std::vector<std::string>{"http://127.0.0.1:4321"}; };
    const auto first = free_port();
    // A range of up to 41 ports. The sum is an int and is capped before the cast: a first port of
    // 65530 ends the range at 65535, where a plain cast of 65570 would wrap to 34.
    c.ports = {first, static_cast<std::uint16_t>(std::min(65535, first + 40))};
    // The tests wait up to 90 seconds for "running", longer than this deadline, so a sidecar that
    // never gets healthy is given up by the supervisor before the test gives up.
    c.timings.health_deadline = seconds(60);
    c.timings.backoff_start = milliseconds(100);
    return c;
}

Result<http::Response> process(const SidecarClient& client, const std::string& image) {
    return client.process_image({image, kStudio, kEvent, kPhoto});
}

TEST(Supervisor, HealthyStartServesTheProgramAndRefusesOtherCallers) {
    // The capture outlives a single test, and a line left by an earlier one would satisfy the log
    // check near the end.
    logs().clear();
    Scratch s;
    Events events;
    PythonServer server(sidecar_context(events, s, {{"VELDANA_SIDECAR_FAULT_BAD_UTF8", "1"}}), std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    const auto info = server.watch().wait_running({}, seconds(90));
    ASSERT_TRUE(info.is_running()) << info.to_json().dump();
    // The record is written before its event is sent.
    events.wait("running", 1, seconds(10));
    // With the "running" event in hand the list is complete up to there, so exactly one event of
    // each state can be demanded.
    auto starting = events.of("starting");
    auto running = events.of("running");
    ASSERT_EQ(starting.size(), 1u);
    ASSERT_EQ(running.size(), 1u);
    // Comparing the dumps of ordered_json checks the order of the keys and the absence of further
    // ones, not just the values. A "starting" event has the port but no pid.
    EXPECT_EQ(starting[0].dump(), json({{"state", "starting"}, {"port", *info.port}}).dump());
    EXPECT_EQ(running[0].dump(), json({{"state", "running"}, {"port", *info.port}, {"pid", *info.pid}}).dump());

    // The client gets only the watch, neither port nor secret, so the 200 below shows that it
    // finds both by itself.
    SidecarClient client(server.watch());
    auto answer = process(client, fixture_bytes("grace_hopper_512x512.jpg"));
    ASSERT_TRUE(answer) << answer.error().debug();
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->json().value()["faces_detected"], 1);

    // Any other caller lacks the launch's secret.
    http::Client raw;
    const std::string base = "http://127.0.0.1:" + std::to_string(*info.port);
    // A deletion is tried without the header and then, below, with a well-formed header holding
    // the wrong secret. Both are valid requests otherwise, so the 401 can only be about the
    // secret.
    auto bare = raw.send(http::Request::del(base + "/api/qdrant/clear-all"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 401);
    auto wrong = raw.send(http::Request::del(base + "/api/qdrant/delete-event/" + std::string(kEvent))
                              .header("Authorization", "Bearer " + std::string(64, '0')));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    // One point is still stored after the two refused deletions, which shows that they were turned
    // away before they removed anything.
    auto stats = client.qdrant_status();
    ASSERT_TRUE(stats);
    EXPECT_EQ(SidecarClient::read_status(*stats).value().points_count, 1u);
    // What tells of the stored faces is the program's too: it sends the secret, others get 401.
    auto progress = client.event_progress(kEvent);
    ASSERT_TRUE(progress);
    ASSERT_EQ(progress->status, 200) << progress->body;
    EXPECT_EQ(progress->json().value()["processed"], 1);
    // Both paths are spelled as std::string because a braced list in a range-for needs one element
    // type.
    for (const std::string& path :
         {std::string("/api/qdrant/status"), "/events/" + std::string(kEvent) + "/progress"}) {
        auto open = raw.send(http::Request::get(base + path));
        ASSERT_TRUE(open);
        EXPECT_EQ(open->status, 401) << path;
    }

    // The page's read-only calls: the bridge's origin (told by the program) is let in.
    auto page = raw.send(http::Request::get(base + "/health").header("Origin", "http://127.0.0.1:4321"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("Access-Control-Allow-Origin").value_or(""), "http://127.0.0.1:4321");
    // Same path and again no secret; only the origin differs. A 403 here, and not a 401, shows
    // that the origin itself was refused.
    auto foreign = raw.send(http::Request::get(base + "/health").header("Origin", "http://evil.example"));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);

    // This must come before the two wider deletions: the count of 1 needs the photo's face to be
    // still there. Those two then find nothing of this test left and still answer 200.
    auto photos = client.delete_photos({kPhoto});
    ASSERT_TRUE(photos);
    EXPECT_EQ(photos->status, 200);
    EXPECT_EQ(photos->json().value()["deleted"], 1);
    auto event = client.delete_event(kEvent);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->status, 200);
    auto cleared = client.clear_all();
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->status, 200);
    // With 501 ids the call itself fails. A refusal by the sidecar would be a Response with a
    // status, like the 401s above, and would convert to true.
    EXPECT_FALSE(client.delete_photos(std::vector<std::string>(501, kPhoto)));

    // The bad line of the fault switch is logged with replacement characters,
    // and the sidecar went on answering.
    EXPECT_TRUE(logged_within("\xef\xbf\xbd\xef\xbf\xbd not UTF-8 \xef\xbf\xbd( (fault switch)", seconds(10)));

    const auto pid = *info.pid;
    ASSERT_TRUE(server.shutdown(seconds(10)));
    EXPECT_TRUE(gone_within(pid, seconds(2)));
    EXPECT_EQ(server.status().state, "stopped");
}

TEST(Supervisor, StopStartAndRestartAreFollowedByEveryHolder) {
    Scratch s;
    Events events;
    PythonServer server(sidecar_context(events, s), std::nullopt);
    // Taken before the first start, as the background jobs take it.
    const SidecarClient client(server.watch());
    const std::string face = fixture_bytes("messi5.jpg");
    // The terms stop at the first false one, so the body is parsed only for a 200. An error,
    // another status or a different number of faces all count as not answered.
    auto answered = [&] {
        auto a = client.detect(face);
        return a && a->status == 200 && a->json().value()["faces_detected"] == 1;
    };

    ASSERT_TRUE(server.start_supervisor());
    auto first = client.watch().wait_running({}, seconds(90));
    ASSERT_TRUE(first.is_running());
    EXPECT_TRUE(answered());

    server.stop();
    // The record is followed through the client's own watch and not the server's, because the test
    // is about holders that took it before any launch.
    auto stopped = client.watch().wait_until([](const auto& i) { return i.state == "stopped"; }, {}, seconds(30));
    // The whole record is pinned: port and pid are cleared, and neither an error nor a next try is
    // set, so a wanted stop does not look like a crash.
    EXPECT_EQ(stopped.to_json().dump(),
              R"({"port":null,"pid":null,"state":"stopped","last_error":null,"next_try_at":null})");
    EXPECT_TRUE(gone_within(*first.pid, seconds(2)));
    // The client was last used against a live port. After the stop it must report that nothing
    // runs, with the fixed text callers may compare.
    auto refused = process(client, face);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kNotRunning);

    ASSERT_TRUE(server.start_supervisor());
    auto second = client.watch().wait_running({}, seconds(90));
    ASSERT_TRUE(second.is_running());
    EXPECT_NE(second.pid, first.pid);
    EXPECT_TRUE(answered());

    ASSERT_TRUE(server.restart({}, milliseconds(500)));
    // "Running" alone would also fit the record of the second launch if it were read too early.
    // The changed pid is what marks the third one.
    auto third = client.watch().wait_until([&](const auto& i) { return i.is_running() && i.pid != second.pid; }, {},
                                           seconds(90));
    ASSERT_TRUE(third.is_running());
    EXPECT_TRUE(gone_within(*second.pid, seconds(2)));
    EXPECT_TRUE(answered());
    // One event comes from stop and one from restart. The count is taken before shutdown, which
    // leads to the stopped state as well.
    events.wait("stopped", 2, seconds(10));
    EXPECT_EQ(events.of("stopped").size(), 2u);
    ASSERT_TRUE(server.shutdown(seconds(10)));
}

TEST(Supervisor, SidecarThatExitsAfterBecomingHealthyIsRelaunchedWithoutCounting) {
    Scratch s;
    Events events;
    auto context = sidecar_context(events, s);
    // A single counted failure would end the supervision; exits are not counted.
    context.timings.max_failures = 0;
    PythonServer server(context, std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    // Ended twice from outside: a clean exit (code 0 after SIGTERM), then a kill.
    std::size_t launches = 1;
    // Before each signal the loop waits for as many "running" events as there were launches: one
    // before SIGTERM, two before SIGKILL, and three after the loop.
    for (int signal : {SIGTERM, SIGKILL}) {
        events.wait("running", launches);
        // wait returns after a time-out too, so the count is asserted before back() is used. It
        // also makes sure that the pid is the newest launch's and not that of a process already
        // ended.
        ASSERT_EQ(events.of("running").size(), launches);
        const auto pid = events.of("running").back()["pid"].get<pid_t>();
        ASSERT_EQ(::kill(pid, signal), 0);
        ++launches;
    }
    events.wait("running", launches);
    ASSERT_EQ(events.of("running").size(), launches);
    EXPECT_TRUE(events.of("failed_permanent").empty());
    auto crashes = events.of("crashed");
    ASSERT_EQ(crashes.size(), 2u);
    // "Some" holds the exit code of a process that ended by itself. One ended by SIGKILL has no
    // exit code, hence "None".
    EXPECT_EQ(crashes[0]["reason"], "python exited: Some(0)");
    EXPECT_EQ(crashes[1]["reason"], "python exited: None");
    // Each relaunch waits the first back-off after the crash.
    const auto all = events.wait("running", 0);
    // Written as i + 1 < size because size() - 1 would wrap to a huge number on an empty list.
    // Each pair of neighbours is looked at, and a "crashed" must be followed directly by a
    // "starting".
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        if (all[i].second["state"] == "crashed") {
            EXPECT_EQ(all[i + 1].second["state"], "starting");
            // Only a lower bound is checked, here 100 ms from sidecar_context; a busy machine may
            // take longer without failing the test.
            EXPECT_GE(all[i + 1].first - all[i].first, context.timings.backoff_start);
        }
    }
    ASSERT_TRUE(server.shutdown(seconds(10)));
}

TEST(Supervisor, FailedLaunchesBackOffAndGoOnPastTheStreakWaitingLonger) {
    Scratch s;
    Events events;
    auto context = sidecar_context(events, s);
    // This folder is never created, so each launch fails while the executable is being looked for
    // and no process is started. That keeps the crashes fast enough to time the waits.
    context.launch.resource_dir = s.dir / "nothing-here";
    context.timings.backoff_start = milliseconds(40);
    context.timings.backoff_cap = milliseconds(80);
    context.timings.retry_cap = milliseconds(320);
    context.timings.max_failures = 2;
    PythonServer server(context, std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    // Six crashes enclose the five waits listed below. The list with its times is needed, which is
    // why `of` is not used.
    auto all = events.wait("crashed", 6, seconds(30));
    std::vector<Clock::time_point> crash_times;
    std::vector<json> crashes;
    for (const auto& [t, e] : all) {
        if (e["state"] != "crashed") continue;
        crash_times.push_back(t);
        crashes.push_back(e);
    }
    // Asserted because the checks below index up to crashes[5].
    ASSERT_GE(crashes.size(), 6u);
    const std::string error(sidecar::kResolveError);
    EXPECT_EQ(crashes[0]["reason"], "spawn failed: " + error);
    EXPECT_EQ(crashes[1]["reason"], "spawn failed: " + error);
    // Past the streak's limit the reason counts it and the waits grow beyond the first cap.
    EXPECT_EQ(crashes[2]["reason"], "3 consecutive spawn failures: " + error);
    EXPECT_EQ(crashes[5]["reason"], "6 consecutive spawn failures: " + error);
    // Wait i lies between crash i and crash i + 1, counted from 0. It starts at 40, doubles to the
    // first cap of 80, and once the streak has passed 2 failures it goes 80, 160, 320 up to
    // retry_cap.
    const std::vector<milliseconds> waits{milliseconds(40), milliseconds(80), milliseconds(80), milliseconds(160),
                                          milliseconds(320)};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_GE(crash_times[i + 1] - crash_times[i], waits[i]) << "wait " << i;
        ASSERT_TRUE(crashes[i]["next_try_at"].is_number_integer()) << crashes[i].dump();
    }
    EXPECT_TRUE(events.of("failed_permanent").empty());
    // The supervision goes on although the watch reports the sidecar as down: past max_failures it
    // only waits longer and does not give up.
    EXPECT_TRUE(server.supervisor_running());
    EXPECT_TRUE(server.watch().reports_down());
    ASSERT_TRUE(server.shutdown(seconds(5)));
}

TEST(Supervisor, SidecarThatNeverTurnsHealthyIsKilledAndCounted) {
    Scratch s;
    Events events;
    // The fault is limited to "/health", so the process starts and listens but each health check
    // gets a 503.
    auto context = sidecar_context(
        events, s, {{"VELDANA_SIDECAR_FAULT_STATUS", "503"}, {"VELDANA_SIDECAR_FAULT_PATHS", "/health"}});
    // At one poll every 50 ms, 400 ms leave room for about eight tries before the launch is given
    // up and counted.
    context.timings.health_deadline = milliseconds(400);
    context.timings.health_poll = milliseconds(50);
    context.timings.backoff_start = milliseconds(10);
    context.timings.max_failures = 1;
    PythonServer server(context, std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    events.wait("crashed", 3, seconds(60));
    auto crashes = events.of("crashed");
    ASSERT_GE(crashes.size(), 3u);
    // With max_failures at 1 the first failure still has the plain reason. From the second on, the
    // streak is past the limit and the reason gives its length.
    EXPECT_EQ(crashes[0]["reason"], "health check timeout");
    EXPECT_EQ(crashes[1]["reason"], "2 consecutive health failures");
    EXPECT_EQ(crashes[2]["reason"], "3 consecutive health failures");
    EXPECT_TRUE(events.of("running").empty());
    ASSERT_TRUE(server.shutdown(seconds(5)));
}

TEST(Supervisor, SidecarThatRefusesToStartIsReportedInItsOwnWordsAndTriedAgain) {
    Scratch s;
    Events events;
    // No models: the sidecar listens, says why it cannot load them and exits 3, at every start.
    const auto models = s.dir / "no-models";
    fs::create_directories(models);
    auto context = sidecar_context(events, s, {{"VELDANA_FACE_MODELS", models.string()}});
    // Far beyond the wait below: each exit is seen when it happens, not at the deadline.
    context.timings.health_deadline = std::chrono::minutes(30);
    context.timings.backoff_start = milliseconds(10);
    context.timings.max_failures = 2;
    PythonServer server(context, std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    // Four crashes cover both wordings: the first two lie within max_failures, the next two beyond
    // it.
    events.wait("crashed", 4, seconds(120));
    const std::string said = "model file missing: " + (models / "fr_detect.onnx").string();
    const std::string exited = "python exited during start: ";
    auto crashes = events.of("crashed");
    ASSERT_GE(crashes.size(), 4u);
    // Only the start and the end of the reason are pinned, so the sidecar may put words of its own
    // between its name and the missing file.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string reason = crashes[i]["reason"];
        EXPECT_TRUE(reason.starts_with(exited + "Some(3): veldana-python-server: ")) << reason;
        EXPECT_TRUE(reason.ends_with(said)) << reason;
    }
    const std::string first = crashes[0]["reason"];
    // Cutting the 28 characters of `exited` leaves "Some(3): ..." with the sidecar's words. The
    // counted reason must repeat them unchanged after its own opening.
    EXPECT_EQ(crashes[2]["reason"], "3 consecutive exits during start: " + first.substr(exited.size()));
    EXPECT_EQ(crashes[3]["reason"], "4 consecutive exits during start: " + first.substr(exited.size()));
    EXPECT_TRUE(events.of("running").empty());
    EXPECT_TRUE(events.of("failed_permanent").empty());
    EXPECT_TRUE(server.supervisor_running());
    ASSERT_TRUE(server.shutdown(seconds(5)));
}

TEST(Supervisor, TakenPortIsSkipped) {
    Scratch s;
    Events events;
    auto context = sidecar_context(events, s);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(context.ports.first);
    // The port came from free_port and was not held since, so another process may have taken it.
    // The test is then skipped, because it could not set up its own case.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        GTEST_SKIP() << "the probe port was taken meanwhile";
    }
    PythonServer server(context, std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    auto info = server.watch().wait_running({}, seconds(90));
    ::close(fd);
    ASSERT_TRUE(info.is_running());
    // The lowest port of the range is held here, so another port from the range has to be greater.
    EXPECT_GT(*info.port, context.ports.first);
    ASSERT_TRUE(server.shutdown(seconds(10)));
}

// Another process that takes the chosen port between the choice and the launch,
// answering "/health" as a sidecar would: it must get no request (so no secret),
// and the program's own sidecar must run all the same.
TEST(Supervisor, SquatterOnTheChosenPortGetsNothingAndTheSidecarRunsElsewhere) {
    Scratch s;
    Events events;
    auto context = sidecar_context(events, s);
    // The count goes up on the squatter's threads and is read on the test's. These locals stand
    // before the PythonServer because its port_chosen hook refers to them.
    std::atomic<int> asked{0};
    std::unique_ptr<httplib::Server> squatter;
    std::thread squatting;
    std::atomic<std::uint16_t> squatted{0};
    context.port_chosen = [&](std::uint16_t port) {
        // Only the first chosen port is squatted. Later choices pass untouched, so the supervisor
        // can find a port that works.
        if (squatter) return;
        squatter = std::make_unique<httplib::Server>();
        // The pattern matches every path, so any GET is counted, and the answer looks healthy: a
        // check that trusted whoever answers would be fooled by it.
        squatter->Get(".*", [&](const httplib::Request&, httplib::Response& res) {
            ++asked;
            res.set_content(R"({"status":"ok"})", "application/json");
        });
        squatter->Post(".*", [&](const httplib::Request&, httplib::Response&) { ++asked; });
        ASSERT_TRUE(squatter->bind_to_port("127.0.0.1", port));
        squatted = port;
        // listen_after_bind blocks until stop, so it needs a thread. The loop below holds the hook
        // back until the squatter accepts connections, so the launch meets it ready.
        squatting = std::thread([&] { squatter->listen_after_bind(); });
        while (!squatter->is_running()) std::this_thread::yield();
    };
    PythonServer server(context, std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    auto info = server.watch().wait_running({}, seconds(90));
    ASSERT_TRUE(info.is_running());
    EXPECT_NE(*info.port, squatted.load());
    SidecarClient client(server.watch());
    auto answer = process(client, fixture_bytes("grace_hopper_512x512.jpg"));
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->status, 200);
    // Read after a full processing request, so it covers the health checks of the start as well as
    // the call that carries the secret.
    EXPECT_EQ(asked.load(), 0);
    ASSERT_TRUE(server.shutdown(seconds(10)));
    // stop must come first, as it ends listen_after_bind; the join would otherwise wait forever.
    squatter->stop();
    squatting.join();
}

// Every port of the range held by others: face work still starts, on a port the system picks.
TEST(Supervisor, EveryPortOfTheRangeTakenStillStartsTheSidecar) {
    Scratch s;
    Events events;
    auto context = sidecar_context(events, s);
    // A range of ports this test holds, each one the kernel gave.
    std::vector<int> held;
    // Zero asks the kernel for a free port, and bind_loopback writes the number it got back into
    // the variable.
    std::uint16_t port = 0;
    held.push_back(test::detail::bind_loopback(port));
    ASSERT_GE(held.back(), 0);
    ASSERT_EQ(::listen(held.back(), 1), 0);
    // A range of a single port, so the one held socket fills it completely.
    context.ports = {port, port};
    PythonServer server(context, std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    auto info = server.watch().wait_running({}, seconds(90));
    ASSERT_TRUE(info.is_running()) << info.last_error.value_or("");
    EXPECT_TRUE(*info.port < context.ports.first || *info.port > context.ports.last) << *info.port;
    // Finding the range full is not a failed launch: the system's port is used in the same
    // attempt, without a crash or a back-off.
    EXPECT_TRUE(events.of("crashed").empty());
    ASSERT_TRUE(server.shutdown(seconds(10)));
    for (int h : held) ::close(h);
}

TEST(Supervisor, KilledProgramLeavesNoSidecarBehind) {
    Scratch s;
    // The program has to be a process of its own, because this test kills it with SIGKILL. Its
    // arguments follow the probe's order: build folder, first port, data folder.
    rt::Command probe((veldana::test::binary_dir() / VELDANA_PROBE_EXE).string());
    probe.arg(veldana::test::binary_dir().string())
        .arg(std::to_string(free_port()))
        .arg((s.dir / "face-data").string());
    probe.own_process_group = false;
    probe.stderr_mode = rt::Stdio::Inherit;
    auto child = rt::Child::spawn(probe);
    ASSERT_TRUE(child) << child.error().debug();
    auto out = child->take_stdout();
    rt::CancellationToken limit;
    // Reading a line can block, so this thread bounds it. The copied token shares its state: after
    // 90 seconds it ends the read, and the cancel after the read wakes the thread early so that
    // join returns at once.
    std::thread timer([limit] {
        limit.wait_for(seconds(90));
        limit.cancel();
    });
    auto line = out->next_line(limit);
    limit.cancel();
    timer.join();
    // The outer value is empty when the read failed or was cancelled, the inner one when the
    // output ended without a line, as when the probe exits early.
    ASSERT_TRUE(line && *line) << "the probe printed no sidecar pid";
    ASSERT_TRUE((*line)->starts_with("sidecar pid ")) << **line;
    // "sidecar pid " is 12 characters long, so "sidecar pid 4711" gives 4711.
    const auto pid = static_cast<std::uint32_t>(std::stoul((*line)->substr(12)));
    // The sidecar must be seen alive before the kill, or its absence afterwards would prove
    // nothing.
    ASSERT_FALSE(process_gone(pid));
    ::kill(child->id(), SIGKILL);
    (void)child->wait({});
    // SIGKILL cannot be caught, so none of the probe's own shutdown code ran. The sidecar has to
    // end without any help from it.
    EXPECT_TRUE(gone_within(pid, seconds(2)));
    // Cleans up after a failed check, so that a surviving sidecar does not stay behind on the
    // machine.
    if (!process_gone(pid)) ::kill(pid, SIGKILL);
}

} // namespace
