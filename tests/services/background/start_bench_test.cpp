// How soon the real program, started on a data folder whose queue holds many
// waiting upload jobs, answers `queue_status` with every one of them counted:
// from the process's start, through the bridge, the login and the command, as
// the page meets it. Beside it in the same run: the same start on an empty
// data folder (the floor of the program's own start) and the snapshot read
// and scanned alone (the floor of the queue's reading). 2,000 jobs here;
// VELDANA_START_BENCH_FULL=1 makes it 100,000 over 5 rounds (medians).
#include "services/background/bridge_program.hpp"
#include "services/background/parts.hpp"
#include "services/background/peer_fixture.hpp"

#include "background/manager.hpp"
#include "background/persistence.hpp"
#include "db/connection.hpp"
#include "support/json_scan.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace veldana::background {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kEvent = "0123456789abcdef01234567";
const std::string kOwner = "aaaaaaaaaaaaaaaaaaaaaaaa";

bool full() {
    const char* v = std::getenv("VELDANA_START_BENCH_FULL");
    return v && std::string(v) == "1";
}

// The program's application data folder inside a test folder (see `App`).
fs::path app_data(const fs::path& dir) { return dir / "home" / ".Veldana"; }

// A data folder as a run with `jobs` waiting uploads leaves it: the event in
// the store, the jobs folded into the snapshot by the manager itself.
void prepare(const fs::path& dir, int jobs) {
    fs::create_directories(app_data(dir));
    auto conn = db::DatabaseConnection::connect("embedded:" + (dir / "db").string(), "crash", dir);
    ASSERT_TRUE(conn.ok()) << conn.error().debug();
    ASSERT_TRUE(conn->database()
                    .collection("events")
                    .insert_one(bson::Document{{"_id", *bson::ObjectId::from_hex(kEvent)},
                                               {"user_id", *bson::ObjectId::from_hex(kOwner)},
                                               {"name", "Season"}})
                    .ok());
    ManagerDeps deps;
    deps.db = conn->database();
    ManagerOptions o;
    o.snapshot_path = app_data(dir) / "queues" / "queue.json";
    o.run_workers = false;
    auto m = BackgroundManager::start(std::move(deps), o);
    m->set_paused(JobKind::Upload, true);
    for (int i = 0; i < jobs; ++i) {
        UploadPayload p{kEvent,       kOwner,       "/shoot/day1/IMG_" + std::to_string(i) + ".JPG",
                        std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt};
        ASSERT_TRUE(m->enqueue_upload(std::move(p), "batch", Durability::Deferred).ok());
    }
    ASSERT_TRUE(test::eventually([&] { return !test_parts(*m).context.journal.fold_due(); }, 120s));
    ASSERT_TRUE(test_parts(*m).context.journal.fold(test_parts(*m).store).ok());
    m->stop();
}

// Every upload job the status counts, whatever its state.
std::int64_t counted(const Json& status) {
    std::int64_t n = 0;
    for (const auto& [k, v] : status["upload"].items()) n += v.get<std::int64_t>();
    return n;
}

struct Start {
    double bridge = 0, login = 0, whole = 0; // seconds from the process's start
};

// Starts the program on `dir` and waits until `queue_status` counts `jobs`.
Start start_program(const fs::path& dir, const peers::S3Peer& peer, int jobs, int run) {
    Start s;
    const auto t0 = Clock::now();
    auto secs = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    App app(dir, peer, run);
    s.bridge = secs();
    app.call("login", {{"username", kUser}, {"password", kPassword}});
    s.login = secs();
    for (;;) {
        const Json status = app.call("queue_status");
        if (counted(status) >= jobs) break;
        if (secs() > 60.0) {
            ADD_FAILURE() << "not all counted: " << status.dump() << "\n" << app.err().substr(0, 4000);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    s.whole = secs();
    EXPECT_EQ(app.stop(), 0);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class StartBenchmark : public test::WithSuitePeer<::testing::Test> {};

TEST_F(StartBenchmark, QueueStatusWholeAfterAStartWithManyWaitingJobs) {
    const int jobs = full() ? 100'000 : 2'000;
    const int rounds = full() ? 5 : 1;
    const fs::path root = test::test_scratch_dir("veldana-start-bench");
    const fs::path seed = root / "seed";
    prepare(seed, jobs);
    if (HasFatalFailure()) return;
    const fs::path snapshot = app_data(seed) / "queues" / "queue.json";
    ASSERT_TRUE(fs::exists(snapshot));

    std::vector<double> bridge, login, whole, empty_whole, scan;
    for (int r = 0; r < rounds; ++r) {
        // Each round starts on a copy of the same folder: a start changes what it finds.
        const fs::path busy = root / ("busy-" + std::to_string(r)), empty = root / ("empty-" + std::to_string(r));
        fs::copy(seed, busy, fs::copy_options::recursive);
        fs::create_directories(empty);
        const Start e = start_program(empty, *peer_, 0, 2 * r);
        const Start b = start_program(busy, *peer_, jobs, 2 * r + 1);
        empty_whole.push_back(e.whole);
        bridge.push_back(b.bridge);
        login.push_back(b.login);
        whole.push_back(b.whole);
        scan.push_back(test::read_and_scan(snapshot));
        EXPECT_GE(scan.back(), 0) << "the snapshot is not JSON";
        std::printf("round %d: %d jobs: bridge %.2f s, logged in %.2f s, queue_status whole %.2f s; empty folder "
                    "%.2f s; snapshot read and scanned %.2f s\n",
                    r, jobs, b.bridge, b.login, b.whole, e.whole, scan.back());
        fs::remove_all(busy);
        fs::remove_all(empty);
    }
    const double w = median(whole), e = median(empty_whole), s = median(scan);
    std::printf("queue_status whole after a start with %d waiting jobs: %.2f s (median of %d; goal 1 s at 100,000, "
                "ratio %.2f); bridge up at %.2f s, logged in at %.2f s; floors: the start on an empty folder %.2f s "
                "(%.2fx), that plus the snapshot read and scanned %.2f s (%.2fx)\n",
                jobs, w, rounds, w, median(bridge), median(login), e, w / e, e + s, w / (e + s));
    fs::remove_all(root);
}

} // namespace
} // namespace veldana::background
