/*
 * Drives a BackgroundManager through its public calls and checks the outcome in its store, its
 * queues and its progress records. Many tests start it without workers, so that queued jobs stay
 * put, and use fake_running to set up what a running attempt would leave; others let the workers
 * run to see pauses, retries and dead-lettering. Stats ticks and stuck scans are called directly,
 * with the time passed in where it matters, so they need no long waits. A receiver has to be
 * subscribed before the act whose records a test wants to read.
 */
#include "services/background/fixture.hpp"
#include "services/background/parts.hpp"

#include "background/folder_upload.hpp"
#include "background/stats.hpp"
#include "background/stuck_detector.hpp"
#include "background/upload_pipeline.hpp"
#include "platform/power.hpp"
#include "python_server/client.hpp"
#include "python_server/server.hpp"
#include "support/ports.hpp"
#include "support/proc_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace veldana::background {
namespace {

using test::eventually;
using test::is;
using test::wait_event;
using namespace std::chrono_literals;

// The ids have the 24 hex digits of a BSON ObjectId, since fake_running turns them into one. They
// are in lower case, the form in which the manager stores ids.
const std::string kEvent = "0123456789abcdef01234567";
const std::string kOther = "fedcba9876543210fedcba98";
const std::string kUser = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kUser2 = "bbbbbbbbbbbbbbbbbbbbbbbb";

// Without a hash the duplicate key is built from the path, so two calls make two different jobs as
// soon as their event or path differs.
UploadPayload upload(const std::string& event, const std::string& path, const std::string& user = kUser) {
    return UploadPayload{event, user, path, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// Keeps each call and not just the last value, so a test can tell a repeated request from a single
// one.
struct RecordingPower : platform::power::PowerRequest {
    std::vector<bool> calls;
    void set_system_required(bool r) override { calls.push_back(r); }
};

class Manager : public test::ManagerFixture {
protected:
    // Jobs stay where they are put: no worker takes them.
    void start_idle(ManagerDeps deps = {}) {
        auto o = options();
        o.run_workers = false;
        start(std::move(deps), o);
    }
    // A job marked running with its registry entry, as an attempt leaves it.
    std::shared_ptr<RunningJob> fake_running(JobKind kind, const std::string& id, const std::string& user = kUser) {
        // The job must already be in the table of the given kind, because the lambda writes
        // through the pointer it is handed.
        if (kind == JobKind::Upload)
            test_parts(*m_).store.uploads.jobs().with(id, [](UploadJob* j) { return j->status = JobStatus::Running; });
        else
            test_parts(*m_).store.faces.jobs().with(id, [](FaceJob* j) { return j->status = JobStatus::Running; });
        // The entry gets a token of its own. Tests look at its cancel member to see whether an act
        // reached the attempt, which no thread is really running.
        return m_->register_running_job(id, kind, *bson::ObjectId::from_hex(user), *bson::ObjectId::from_hex(kEvent),
                                        rt::CancellationToken());
    }
};

TEST(Retry, DelayTable) {
    struct Case {
        RetryPolicy policy;
        std::uint32_t attempts;
        std::uint64_t delay;
    };
    // The three numbers are the first delay, the longest delay and the number of attempts.
    const RetryPolicy up{500, 30'000, 3}, face{750, 30'000, 3};
    // The delay doubles with each attempt after the first: 500, then 1'000, and at the seventh 500
    // × 64 = 32'000, which is cut to 30'000. Zero attempts count as one. The doubling itself stops
    // after 15 steps, as the case with no real upper limit shows, and a product too large for 64
    // bits stays at the largest value instead of wrapping round.
    const Case cases[] = {{up, 0, 500},
                          {up, 1, 500},
                          {up, 2, 1'000},
                          {up, 7, 30'000},
                          {up, 40, 30'000},
                          {face, 1, 750},
                          {face, 2, 1'500},
                          {face, 7, 30'000},
                          {{500, UINT64_MAX, 3}, 40, 500ull << 15},
                          {{UINT64_MAX, UINT64_MAX, 3}, 3, UINT64_MAX}};
    for (const auto& c : cases) EXPECT_EQ(retry_delay_ms(c.policy, c.attempts), c.delay) << c.attempts;
    // Delay 40: every jitter from 0 to 10 comes up, nothing beyond.
    std::set<std::uint64_t> seen;
    // There are only eleven possible values, so 20,000 draws leave practically no chance that one
    // of them is missed when they are about equally likely.
    for (int i = 0; i < 20'000; ++i) seen.insert(retry_jitter_ms(40));
    EXPECT_EQ(seen.size(), 11u);
    EXPECT_EQ(*seen.rbegin(), 10u);
    for (int i = 0; i < 1'000; ++i) EXPECT_LE(retry_jitter_ms(30'000), 7'500u);
    // The jitter goes up to a quarter of the delay in whole numbers: 10 for 40, 7'500 for 30'000,
    // and nothing for 3.
    EXPECT_EQ(retry_jitter_ms(3), 0u);
}

TEST_F(Manager, UploadProgressIsReportedEvery256KiBAndAtBothEnds) {
    start_idle();
    auto running = fake_running(JobKind::Upload, *m_->enqueue_upload(upload(kEvent, "/big.jpg"), std::nullopt));
    auto rx = m_->subscribe();
    UploadProgressReporter report(test_parts(*m_).context, running->job_id, kEvent, *running);
    constexpr std::uint64_t kTotal = 1'000'000;
    struct Case {
        std::uint64_t done;
        bool reported;
    };
    // The distance counts from the last reported value, not from the last call. 262'144 is
    // reported although 100'000 came between, because the last report was at 0. The step back to
    // 500'000 does not move the mark either, so 862'143 is measured from 600'000 and comes to
    // 262'143.
    const Case cases[] = {
        {0, true},                         // the start, always
        {100'000, false},                  // less than 256 KiB since the last report
        {262'144, true},                   // exactly 256 KiB since 0
        {262'244, false}, {600'000, true}, // 337,856 since 262,144
        {500'000, false},                  // going back counts as nothing new
        {862'143, false},                  // one byte short of 256 KiB since 600,000
        {kTotal, true},                    // the end, always
    };
    std::vector<std::uint64_t> expected;
    for (const auto& c : cases) {
        // Two calls may fall on the same clock reading, so the check below allows an equal time
        // but not an earlier one.
        const auto before = running->last_progress();
        report(c.done, kTotal);
        EXPECT_GE(running->last_progress(), before) << "every call is progress for the stuck detector";
        if (c.reported) expected.push_back(c.done);
    }
    std::vector<std::uint64_t> reported;
    // Reading goes on until the last value arrives, so a report too many is collected as well and
    // makes the comparison fail.
    while (reported.empty() || reported.back() != kTotal) {
        auto e = wait_event(
            rx, [](const ProgressEvent& e) { return is<progress::UploadProgress>(e); }, 5s);
        ASSERT_TRUE(e) << reported.size();
        reported.push_back(std::get<progress::UploadProgress>(*e).bytes_done);
    }
    EXPECT_EQ(reported, expected);
}

TEST_F(Manager, DuplicateEnqueueIsRefusedUntilTheKeyIsReleased) {
    start_idle();
    auto rx = m_->subscribe();
    auto first = m_->enqueue_face({kEvent, kUser, "p1"}, "b");
    ASSERT_TRUE(first.ok());
    // The batch is not part of the key: the second call gives none, the first gave "b", and it is
    // refused all the same.
    auto again = m_->enqueue_face({kEvent, kUser, "p1"}, std::nullopt);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), "Validation error: duplicate face job (already queued)");
    EXPECT_EQ(test_parts(*m_).store.faces.jobs().size(), 1u);
    // The same photo id under another event is another key.
    ASSERT_TRUE(m_->enqueue_face({kOther, kUser, "p1"}, std::nullopt).ok());

    auto up = m_->enqueue_upload(upload(kEvent, "/a.jpg"), std::nullopt);
    ASSERT_TRUE(up.ok());
    // text gives the message alone, while display above puts the kind of error in front of it.
    EXPECT_EQ(m_->enqueue_upload(upload(kEvent, "/a.jpg"), std::nullopt).error().text(),
              "duplicate upload (already queued)");
    // A cancelled waiting job frees its key: the same file can be queued again.
    m_->cancel_job(*up);
    EXPECT_TRUE(m_->enqueue_upload(upload(kEvent, "/a.jpg"), std::nullopt).ok());
    // Cancelling a finished job leaves the key of the newer job alone.
    test_parts(*m_).store.uploads.jobs().with(*up, [](UploadJob* j) { return j->status = JobStatus::Completed; });
    m_->cancel_job(*up);
    // The key now belongs to the newer job. Had the cancel of the finished one released it, this
    // call would be accepted and the file would be queued twice.
    EXPECT_FALSE(m_->enqueue_upload(upload(kEvent, "/a.jpg"), std::nullopt).ok());

    auto ev = wait_event(rx, [](const ProgressEvent& e) { return is<progress::FaceEnqueued>(e); });
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::get<progress::FaceEnqueued>(*ev).batch_id, "b");
}

TEST_F(Manager, EnqueueOnAStoppedManagerKeepsNoKey) {
    start_idle();
    m_->stop();
    auto r = m_->enqueue_upload(upload(kEvent, "/a.jpg"), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Service unavailable: upload queue closed: channel closed");
    // Neither the key nor the table entry may outlive the refused call; a key left behind would
    // make a later enqueue of the same file look like a duplicate.
    EXPECT_EQ(test_parts(*m_).store.uploads.keys().size(), 0u);
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().size(), 0u);
}

TEST_F(Manager, CancelJobsOfEventNamesRunningJobsFirstAndFreesWaitingKeys) {
    start_idle();
    EXPECT_EQ(m_->cancel_jobs_of_event(kEvent), 0u);
    auto run = *m_->enqueue_upload(upload(kEvent, "/run.jpg"), std::nullopt);
    auto p1 = *m_->enqueue_upload(upload(kEvent, "/p1.jpg"), std::nullopt);
    auto p2 = *m_->enqueue_upload(upload(kEvent, "/p2.jpg"), std::nullopt);
    auto failed = *m_->enqueue_face({kEvent, kUser, "f"}, std::nullopt);
    auto done = *m_->enqueue_face({kEvent, kUser, "d"}, std::nullopt);
    auto elsewhere = *m_->enqueue_upload(upload(kOther, "/x.jpg"), std::nullopt);
    // The two face jobs get their end states by hand: a failed job may still be retried and so can
    // be cancelled, while a completed one has nothing left to stop.
    test_parts(*m_).store.faces.jobs().with(failed, [](FaceJob* j) { return j->status = JobStatus::Failed; });
    test_parts(*m_).store.faces.jobs().with(done, [](FaceJob* j) { return j->status = JobStatus::Completed; });
    auto running = fake_running(JobKind::Upload, run);
    auto rx = m_->subscribe();

    // Four are counted: the running upload, the two waiting ones and the failed face job. The
    // completed face job and the other event's upload are left alone.
    EXPECT_EQ(m_->cancel_jobs_of_event(kEvent), 4u);
    EXPECT_TRUE(running->cancel.is_cancelled());
    auto first = wait_event(rx, [](const ProgressEvent& e) { return is<progress::JobCancelled>(e); });
    ASSERT_TRUE(first);
    // The running job has to be announced before the waiting ones.
    EXPECT_EQ(std::get<progress::JobCancelled>(*first).job_id, run);
    for (const auto& id : {p1, p2})
        EXPECT_EQ(test_parts(*m_).store.uploads.jobs().get(id)->status, JobStatus::Cancelled);
    EXPECT_EQ(test_parts(*m_).store.faces.jobs().get(failed)->status, JobStatus::Cancelled);
    EXPECT_EQ(test_parts(*m_).store.faces.jobs().get(done)->status, JobStatus::Completed);
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().get(elsewhere)->status, JobStatus::Pending);
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().get(run)->status,
              JobStatus::Running); // its attempt records the cancel
    EXPECT_TRUE(m_->enqueue_upload(upload(kEvent, "/p1.jpg"), std::nullopt).ok());
}

TEST_F(Manager, IdsInUpperCaseAreKeptInLowerCaseAndFoundByTheEventsOwnCancel) {
    start_idle();
    const std::string upper = "0123456789ABCDEF01234567"; // kEvent as a caller may write it
    auto up = m_->enqueue_upload(upload(upper, "/a.jpg"), std::nullopt);
    ASSERT_TRUE(up.ok());
    // Ids are compared as text, so they are brought to one form when the job is taken in.
    // Otherwise the same event in two spellings would have two keys, and a cancel would miss half
    // of its jobs.
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().get(*up)->payload.event_id, kEvent);
    EXPECT_FALSE(m_->enqueue_upload(upload(kEvent, "/a.jpg"), std::nullopt).ok()) << "one event, one key";
    auto face = m_->enqueue_face({upper, "AAAAAAAAAAAAAAAAAAAAAAAA", "FEDCBA9876543210FEDCBA98"}, std::nullopt);
    ASSERT_TRUE(face.ok());
    const auto stored = test_parts(*m_).store.faces.jobs().get(*face)->payload;
    EXPECT_EQ(stored.user_id, kUser);
    // The photo id was given in upper case too and must come back in lower case like the other
    // ids.
    EXPECT_EQ(stored.photo_id, kOther);
    EXPECT_FALSE(m_->enqueue_face({kEvent, kUser, kOther}, std::nullopt).ok()) << "one photo, one key";
    // This third job stands for an attempt in progress. Together with the upload and the face job
    // above it makes the three that the cancel below has to find.
    auto running = fake_running(JobKind::Upload, *m_->enqueue_upload(upload(upper, "/b.jpg"), std::nullopt));

    // The event's deletion asks with its id in lower case, the queue command maybe not.
    EXPECT_EQ(m_->cancel_jobs_of_event(kEvent), 3u);
    EXPECT_TRUE(running->cancel.is_cancelled());
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().get(*up)->status, JobStatus::Cancelled);
    EXPECT_EQ(test_parts(*m_).store.faces.jobs().get(*face)->status, JobStatus::Cancelled);
    // The entry of the attempt is still registered after the cancel, so the wait runs out. It also
    // has to be found under the upper-case id; if it were not, the event would wrongly look idle.
    EXPECT_FALSE(m_->wait_until_idle(upper, 20ms)) << "the attempt still runs";
    auto again = m_->enqueue_upload(upload(kEvent, "/c.jpg"), std::nullopt);
    EXPECT_EQ(m_->force_abort_event(upper), 2u); // the running attempt and the new one
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().get(*again)->status, JobStatus::Cancelled);
}

// A folder walk held at its first file while an act ends its event's jobs:
// the act stops the walk and waits for it, so nothing is queued for the event
// after the act (the event may be gone by then).
TEST_F(Manager, ActsOnAnEventStopItsFolderWalksFirst) {
    // The first act gives the event in upper case, so the walk must be found whatever the
    // spelling. The last one is limited to the user who owns the walk.
    const std::pair<const char*, std::function<void(BackgroundManager&)>> acts[] = {
        {"cancel_jobs_of_event", [](BackgroundManager& m) { m.cancel_jobs_of_event("0123456789ABCDEF01234567"); }},
        {"force_abort_event", [](BackgroundManager& m) { m.force_abort_event(kEvent); }},
        {"cancel_all", [](BackgroundManager& m) { m.cancel_all(Scope::of_user(kUser)); }},
    };
    const auto folder = dir_ / "shoot";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 5; ++i) std::ofstream(folder / ("IMG_" + std::to_string(i) + ".jpg")) << "x";
    for (const auto& [name, act] : acts) {
        // A new counter for each act lets the check for exactly one held file stand on its own in
        // every round.
        std::atomic<int> held{0};
        auto o = options();
        o.run_workers = false;
        // Before the fix nothing cancels the walk: it would go on after 5 s.
        o.walk_file_hook = [&](const rt::CancellationToken& t) {
            ++held;
            // The wait ends as soon as the walk's token is cancelled. The five seconds only keep
            // the walk from hanging for good when no cancel reaches it.
            t.wait_for(5s);
        };
        start({}, o);
        FolderRun run;
        run.event_id = kEvent;
        run.user_id = kUser;
        run.folder_path = folder.string();
        run.batch_id = "batch";
        WalkCounts counts;
        // enqueue_folder_files returns when the walk is over, so it needs a thread of its own
        // while the act runs here. counts is written by that thread and read only after the join.
        std::thread walker([&] { counts = m_->enqueue_folder_files(run); });
        // The act must meet a walk that is already under way, so the test waits until the hook has
        // been entered.
        ASSERT_TRUE(eventually([&] { return held.load() > 0; }, 10s)) << name;
        act(*m_);
        walker.join();
        // One held file means that the walk ended at its first of five and never went on to the
        // second.
        EXPECT_EQ(held.load(), 1) << name;
        EXPECT_EQ(counts.enqueued, 0u) << name;
        EXPECT_EQ(m_->compute_queue_stats().upload.pending, 0u) << name;
        // The hook refers to variables of this round, so the manager has to be gone before they
        // are. The next round starts a new one.
        m_->stop();
        m_.reset();
    }
}

// Two walks hold both walk threads; a third, accepted for another event,
// waits behind them. Stopping its event's jobs (as the event's deletion does)
// must reach it there: once the threads are free it queues nothing.
TEST_F(Manager, AWalkQueuedBehindTwoOthersIsStoppedByItsEventsDeletion) {
    const auto folder = dir_ / "shoot";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 3; ++i) std::ofstream(folder / ("IMG_" + std::to_string(i) + ".jpg")) << "x";
    rt::CancellationToken gate; // cancelled: the held walks go on
    std::atomic<int> held{0};
    auto o = options();
    o.run_workers = false;
    o.walk_file_hook = [&](const rt::CancellationToken&) {
        // Once the gate is open the hook lets each further file through at once, so the walks are
        // held only at their first file.
        if (gate.is_cancelled()) return;
        ++held;
        gate.wait_for(30s);
    };
    start({}, o);
    // The receiver is taken before the first walk starts, because all three completion records are
    // counted later.
    auto rx = m_->subscribe();
    auto run_for = [&](const std::string& event, const std::string& batch) {
        FolderRun run;
        run.event_id = event;
        run.user_id = kUser;
        run.folder_path = folder.string();
        run.batch_id = batch;
        return run;
    };
    ASSERT_TRUE(m_->start_folder_walk(run_for(kOther, "first")).ok());
    // The first two walks belong to events of their own, so that the cancel of kEvent can touch
    // only the third.
    ASSERT_TRUE(m_->start_folder_walk(run_for("fedcba9876543210fedcba99", "second")).ok());
    // Both threads must be occupied before the third walk is handed in, or it could start instead
    // of waiting.
    ASSERT_TRUE(eventually([&] { return held.load() == 2; }, 10s));
    ASSERT_TRUE(m_->start_folder_walk(run_for(kEvent, "third")).ok());

    const auto asked = std::chrono::steady_clock::now();
    // The count covers jobs, not walks: the stopped walk has queued none yet, so it is zero.
    EXPECT_EQ(m_->cancel_jobs_of_event(kEvent), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "a walk not started is not waited for";
    gate.cancel();
    std::map<std::string, std::uint32_t> enqueued;
    // The stopped walk reports its end like the others, so three records are awaited. They are
    // sorted by batch because their order is not fixed.
    for (int i = 0; i < 3; ++i) {
        auto done = wait_event(rx, [](const ProgressEvent& e) { return is<progress::FolderWalkComplete>(e); });
        ASSERT_TRUE(done);
        const auto& c = std::get<progress::FolderWalkComplete>(*done);
        enqueued[c.batch_id] = c.enqueued;
    }
    EXPECT_EQ(enqueued, (std::map<std::string, std::uint32_t>{{"first", 3}, {"second", 3}, {"third", 0}}));
    std::size_t of_event = 0;
    // The table is looked at as well, because the walk's own count would not show a job that was
    // queued but not counted.
    test_parts(*m_).store.uploads.jobs().for_each([&](const Text&, const UploadJob& j) {
        if (j.payload.event_id == kEvent) ++of_event;
    });
    EXPECT_EQ(of_event, 0u);
}

TEST_F(Manager, ForceAbortFinishesRunningJobsOnTheSpot) {
    start_idle();
    auto run = *m_->enqueue_face({kEvent, kUser, "r"}, std::nullopt);
    auto pending = *m_->enqueue_upload(upload(kEvent, "/p.jpg"), std::nullopt);
    auto running = fake_running(JobKind::Face, run);
    EXPECT_EQ(m_->force_abort_event(kEvent), 2u);
    EXPECT_TRUE(running->cancel.is_cancelled());
    EXPECT_TRUE(running->settled.load()); // the attempt, when it returns, writes nothing
    // The entry goes at once instead of when the attempt returns. That is why the wait for idle
    // below succeeds although no attempt has ended.
    EXPECT_FALSE(test_parts(*m_).store.running_jobs.contains(run));
    EXPECT_EQ(test_parts(*m_).store.faces.jobs().get(run)->status, JobStatus::Cancelled);
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().get(pending)->status, JobStatus::Cancelled);
    EXPECT_TRUE(m_->wait_until_idle(kEvent, 1s));
    EXPECT_TRUE(m_->enqueue_face({kEvent, kUser, "r"}, std::nullopt).ok());
    // Cancelled jobs are cleared along with completed ones, so the two ended by the abort go. The
    // face job queued again just before is pending and stays.
    EXPECT_EQ(m_->clear_completed(), 2u);
    EXPECT_EQ(m_->compute_queue_stats().face.pending, 1u);
}

// A settle looks again when the running attempt ends: what was queued after
// its first cancel (a finishing upload's face job) is cancelled then, and the
// queues are left with nothing to run. Without an end it gives up at its limit.
TEST_F(Manager, SettleCancelsWhatIsQueuedUntilTheAttemptsEnd) {
    start_idle();
    const auto run = *m_->enqueue_upload(upload(kEvent, "/run.jpg"), std::nullopt);
    const auto waiting = *m_->enqueue_face({kEvent, kUser, "w"}, std::nullopt);
    auto running = fake_running(JobKind::Upload, run);
    // Subscribed before the thread starts, so that the cancel of the waiting job cannot be missed.
    auto rx = m_->subscribe();
    // Written by the settling thread and read after the join. Being optional, it also shows a call
    // that never gave an answer.
    std::optional<bool> settled;
    std::thread settle([&] { settled = m_->settle(60s); });
    // The first round has swept the tables once its cancels are announced.
    ASSERT_TRUE(wait_event(rx, [&](const ProgressEvent& e) {
        return is<progress::JobCancelled>(e) && std::get<progress::JobCancelled>(e).job_id == waiting;
    }));
    EXPECT_TRUE(running->cancel.is_cancelled());
    // Queued after the first sweep but before the attempt ends, so only a second look can find it.
    const auto late = *m_->enqueue_face({kEvent, kUser, "late"}, std::nullopt);
    // The attempt writes its outcome and leaves, as a cancelled one does.
    test_parts(*m_).store.uploads.jobs().with(run, [](UploadJob* j) { return j->status = JobStatus::Cancelled; });
    // The entry is removed after the status is written, so when settle looks again the job no
    // longer counts as running. Removing it is also what tells the waiting settle that the attempt
    // has ended.
    test_parts(*m_).store.unregister_running(run, running, 0);
    settle.join();
    EXPECT_EQ(settled, std::optional(true));
    EXPECT_EQ(test_parts(*m_).store.faces.jobs().get(late)->status, JobStatus::Cancelled);
    const auto s = m_->compute_queue_stats();
    EXPECT_EQ(s.upload.pending + s.upload.running + s.face.pending + s.face.running, 0u);

    // Nobody ends this attempt, so the next two calls can return only by their limit or by the
    // token.
    auto stuck = fake_running(JobKind::Upload, *m_->enqueue_upload(upload(kEvent, "/stuck.jpg"), std::nullopt));
    EXPECT_FALSE(m_->settle(20ms)) << "the attempt never ends";
    rt::CancellationToken stop;
    // The token is cancelled before the call, so the sixty seconds are not waited out.
    stop.cancel();
    EXPECT_FALSE(m_->settle(60s, stop)) << "the caller's token ends the wait";
}

TEST_F(Manager, ScopeLimitsActsToOneUsersJobs) {
    start_idle();
    auto mine = *m_->enqueue_upload(upload(kEvent, "/a.jpg", kUser), std::nullopt);
    auto theirs = *m_->enqueue_upload(upload(kEvent, "/b.jpg", kUser2), std::nullopt);
    // Both uploads are in the same event, so only the scope keeps the count at one.
    EXPECT_EQ(m_->cancel_jobs_of_event(kEvent, Scope::of_user(kUser)), 1u);
    // Cancelling a job outside the scope changes nothing; the check of its status below still
    // finds it pending.
    m_->cancel_job(theirs, Scope::of_user(kUser));
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().get(mine)->status, JobStatus::Cancelled);
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().get(theirs)->status, JobStatus::Pending);
    EXPECT_EQ(m_->compute_queue_stats(Scope::of_user(kUser2)).upload.pending, 1u);
    EXPECT_EQ(m_->compute_queue_stats(Scope::of_user(kUser2)).upload.cancelled, 0u);
    // The only job that could be cleared is the first user's cancelled one, which lies outside
    // this scope.
    EXPECT_EQ(m_->clear_completed(Scope::of_user(kUser2)), 0u);
    // With no scope the act reaches every user's jobs. Only one is left to cancel, since the first
    // user's job was already ended.
    EXPECT_EQ(m_->cancel_all(), 1u);
}

// The window shows a job's records only to its owner's session: every record
// of a job names the job's user, whoever acts on it.
TEST_F(Manager, EveryRecordOfAJobNamesItsOwner) {
    start_idle();
    auto rx = m_->subscribe();
    auto pending = *m_->enqueue_upload(upload(kEvent, "/a.jpg", kUser2), std::nullopt);
    ASSERT_TRUE(m_->enqueue_face({kEvent, kUser2, kOther}, std::nullopt).ok());
    // The entry is registered for the same user as the payload. With fake_running's default it
    // would name another owner than the job it stands for.
    auto running =
        fake_running(JobKind::Upload, *m_->enqueue_upload(upload(kEvent, "/b.jpg", kUser2), std::nullopt), kUser2);
    // Puts a record of the whole queue among those of the jobs, so that the loop below also meets
    // one without an owner.
    m_->set_paused(JobKind::Face, true);
    m_->cancel_job(pending);
    EXPECT_EQ(m_->cancel_jobs_of_event(kEvent), 2u); // the running upload and the face job
    // The cancelled upload is still registered, because no attempt is there to leave. The scan,
    // given a time 61 s after its last progress, therefore still finds it and adds a JobStuck
    // record.
    EXPECT_EQ(scan_stuck_jobs(test_parts(*m_).store, test_parts(*m_).queues, test_parts(*m_).context,
                              running->last_progress() + 61s),
              1u);
    std::map<std::size_t, std::size_t> seen; // variant index → records
    while (auto got = rx.try_recv()) {
        if (got->kind != rt::BroadcastRecv<ProgressEvent>::Kind::Value) break;
        const ProgressEvent& e = *got->value;
        ++seen[e.index()];
        if (is<progress::QueuePaused>(e) || is<progress::Heartbeat>(e) || is<progress::QueueDrained>(e)) {
            EXPECT_FALSE(owner_of(e)) << "a record of the whole queue";
            continue;
        }
        ASSERT_TRUE(owner_of(e)) << to_json(e).dump();
        EXPECT_EQ(*owner_of(e), kUser2) << to_json(e).dump();
        EXPECT_EQ(to_json(e).value("user_id", ""), kUser2);
    }
    // The event passed in is used only for its position in the variant; its fields do not matter.
    auto count = [&](const ProgressEvent& of) { return seen[of.index()]; };
    EXPECT_EQ(count(progress::UploadEnqueued{}), 2u);
    EXPECT_EQ(count(progress::FaceEnqueued{}), 1u);
    // The three cancels are the waiting upload, the running one and the face job. These counts
    // also guard the loop above, which would pass if it had read nothing.
    EXPECT_EQ(count(progress::JobCancelled{}), 3u);
    EXPECT_EQ(count(progress::JobStuck{}), 1u);
}

TEST_F(Manager, ConcurrencyIsClampedAndFollowedByThePermits) {
    start_idle();
    struct Case {
        std::size_t asked, stored;
    };
    // The limit is kept between 1 and 64. Going from 64 down to 20 and then 5 also checks that
    // permits are taken away, not only added.
    for (auto c : {Case{0, 1}, Case{100, 64}, Case{20, 20}, Case{5, 5}}) {
        m_->set_queue_concurrency(JobKind::Upload, c.asked);
        EXPECT_EQ(m_->compute_queue_stats().upload_concurrency, c.stored);
        // Nothing runs, so the new limit holds when the call returns: the next job already sees it.
        EXPECT_EQ(test_parts(*m_).queues.of(JobKind::Upload).permits().available_permits(), c.stored) << c.asked;
    }
    // A shrink below what is held waits for running attempts to give permits back.
    auto held = test_parts(*m_).queues.of(JobKind::Face).permits().acquire_many(4, {});
    ASSERT_TRUE(held.ok());
    m_->set_queue_concurrency(JobKind::Face, 2);
    // The stored number changes at once, although four permits are still held and the semaphore
    // can follow only later.
    EXPECT_EQ(m_->compute_queue_stats().face_concurrency, 2u);
    // The one waiter is the shrink itself, which asks for the permits it has to take out of use.
    EXPECT_TRUE(eventually([&] { return test_parts(*m_).queues.of(JobKind::Face).permits().waiter_count() == 1; }));
    // Assigning an empty permit gives the four back. The waiting shrink takes what it needs, and
    // two remain free.
    held = rt::SemaphorePermit();
    EXPECT_TRUE(
        eventually([&] { return test_parts(*m_).queues.of(JobKind::Face).permits().available_permits() == 2; }));
}

// A sidecar its supervisor fails to start again and again is down as much as
// one that crashed once: face jobs wait for it, spending no attempt, instead of
// failing in a millisecond each until every one is dead-lettered.
TEST_F(Manager, FaceJobsWaitForASidecarItsSupervisorKeepsFailingToStart) {
    python_server::supervisor::SupervisorContext c;
    // The folder does not exist, so each start of the sidecar fails without a process ever
    // running.
    c.launch.resource_dir = dir_ / "none";
    const auto port = test::free_port();
    c.ports = {port, port};
    // Waits of one millisecond let a run of failures build up quickly.
    c.timings.backoff_start = c.timings.backoff_cap = std::chrono::milliseconds(1);
    c.timings.max_failures = 0;
    auto server = std::make_shared<python_server::PythonServer>(c, std::nullopt);
    ASSERT_TRUE(server->start_supervisor());
    // The wait hands back the state it last saw, also when the time runs out, so the line below
    // has to check that the failure text is there.
    const auto streak = server->watch().wait_until(
        [](const auto& i) {
            return i.last_error && i.last_error->find(" consecutive spawn failures") != std::string::npos;
        },
        {}, std::chrono::seconds(10));
    ASSERT_TRUE(streak.last_error) << streak.to_json().dump();
    ManagerDeps deps;
    // The client is built on the server's watch, which is how the manager learns that the sidecar
    // is down.
    deps.sidecar = std::make_shared<const python_server::SidecarClient>(server->watch());
    start(std::move(deps));
    EXPECT_TRUE(m_->held(JobKind::Face));
    auto face = m_->enqueue_face({kEvent, kUser, "0123456789abcdef01234567"}, std::nullopt);
    ASSERT_TRUE(face.ok());
    // Parked and sent again every pause period, never attempted.
    ASSERT_TRUE(eventually([&] { return test_parts(*m_).queues.of(JobKind::Face).ids().size() == 0; }));
    auto job = test_parts(*m_).store.faces.jobs().get(*face);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, JobStatus::Pending);
    // The attempt count must stay at zero, because each attempt spent on a sidecar that is down
    // would bring the job nearer to being dead-lettered.
    EXPECT_EQ(job->attempts, 0u);
    // The manager stops first, so no worker is using the client when the server is shut down.
    m_->stop();
    server->shutdown(std::chrono::seconds(5));
}

TEST_F(Manager, StatsTickDrivesKeepAwakeAndDrainedReports) {
    auto power = std::make_shared<RecordingPower>();
    ManagerDeps deps;
    deps.keep_awake = power;
    auto o = options();
    o.run_workers = false;
    o.run_stats_loop = false; // only the ticks below
    start(std::move(deps), o);
    auto rx = m_->subscribe();
    // Carries what the last tick saw over to the next. The tick needs it to report a change once
    // and not on each call.
    StatsLoopState state;
    stats_tick(test_parts(*m_), state);
    EXPECT_TRUE(power->calls.empty());
    auto beat = wait_event(rx, [](const ProgressEvent& e) { return is<progress::Heartbeat>(e); });
    ASSERT_TRUE(beat);
    EXPECT_EQ(
        to_json(*beat).dump(),
        R"({"type":"heartbeat","upload_pending":0,"upload_running":0,"upload_failed":0,"face_pending":0,"face_running":0,"face_failed":0})");

    auto up = *m_->enqueue_upload(upload(kEvent, "/a.jpg"), std::nullopt);
    auto face = *m_->enqueue_face({kEvent, kUser, "p"}, std::nullopt);
    // Jobs held back by a pause still keep the machine awake, so pausing must not look like an
    // empty queue.
    m_->set_paused(JobKind::Upload, true); // paused jobs still count as pending
    stats_tick(test_parts(*m_), state);
    stats_tick(test_parts(*m_), state);
    // Two ticks with work waiting give a single call, because only the change from idle to busy is
    // passed on.
    EXPECT_EQ(power->calls, std::vector<bool>{true});
    // A failed job counts as no work: it is neither pending nor running, so the face queue drains
    // just as the upload queue does.
    test_parts(*m_).store.faces.jobs().with(face, [](FaceJob* j) { return j->status = JobStatus::Failed; });
    test_parts(*m_).store.uploads.jobs().with(up, [](UploadJob* j) { return j->status = JobStatus::Completed; });
    // A new receiver leaves the earlier records behind, so the list below holds only what the next
    // two ticks send.
    rx = m_->subscribe();
    stats_tick(test_parts(*m_), state);
    stats_tick(test_parts(*m_), state);
    EXPECT_EQ(power->calls, (std::vector<bool>{true, false}));
    std::vector<std::string> order;
    while (auto got = rx.try_recv())
        if (got->has_value()) order.push_back(to_json(*got->value).dump());
    // The first tick sends a heartbeat and one drained record for each queue; the second sends
    // only its heartbeat, which makes four.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_NE(order[0].find("\"face_failed\":1"), std::string::npos);
    EXPECT_EQ(order[1], R"({"type":"queue_drained","kind":"upload"})");
    EXPECT_EQ(order[2], R"({"type":"queue_drained","kind":"face"})");
    EXPECT_NE(order[3].find("heartbeat"), std::string::npos);
}

// Two users' jobs: the window hears the heartbeat of the jobs its session may
// see, the program's listeners (the tray) that of every job.
TEST_F(Manager, WindowHeartbeatCountsOnlyTheJobsOfWhoIsSignedIn) {
    struct Heard {
        Reach reach;
        std::string counts; // the six counts in payload order
    };
    // The emitter and the audience are called while the test goes on, so what they share with it
    // is kept under this lock.
    std::mutex mu;
    std::vector<Heard> heard;                  // guarded by mu
    std::optional<std::string> viewer = kUser; // guarded by mu; "*": an administrator
    ManagerDeps deps;
    deps.emit = [&](std::string_view name, const Json& payload, Reach reach) -> Status {
        // Enqueues are forwarded through the same emitter. Only heartbeats are of interest, and
        // anything else would upset the count of two below.
        if (name != "queue-heartbeat") return ok_status();
        // Seven keys are the type and the six counts; the numbers for each owner must not be
        // passed on to a listener.
        EXPECT_EQ(payload.size(), 7u) << payload.dump();
        std::string counts;
        for (const char* key :
             {"upload_pending", "upload_running", "upload_failed", "face_pending", "face_running", "face_failed"})
            counts += (counts.empty() ? "" : " ") + std::to_string(payload.at(key).get<std::uint64_t>());
        std::lock_guard lock(mu);
        heard.push_back({reach, counts});
        return ok_status();
    };
    deps.audience = [&](std::string_view owner) {
        std::lock_guard lock(mu);
        // With nobody signed in there is no viewer, so no owner is accepted and the window's
        // counts are all zero.
        return viewer && (*viewer == "*" || *viewer == owner);
    };
    auto o = options();
    o.run_workers = false;
    o.run_stats_loop = false;
    start(std::move(deps), o);
    // The first user: two uploads (one running) and a failed face job; the second: one face job.
    fake_running(JobKind::Upload, *m_->enqueue_upload(upload(kEvent, "/a.jpg"), std::nullopt));
    ASSERT_TRUE(m_->enqueue_upload(upload(kEvent, "/b.jpg"), std::nullopt).ok());
    auto failed = *m_->enqueue_face({kEvent, kUser, kOther}, std::nullopt);
    test_parts(*m_).store.faces.jobs().with(failed, [](FaceJob* j) { return j->status = JobStatus::Failed; });
    ASSERT_TRUE(m_->enqueue_face({kOther, kUser2, kOther}, std::nullopt).ok());

    struct Case {
        const char* who;
        std::optional<std::string> viewer;
        const char* window;
    };
    // The first user's and the second user's rows add up to the administrator's, which is also
    // what the tray is given in every case.
    const Case cases[] = {
        {"the first user", kUser, "1 1 0 0 0 1"},
        {"the second user", kUser2, "0 0 0 1 0 0"},
        {"an administrator", "*", "1 1 0 1 0 1"},
        {"nobody", std::nullopt, "0 0 0 0 0 0"},
    };
    StatsLoopState state;
    for (const auto& c : cases) {
        {
            // The viewer is changed and the list emptied under one lock, before the tick, so both
            // heartbeats that follow belong to this case.
            std::lock_guard lock(mu);
            viewer = c.viewer;
            heard.clear();
        }
        stats_tick(test_parts(*m_), state);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mu);
            return heard.size() == 2;
        })) << c.who;
        std::lock_guard lock(mu);
        EXPECT_EQ(heard[0].reach, Reach::Program) << c.who;
        EXPECT_EQ(heard[0].counts, "1 1 0 1 0 1") << c.who << ": the tray counts every job";
        EXPECT_EQ(heard[1].reach, Reach::Pages) << c.who;
        EXPECT_EQ(heard[1].counts, c.window) << c.who;
    }
}

TEST_F(Manager, StuckAttemptGoesBackToPendingAndKeepsItsRequeue) {
    start_idle();
    auto id = *m_->enqueue_upload(upload(kEvent, "/a.jpg"), std::nullopt);
    (void)test_parts(*m_).queues.of(JobKind::Upload).ids().try_recv(); // the worker's view: the id was taken
    auto running = fake_running(JobKind::Upload, id);
    const auto last = running->last_progress();
    auto rx = m_->subscribe();
    EXPECT_EQ(scan_stuck_jobs(test_parts(*m_).store, test_parts(*m_).queues, test_parts(*m_).context, last + 60s),
              0u); // exactly the threshold is not stuck
    {
        // While this object lives the attempt is never taken for stuck, not even after an hour,
        // because the call it waits for ends by its own limit.
        CallAlive alive(*running); // a peer call with its own time-out
        EXPECT_EQ(scan_stuck_jobs(test_parts(*m_).store, test_parts(*m_).queues, test_parts(*m_).context, last + 1h),
                  0u);
    }
    // The last progress is read again, since the end of the call may have moved it. One nanosecond
    // beyond sixty seconds is enough to count as stuck.
    EXPECT_EQ(scan_stuck_jobs(test_parts(*m_).store, test_parts(*m_).queues, test_parts(*m_).context,
                              running->last_progress() + 60s + 1ns),
              1u);
    EXPECT_TRUE(running->cancel.is_cancelled());
    auto job = *test_parts(*m_).store.uploads.jobs().get(id);
    EXPECT_EQ(job.status, JobStatus::Pending);
    EXPECT_EQ(job.last_error, "auto-requeued after 60s without progress");
    // The attempt, seeing its cancellation, loses the race and writes nothing.
    EXPECT_TRUE(running->settled.exchange(true));
    auto stuck = wait_event(rx, [](const ProgressEvent& e) { return is<progress::JobStuck>(e); });
    ASSERT_TRUE(stuck);
    // The id was taken off the channel at the start, so finding it here proves a requeue. It comes
    // after a delay, hence the polling.
    EXPECT_TRUE(eventually([&] { return test_parts(*m_).queues.of(JobKind::Upload).ids().try_recv() == id; }));
    EXPECT_EQ(scan_stuck_jobs(test_parts(*m_).store, test_parts(*m_).queues, test_parts(*m_).context, last + 1h),
              0u); // handled once
}

// Stuck at its last attempt: dead-lettered with the reason, its key free, no
// requeue; stuck attempts count as attempts.
TEST_F(Manager, JobStuckAtItsLastAttemptIsDeadLettered) {
    start_idle();
    auto rx = m_->subscribe();
    auto up = *m_->enqueue_upload(upload(kEvent, "/a.jpg"), std::nullopt);
    auto face = *m_->enqueue_face({kEvent, kUser, "0123456789abcdef01234567"}, std::nullopt);
    // Both channels are emptied of the ids the enqueues put there, so that anything found on them
    // at the end would be a requeue.
    while (test_parts(*m_).queues.of(JobKind::Upload).ids().try_recv()) {}
    while (test_parts(*m_).queues.of(JobKind::Face).ids().try_recv()) {}
    // Three attempts are already counted, which leaves none for another try. The scan must
    // therefore end the job instead of sending it back to pending.
    test_parts(*m_).store.uploads.jobs().with(up, [](UploadJob* j) { return j->attempts = 3; });
    test_parts(*m_).store.faces.jobs().with(face, [](FaceJob* j) { return j->attempts = 3; });
    auto a = fake_running(JobKind::Upload, up);
    auto b = fake_running(JobKind::Face, face);
    // The later of the two times plus 61 s lies beyond the sixty-second limit for both attempts,
    // so one scan handles them together.
    EXPECT_EQ(scan_stuck_jobs(test_parts(*m_).store, test_parts(*m_).queues, test_parts(*m_).context,
                              std::max(a->last_progress(), b->last_progress()) + 61s),
              2u);
    const std::string reason = "no progress for 60s; attempts spent";
    auto u = *test_parts(*m_).store.uploads.jobs().get(up);
    EXPECT_EQ(u.status, JobStatus::Deadlettered);
    EXPECT_EQ(u.last_error, reason);
    // The key is free again, so the same file can be queued anew although the old job stays in the
    // table as dead-lettered.
    EXPECT_FALSE(test_parts(*m_).store.uploads.keys().contains(dedup_key(u)));
    auto f = *test_parts(*m_).store.faces.jobs().get(face);
    EXPECT_EQ(f.status, JobStatus::Deadlettered);
    EXPECT_EQ(f.last_error, reason);
    EXPECT_FALSE(test_parts(*m_).store.faces.keys().contains(dedup_key(f)));
    std::optional<progress::UploadFailed> failed;
    std::optional<progress::FaceFailed> ff;
    // The two failures may come in either order, so each is put where it belongs until both are
    // there.
    while (!failed || !ff) {
        auto e = wait_event(
            rx, [](const ProgressEvent& e) { return is<progress::UploadFailed>(e) || is<progress::FaceFailed>(e); });
        ASSERT_TRUE(e);
        if (is<progress::UploadFailed>(*e))
            failed = std::get<progress::UploadFailed>(*e);
        else
            ff = std::get<progress::FaceFailed>(*e);
    }
    EXPECT_EQ(failed->error, reason);
    EXPECT_FALSE(failed->will_retry);
    EXPECT_EQ(failed->attempts, 3u);
    EXPECT_EQ(ff->error, reason);
    EXPECT_FALSE(ff->will_retry);
    // Nothing comes back on either queue: no requeue is on its way.
    EXPECT_EQ(test_parts(*m_).queues.of(JobKind::Upload).requeues_waiting(), 0u);
    EXPECT_EQ(test_parts(*m_).queues.of(JobKind::Face).requeues_waiting(), 0u);
    EXPECT_FALSE(test_parts(*m_).queues.of(JobKind::Upload).ids().try_recv());
    EXPECT_FALSE(test_parts(*m_).queues.of(JobKind::Face).ids().try_recv());
}

TEST_F(Manager, PausedQueueStartsNothingAndResumes) {
    start(); // workers on; no sidecar, so a face attempt fails and retries
    // The pause comes before the enqueue; the other way round a worker could begin the attempt
    // first.
    m_->set_paused(JobKind::Face, true);
    auto rx = m_->subscribe();
    auto id = *m_->enqueue_face({kEvent, kUser, "0123456789abcdef01234567"}, std::nullopt);
    // Several pause periods pass with the id parked.
    ASSERT_TRUE(eventually([&] { return test_parts(*m_).queues.of(JobKind::Face).held_rounds() >= 3; }));
    EXPECT_EQ(test_parts(*m_).store.faces.jobs().get(id)->attempts, 0u);
    m_->set_paused(JobKind::Face, false);
    auto failed = wait_event(rx, [](const ProgressEvent& e) { return is<progress::FaceFailed>(e); });
    ASSERT_TRUE(failed);
    const auto& f = std::get<progress::FaceFailed>(*failed);
    // start was given no sidecar, so the first real attempt after the pause fails at once with
    // this text. That it fails at all shows that the parked id came back.
    EXPECT_EQ(f.error, "python server not yet running");
    // One attempt, although several pause rounds went by: being parked costs the job nothing.
    EXPECT_EQ(f.attempts, 1u);
    EXPECT_TRUE(f.will_retry);
}

// A paused queue of 100,000 jobs: the worker takes every id off the channel and
// parks it, and neither they nor their waiting cost a thread; each costs little memory.
TEST_F(Manager, AHundredThousandQueuedJobsHoldNoThreadEach) {
    constexpr std::size_t kJobs = 100'000;
    start();
    m_->set_paused(JobKind::Upload, true);
    // Both readings are taken after start, so the manager's own threads and memory are not charged
    // to the jobs.
    const long threads_before = test::status_kib("Threads:");
    const long rss_before_kib = test::status_kib("VmRSS:");
    // Deferred, as the folder walk queues them: one flush to the disk per job would measure the disk.
    for (std::size_t i = 0; i < kJobs; ++i)
        ASSERT_TRUE(m_->enqueue_upload(upload(kEvent, "/shoot/day-2/IMG_" + std::to_string(i) + ".jpg"), "batch",
                                       Durability::Deferred)
                        .ok());
    ASSERT_TRUE(eventually([&] { return test_parts(*m_).queues.of(JobKind::Upload).ids().size() == 0; }, 60s))
        << "all parked";
    EXPECT_EQ(m_->compute_queue_stats().upload.pending, kJobs);
    EXPECT_EQ(test::status_kib("Threads:"), threads_before);
    // The readings are in KiB, so a growth of 100,000 KiB over 100,000 jobs would come to 1,024
    // bytes each, just the limit checked below.
    const double per_job = double(test::status_kib("VmRSS:") - rss_before_kib) * 1024 / kJobs;
    std::printf("100,000 paused upload jobs: %.0f bytes of resident memory each, %llu threads\n", per_job,
                static_cast<unsigned long long>(threads_before));
    // The address sanitizer adds memory of its own to each allocation, so the limit is applied
    // only in builds without it.
    if (!test::kAddressSanitizer) {
        EXPECT_LE(per_job, 1024) << "a queued job stays within a kilobyte";
    }
}

TEST_F(Manager, RetriesThenDeadLettersAndReleasesTheKey) {
    auto o = options();
    // A first delay of 10 ms makes the second 20 ms, which keeps the test short and gives the 30
    // ms checked below. The third failure is the last, so no wait follows it.
    o.settings.face_retry = {10, 1'000, 3};
    start({}, o);
    auto rx = m_->subscribe();
    // Read before the enqueue, so the measured span takes in both waits completely and cannot come
    // out too short.
    const auto enqueued = std::chrono::steady_clock::now();
    auto id = *m_->enqueue_face({kEvent, kUser, "0123456789abcdef01234567"}, std::nullopt);
    std::vector<std::pair<std::uint32_t, bool>> seen;
    while (seen.size() < 3) {
        auto ev = wait_event(rx, [](const ProgressEvent& e) { return is<progress::FaceFailed>(e); });
        ASSERT_TRUE(ev);
        const auto& f = std::get<progress::FaceFailed>(*ev);
        // Each event is kept with its attempt number, so a lost, repeated or reordered attempt
        // shows in the comparison.
        seen.emplace_back(f.attempts, f.will_retry);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {2, true}, {3, false}}));
    // Both back-offs lie between the enqueue and the third failure: base, then
    // base × 2 (a seen event is never earlier than it happened).
    EXPECT_GE(std::chrono::steady_clock::now() - enqueued, 30ms);
    auto job = *test_parts(*m_).store.faces.jobs().get(id);
    EXPECT_EQ(job.status, JobStatus::Deadlettered);
    EXPECT_EQ(job.last_error, "python server not yet running");
    // Accepted again because the dead-lettered job gave up its key; while it was still retrying
    // the same call would be a duplicate.
    EXPECT_TRUE(m_->enqueue_face({kEvent, kUser, "0123456789abcdef01234567"}, std::nullopt).ok());
}

TEST_F(Manager, UnreadableIdsDeadLetterAtTheFirstAttempt) {
    start();
    auto rx = m_->subscribe();
    // The enqueue takes the text as it is; whether it is a readable id is found out only by the
    // attempt.
    auto id = *m_->enqueue_upload(upload("not-an-id", "/a.jpg"), std::nullopt);
    // Waits for either kind of record, so that an upload reported as started before its ids were
    // checked would come first and fail the test.
    auto ev = wait_event(
        rx, [](const ProgressEvent& e) { return is<progress::UploadFailed>(e) || is<progress::UploadStarted>(e); });
    ASSERT_TRUE(ev);
    ASSERT_TRUE(is<progress::UploadFailed>(*ev));
    EXPECT_EQ(std::get<progress::UploadFailed>(*ev).error, "invalid event_id");
    // The id would be just as unreadable the next time, so the job ends after one attempt instead
    // of using up all its retries.
    EXPECT_FALSE(std::get<progress::UploadFailed>(*ev).will_retry);
    auto job = *test_parts(*m_).store.uploads.jobs().get(id);
    EXPECT_EQ(job.status, JobStatus::Deadlettered);
    EXPECT_EQ(job.attempts, 1u);
    EXPECT_FALSE(test_parts(*m_).store.uploads.keys().contains(dedup_key(job)));
}

} // namespace
} // namespace veldana::background
