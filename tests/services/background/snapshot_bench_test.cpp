// The cost of keeping 100,000 waiting upload jobs on the disk: the bytes the
// process writes per second, and the CPU it spends, over 30 s idle and over
// 30 s of enqueueing 500 jobs a second, with the snapshot loop at its real
// period (a whole snapshot can take longer than 10 s on a loaded machine); and
// the time and size of one whole snapshot of the 100,000 jobs.
#include "services/background/fixture.hpp"
#include "services/background/parts.hpp"
#include "support/json_scan.hpp"
#include "support/proc_status.hpp"

#include "background/persistence.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#if __has_include("background/journal.hpp")
#include "background/journal.hpp"
#define VELDANA_QUEUE_JOURNAL 1
#endif

namespace veldana::background {
namespace {

using namespace std::chrono_literals;

constexpr int kWaiting = 100'000;
const std::string kEvent = "0123456789abcdef01234567";
const std::string kUser = "aaaaaaaaaaaaaaaaaaaaaaaa";

// A field of /proc/self/io.
std::uint64_t io_field(const std::string& name) {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == name + ":") return value;
    return 0;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Window {
    double seconds = 0, cpu = 0;
    std::uint64_t written = 0, passed = 0; // to the disk; to write()
};

// Runs `step` until `length` has passed, measuring the process around it.
template <typename F>
Window measure(std::chrono::milliseconds length, F&& step) {
    const auto bytes = io_field("write_bytes"), chars = io_field("wchar");
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + length;
    while (std::chrono::steady_clock::now() < until) step(until);
    Window w;
    w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    w.cpu = cpu_seconds() - cpu;
    w.written = io_field("write_bytes") - bytes;
    w.passed = io_field("wchar") - chars;
    return w;
}

void print(const char* name, const Window& w) {
    std::printf("%-28s %8.2f MB/s to disk, %8.2f MB/s written, %5.2f CPU s/s over %.1f s\n", name,
                static_cast<double>(w.written) / 1e6 / w.seconds, static_cast<double>(w.passed) / 1e6 / w.seconds,
                w.cpu / w.seconds, w.seconds);
}

// Starts the peak resident size again from the current one; false where the
// kernel does not allow it.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

class SnapshotBenchmark : public test::ManagerFixture {};

TEST_F(SnapshotBenchmark, HundredThousandWaitingJobs) {
    ASSERT_TRUE(db_->collection("events")
                    .insert_one(bson::Document{{"_id", *bson::ObjectId::from_hex(kEvent)},
                                               {"user_id", *bson::ObjectId::from_hex(kUser)}})
                    .ok());
    auto o = options();
    o.snapshot_period = 2s;
    const std::int64_t rss_before = test::status_kib("VmRSS:");
    start({}, o);
    // Every job waits, parked by the worker, so the queue's channel never fills.
    m_->set_paused(JobKind::Upload, true);
    int next = 0;
    auto enqueue = [&] {
        UploadPayload p{kEvent,       kUser,        "/shoot/day1/IMG_" + std::to_string(next++) + ".JPG",
                        std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt};
#ifdef VELDANA_QUEUE_JOURNAL
        return m_->enqueue_upload(std::move(p), "batch", Durability::Deferred).ok();
#else
        return m_->enqueue_upload(std::move(p), "batch").ok();
#endif
    };
    const auto fill_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWaiting; ++i) ASSERT_TRUE(enqueue());
    const double fill = std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count();
#ifdef VELDANA_QUEUE_JOURNAL
    // The fold the fill made due, then the steady state.
    ASSERT_TRUE(test::eventually([&] { return !test_parts(*m_).context.journal.fold_due(); }, 60s));
    const bool peak_known = reset_peak();
    ASSERT_TRUE(test_parts(*m_).context.journal.fold(test_parts(*m_).store).ok());
#else
    const bool peak_known = false;
#endif
    // What the waiting jobs cost the process, as its resident memory, at rest and at the peak of a fold.
    const std::int64_t rss_waiting = test::status_kib("VmRSS:");
    const std::int64_t rss_peak = test::status_kib("VmHWM:");
    std::printf("resident memory per waiting job: %.0f B at rest", (rss_waiting - rss_before) * 1024.0 / kWaiting);
    if (peak_known)
        std::printf(", %.0f B at the peak of a fold (%.2fx)", (rss_peak - rss_before) * 1024.0 / kWaiting,
                    static_cast<double>(rss_peak - rss_before) / static_cast<double>(rss_waiting - rss_before));
    std::printf(" (goal 1024 B, ratio %.2f)\n", (rss_waiting - rss_before) * 1024.0 / kWaiting / 1024.0);

    const Window idle = measure(30s, [](auto until) { std::this_thread::sleep_until(until); });
    const Window busy = measure(30s, [&](auto until) {
        // 500 a second, in steps of 10 ms.
        const auto step_end = std::min(until, std::chrono::steady_clock::now() + 10ms);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(enqueue());
        std::this_thread::sleep_until(step_end);
    });

    // One whole snapshot: what every tick cost before the journal, and what a fold costs now.
    const auto snap_start = std::chrono::steady_clock::now();
    const auto snapshot = build_snapshot(test_parts(*m_).store);
    ASSERT_TRUE(save_snapshot(test_parts(*m_).context.journal.snapshot_store(), snapshot).ok());
    const double snap = std::chrono::duration<double>(std::chrono::steady_clock::now() - snap_start).count();
    const auto snap_bytes = std::filesystem::file_size(o.snapshot_path);

    std::printf("%d waiting jobs, queued in %.2f s; snapshot period %lld ms\n", kWaiting, fill,
                static_cast<long long>(o.snapshot_period.count()));
    print("idle:", idle);
    print("enqueueing 500 jobs/s:", busy);
    std::printf("%-28s %8.2f s, %.1f MB\n", "one whole snapshot:", snap, static_cast<double>(snap_bytes) / 1e6);
#ifdef VELDANA_QUEUE_JOURNAL
    // 1,000 jobs claimed since the last tick: one tick's cost.
    int changed = 0;
    test_parts(*m_).store.uploads.jobs().for_each_mut([&](const Text&, UploadJob& j) {
        if (changed < 1000 && j.status == JobStatus::Pending) {
            j.status = JobStatus::Running;
            ++j.attempts;
            ++changed;
        }
    });
    // The loop may have taken some of the changes first; whatever is left is one tick.
    const auto tick_start = std::chrono::steady_clock::now();
    auto recorded = test_parts(*m_).context.journal.record_changes(test_parts(*m_).store);
    const double tick = std::chrono::duration<double>(std::chrono::steady_clock::now() - tick_start).count();
    ASSERT_TRUE(recorded.ok());
    std::printf("%-28s %8.4f s, %.1f KB (for up to %d changed jobs)\n", "one tick after changes:", tick,
                static_cast<double>(*recorded) / 1e3, changed);
    // The next start: how long until the queue status counts every waiting job again.
    auto waiting = [&] {
        const auto stats = m_->compute_queue_stats();
        return stats.upload.pending + stats.upload.running + stats.upload.failed;
    };
    const std::size_t saved = waiting();
    m_->stop();
    m_.reset();
    auto again = o;
    again.run_workers = false;
    const auto restart = std::chrono::steady_clock::now();
    start({}, again);
    ASSERT_TRUE(test::eventually([&] { return waiting() >= saved; }, 120s));
    const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - restart).count();
    const double floor = test::read_and_scan(o.snapshot_path);
    EXPECT_GE(floor, 0) << "the snapshot is not JSON";
    std::printf("%-28s %8.2f s for %zu waiting jobs (goal 1 s, ratio %.2f); floor, the snapshot read and "
                "scanned: %.2f s (%.2fx)\n",
                "queue status whole after a start:", whole, saved, whole, floor, whole / floor);
#endif
#ifdef VELDANA_QUEUE_JOURNAL
    // Idle, nothing is written: the loop has nothing to record.
    EXPECT_LT(static_cast<double>(idle.passed) / idle.seconds, 4096.0);
    // Enqueueing writes each job's line once, not the whole queue again.
    EXPECT_LT(static_cast<double>(busy.passed) / busy.seconds, 20.0 * 500 * 1024);
#endif
}

} // namespace
} // namespace veldana::background
