#include "services/background/fixture.hpp"
#include "services/background/parts.hpp"

#include "background/deletion_queue.hpp"
#include "background/folder_upload.hpp"
#include "background/journal.hpp"
#include "background/persistence.hpp"
#include "background/quick_read.hpp"
#include "db/collections.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace veldana::background {
namespace {

using test::eventually;
using namespace std::chrono_literals;

const std::string kEvent = "0123456789abcdef01234567";
const std::string kUser = "aaaaaaaaaaaaaaaaaaaaaaaa";

UploadJob upload_job(std::string path, JobStatus status, std::uint32_t attempts = 0) {
    UploadJob j;
    j.id = new_job_id();
    j.payload = {kEvent, kUser, std::move(path), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    j.status = status;
    j.attempts = attempts;
    j.created_at = UtcTime{std::chrono::seconds(1'700'000'000)};
    return j;
}

FaceJob face_job(std::string photo_id, JobStatus status, std::uint32_t attempts) {
    return FaceJob{new_job_id(), {kEvent, kUser, std::move(photo_id)}, attempts,    status,
                   std::nullopt, UtcTime{std::chrono::seconds(5)},     std::nullopt};
}

using test::read_file;

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class Snapshot : public test::ManagerFixture {
protected:
    // The event the saved jobs belong to, owned by their user.
    void add_event() {
        ASSERT_TRUE(db_->collection("events")
                        .insert_one(bson::Document{{"_id", *bson::ObjectId::from_hex(kEvent)},
                                                   {"user_id", *bson::ObjectId::from_hex(kUser)}})
                        .ok());
    }
    std::filesystem::path path() const { return dir_ / "queues" / "queue.json"; }
    void start_idle() {
        auto o = options();
        o.run_workers = false;
        start({}, o);
    }
};

TEST(SnapshotFile, LayoutIsTwoSpacePrettyJsonWithoutFinalNewline) {
    QueueSnapshot s;
    s.snapshot_at = UtcTime{std::chrono::seconds(1'700'000'000)};
    EXPECT_EQ(serialize_snapshot(s), "{\n  \"version\": 1,\n  \"upload_queue\": [],\n  \"face_queue\": [],\n"
                                     "  \"snapshot_at\": \"2023-11-14T22:13:20Z\"\n}");
    UploadJob j = upload_job("C:\\shoot\\ñ.jpg", JobStatus::Pending);
    s.upload_queue.push_back(j);
    const std::string text = serialize_snapshot(s);
    EXPECT_NE(text.find("\"file_path\": \"C:\\\\shoot\\\\ñ.jpg\""), std::string::npos);
    EXPECT_NE(text.find("\n        \"event_id\": "), std::string::npos);
    auto back = parse_snapshot(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    ASSERT_EQ(back->upload_queue.size(), 1u);
    EXPECT_EQ(back->upload_queue[0], j);

    // Written a job at a time, it is still the whole document's pretty print,
    // in every section and at every depth.
    s.upload_queue.push_back(upload_job("/b.jpg", JobStatus::Failed));
    s.face_queue.push_back(face_job("p", JobStatus::Running, 1));
    s.journal = 7;
    s.held.uploads.push_back(upload_job("/held.jpg", JobStatus::Pending));
    UploadJob every = upload_job("/every.jpg", JobStatus::Failed, 4'000'000'000u);
    every.payload = {kEvent, kUser, "/every \"field\"\n\u00e9.jpg", "h", "Day 1", std::uint8_t{255}, "/root"};
    every.last_error = "timed out \x01";
    every.batch_id = "b";
    every.created_at = UtcTime{std::chrono::nanoseconds(1'700'000'000'123'456'789)};
    s.upload_queue.push_back(every);
    s.held.faces.push_back(face_job("held-photo", JobStatus::Pending, 0));
    auto whole = [](const QueueSnapshot& q) {
        Json doc = Json::object();
        doc["version"] = q.version;
        Json uploads = Json::array(), faces = Json::array(), held_uploads = Json::array(), held_faces = Json::array();
        for (const auto& u : q.upload_queue) uploads.push_back(to_json(u));
        for (const auto& f : q.face_queue) faces.push_back(to_json(f));
        for (const auto& u : q.held.uploads) held_uploads.push_back(to_json(u));
        for (const auto& f : q.held.faces) held_faces.push_back(to_json(f));
        doc["upload_queue"] = uploads;
        doc["face_queue"] = faces;
        doc["snapshot_at"] = format_rfc3339(q.snapshot_at);
        if (q.journal) doc["journal"] = *q.journal;
        if (!q.held.empty()) doc["held"] = Json{{"upload", held_uploads}, {"face", held_faces}};
        return doc.dump(2, ' ', false, Json::error_handler_t::replace);
    };
    EXPECT_EQ(serialize_snapshot(s), whole(s));
    // Read back the same, every job with every field, and with a key the
    // quick reading leaves to the checked one (which passes over it).
    std::string unknown = serialize_snapshot(s);
    unknown.insert(unknown.find("\"attempts\""), "\"later\": [1, {\"x\": null}], ");
    for (const std::string& text : {serialize_snapshot(s), unknown}) {
        auto again = parse_snapshot(text);
        ASSERT_TRUE(again.ok()) << again.error().text();
        EXPECT_EQ(again->upload_queue, s.upload_queue);
        EXPECT_EQ(again->face_queue, s.face_queue);
        EXPECT_EQ(again->held.uploads, s.held.uploads);
        EXPECT_EQ(again->held.faces, s.held.faces);
        EXPECT_EQ(again->journal, s.journal);
        EXPECT_EQ(again->snapshot_at, s.snapshot_at);
    }
    auto dir = test::test_scratch_dir("veldana-snap-layout");
    SnapshotStore store;
    store.path = dir / "queue.json";
    auto size = save_snapshot_sized(store, s);
    ASSERT_TRUE(size.ok()) << size.error().text();
    EXPECT_EQ(read_file(store.path), whole(s));
    EXPECT_EQ(*size, whole(s).size());
    std::filesystem::remove_all(dir);
}

TEST(SnapshotFile, UnreadableDocuments) {
    QueueSnapshot s;
    s.upload_queue.push_back(upload_job("/a.jpg", JobStatus::Pending));
    const std::string good = serialize_snapshot(s);
    Json no_date = Json::parse(good);
    no_date["upload_queue"][0].erase("created_at");
    Json no_version = Json::parse(good);
    no_version.erase("version");
    const std::string job = Json::parse(good)["upload_queue"][0].dump();
    // The same job with one of its keys written twice, deep in its payload.
    std::string repeated_in_job = job;
    repeated_in_job.insert(repeated_in_job.find("\"event_id\""), "\"user_id\":\"x\",\"user_id\":\"y\",");
    // The written file with one text of its job replaced.
    auto with_job = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    auto doc = [](const std::string& rest) {
        return R"({"version":1,"upload_queue":[],"face_queue":[],"snapshot_at":"2024-01-01T00:00:00Z")" + rest + "}";
    };
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {good + " x", "not valid JSON"},
        {"", "not valid JSON"},
        {"[]", "expected struct QueueSnapshot"},
        {no_date.dump(), "created_at"},
        {no_version.dump(), "missing field `version`"},
        {R"({"version":1,"version":1,"upload_queue":[],"face_queue":[],"snapshot_at":"2024-01-01T00:00:00Z"})",
         "duplicate key"},
        {R"({"version":"1","upload_queue":[],"face_queue":[],"snapshot_at":"2024-01-01T00:00:00Z"})",
         "invalid value for `version`"},
        {R"({"version":1,"upload_queue":{},"face_queue":[],"snapshot_at":"2024-01-01T00:00:00Z"})",
         "expected a sequence of jobs"},
        {R"({"version":1,"upload_queue":[],"snapshot_at":"2024-01-01T00:00:00Z"})", "missing field `face_queue`"},
        {R"({"version":1,"upload_queue":[7],"face_queue":[],"snapshot_at":"2024-01-01T00:00:00Z"})", ""},
        {R"({"version":1,"upload_queue":[)" + repeated_in_job + R"(],"face_queue":[],"snapshot_at":"x"})",
         "duplicate key"},
        {doc(R"(,"extra":{"a":{"b":1,"b":2}})"), "duplicate key"},
        {doc(R"(,"held":{"upload":[],"upload":[]})"), "duplicate key"},
        {doc(R"(,"held":[])"), "invalid type for `held`"},
        {doc(R"(,"held":{"upload":{}})"), "invalid type for `held`"},
        {doc(R"(,"held":{"face":[)" + job + "]}"), ""},
        {doc(R"(,"journal":"3")"), "invalid value for `journal`"},
        // Numbers simdjson would take for whole ones, or that do not fit.
        {doc(R"(,"journal":-0)"), "invalid value for `journal`"},
        {doc(R"(,"journal":3.0)"), "invalid value for `journal`"},
        {with_job("\"attempts\": 0", "\"attempts\": -0"), "invalid value for `attempts` in UploadJob: negative"},
        {with_job("\"attempts\": 0", "\"attempts\": 1e0"), "expected an unsigned integer"},
        {with_job("\"attempts\": 0", "\"attempts\": 4294967296"), "`attempts` in UploadJob: out of range"},
        {with_job("\"compression_quality\": null", "\"compression_quality\": 256"), "out of range"},
        {with_job("\"status\": \"pending\"", "\"status\": \"Pending\""), "unknown status `Pending`"},
        {with_job("\"created_at\": \"", "\"created_at\": \"x"), "invalid RFC 3339 date-time"},
        {with_job("\"last_error\": null", "\"last_error\": 1"), "`last_error` in UploadJob, expected a string or null"},
        {good + "}", "not valid JSON"},
        {good.substr(0, good.size() - 1), "not valid JSON"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_snapshot(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_NE(parsed.error().text().find(c.error), std::string::npos) << c.text << ": " << parsed.error().text();
    }
    EXPECT_TRUE(parse_snapshot(good + " \n").ok());
    // Keys the reader does not know are passed over, whatever they hold; held
    // lists of another kind too.
    auto read = parse_snapshot(
        doc(R"(,"extra":{"a":[1,{"b":[]}]},"journal":3,"held":{"upload":[)" + job + R"(],"other":[1,{}]})"));
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read->journal, 3u);
    ASSERT_EQ(read->held.uploads.size(), 1u);
    EXPECT_EQ(read->held.uploads[0], s.upload_queue[0]);
    EXPECT_TRUE(read->upload_queue.empty());
}

// A big queue is read in pieces side by side: the same jobs, in the same
// order, as the checked reading finds, whatever their texts hold (the marks
// that part the pieces, escaped). A file whose jobs do not keep the layout
// is still read whole, and one damaged far into a list is still refused with
// the checked reading's words.
TEST(SnapshotFile, ABigQueueIsReadInPiecesAsTheCheckedReadingReadsIt) {
    QueueSnapshot s;
    s.snapshot_at = UtcTime{std::chrono::seconds(1'700'000'000)};
    s.journal = 3;
    for (int i = 0; i < 4'000; ++i) {
        UploadJob j = upload_job("/shoot/day" + std::to_string(i % 4) + "/IMG_" + std::to_string(i) + ".JPG",
                                 i % 3 == 0 ? JobStatus::Failed : JobStatus::Pending, i % 5);
        if (i % 7 == 0) {
            j.payload.file_hash = "h" + std::to_string(i);
            j.payload.folder_name = "Day \"2\"";
            j.payload.compression_quality = static_cast<std::uint8_t>(i % 256);
            j.payload.resize_root = "/shoot";
            j.last_error = "cut \n    },\n    {\n  ]";
            j.batch_id = "b" + std::to_string(i % 3);
        }
        if (i % 11 == 0) j.payload.file_path = "/odd\n    },\n    {\u00e9/" + std::to_string(i) + ".jpg";
        s.upload_queue.push_back(std::move(j));
    }
    for (int i = 0; i < 1'000; ++i)
        s.face_queue.push_back(face_job("photo-" + std::to_string(i), JobStatus::Pending, i % 2));
    s.held.uploads.push_back(upload_job("/held.jpg", JobStatus::Pending));
    const std::string text = serialize_snapshot(s);
    ASSERT_GT(text.size(), 2u << 20); // several pieces, and a search for a list's end cut in parts
    auto same = [&](const QueueSnapshot& q) {
        EXPECT_EQ(q.upload_queue, s.upload_queue);
        EXPECT_EQ(q.face_queue, s.face_queue);
        EXPECT_EQ(q.held.uploads, s.held.uploads);
        EXPECT_EQ(q.held.faces, s.held.faces);
        EXPECT_EQ(q.journal, s.journal);
        EXPECT_EQ(q.snapshot_at, s.snapshot_at);
    };
    auto quick = quick::snapshot(text);
    ASSERT_TRUE(quick.has_value());
    same(*quick);
    auto checked = parse_snapshot(text);
    ASSERT_TRUE(checked.ok()) << checked.error().text();
    same(*checked);

    // One job far into the list, its text replaced.
    const UploadJob& far = s.upload_queue[3'000];
    const auto id_at = text.find("\"id\": \"" + far.id.str() + "\"");
    ASSERT_NE(id_at, std::string::npos);
    const auto begin = text.rfind("\n    {", id_at) + 1, end = text.find("\n    }", id_at) + 6;
    auto with_far = [&](const std::string& job) { return std::string(text).replace(begin, end - begin, job); };
    const std::string one_line = with_far("    " + to_json(far).dump());
    auto whole = quick::snapshot(one_line);
    ASSERT_TRUE(whole.has_value());
    same(*whole);
    std::string damaged = text.substr(begin, end - begin);
    damaged.replace(damaged.find("\"attempts\": "), 13, "\"attempts\": -0");
    const struct {
        std::string text;
        const char* error;
    } refused[] = {
        {with_far(damaged), "invalid value for `attempts` in UploadJob: negative"},
        {text.substr(0, text.size() - 1) + ",\n  \"upload_queue\": []\n}", "duplicate key"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(quick::snapshot(c.text).has_value()) << c.error;
        auto parsed = parse_snapshot(c.text);
        ASSERT_FALSE(parsed.ok()) << c.error;
        EXPECT_NE(parsed.error().text().find(c.error), std::string::npos) << parsed.error().text();
    }
}

TEST(SnapshotFile, SaveCreatesTheFolderAndLeavesNoTemporaryFile) {
    auto dir = test::test_scratch_dir("veldana-snap");
    SnapshotStore store;
    store.path = dir / "queues" / "queue.json";
    QueueSnapshot s;
    s.face_queue.push_back(face_job("p", JobStatus::Running, 1));
    ASSERT_TRUE(save_snapshot(store, s).ok());
    EXPECT_EQ(read_file(store.path), serialize_snapshot(s));
    // A rename onto a folder fails: the old state stays and the temporary goes.
    SnapshotStore blocked;
    blocked.path = dir / "blocked.json";
    std::filesystem::create_directories(blocked.path / "inside");
    auto st = save_snapshot(blocked, s);
    EXPECT_FALSE(st.ok());
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    std::filesystem::remove_all(dir);
}

TEST(SnapshotFile, LoadFallsBackToEmptyAndKeepsACorruptFileAside) {
    auto dir = test::test_scratch_dir("veldana-snap");
    const auto p = dir / "queue.json";
    EXPECT_TRUE(load_snapshot(p).upload_queue.empty()); // missing
    write_file(p, "{\"version\": 1, \"upload_queue\": [");
    EXPECT_TRUE(load_snapshot(p).upload_queue.empty());
    EXPECT_FALSE(std::filesystem::exists(p));
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("queue.json.corrupt-", 0) == 0) ++aside;
    EXPECT_EQ(aside, 1);
    QueueSnapshot v2;
    v2.version = 2;
    v2.upload_queue.push_back(upload_job("/a.jpg", JobStatus::Pending));
    write_file(p, serialize_snapshot(v2));
    EXPECT_TRUE(load_snapshot(p).upload_queue.empty());
    std::filesystem::remove_all(dir);
}

TEST_F(Snapshot, ReplayRestoresWaitingJobsOnlyAndTakesTheirKeysBack) {
    struct Case {
        JobStatus status;
        std::uint32_t attempts;
        bool back;
    };
    const Case cases[] = {{JobStatus::Pending, 0, true},    {JobStatus::Running, 1, true},
                          {JobStatus::Paused, 0, true},     {JobStatus::Failed, 2, true},
                          {JobStatus::Failed, 3, false},    {JobStatus::Completed, 1, false},
                          {JobStatus::Cancelled, 1, false}, {JobStatus::Deadlettered, 3, false}};
    QueueSnapshot s;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        s.upload_queue.push_back(
            upload_job("/photos/" + std::to_string(i) + ".jpg", cases[i].status, cases[i].attempts));
    s.upload_queue.push_back(upload_job("relative.jpg", JobStatus::Pending)); // not a path a user could give
    s.face_queue.push_back(FaceJob{
        new_job_id(), {kEvent, kUser, "not-a-photo-id"}, 0, JobStatus::Pending, std::nullopt, UtcTime{}, std::nullopt});
    write_file(path(), serialize_snapshot(s));
    add_event();
    start_idle();
    ASSERT_TRUE(eventually([&] { return test_parts(*m_).queues.of(JobKind::Upload).ids().size() == 4; }));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto job = test_parts(*m_).store.uploads.jobs().get(s.upload_queue[i].id);
        EXPECT_EQ(job.has_value(), cases[i].back) << i;
        if (!job) continue;
        EXPECT_EQ(job->status, JobStatus::Pending);
        EXPECT_EQ(job->attempts, cases[i].attempts);
        EXPECT_EQ(job->created_at, s.upload_queue[i].created_at);
    }
    EXPECT_EQ(test_parts(*m_).store.faces.jobs().size(), 0u);
    auto again = m_->enqueue_upload(s.upload_queue[1].payload, std::nullopt);
    EXPECT_FALSE(again.ok());
    // File order is kept.
    EXPECT_EQ(test_parts(*m_).queues.of(JobKind::Upload).ids().try_recv(), s.upload_queue[0].id);
}

// A job the program was running at its last attempt when it ended (perhaps
// killed by that very file) is not run again at every start: it is
// dead-lettered with the reason, for the user to see. One with attempts left
// runs again.
TEST_F(Snapshot, AJobRunningAtItsLastAttemptWhenTheProgramEndedIsDeadLettered) {
    QueueSnapshot s;
    s.upload_queue.push_back(upload_job("/photos/kills-the-program.jpg", JobStatus::Running, 3));
    s.upload_queue.push_back(upload_job("/photos/second-try.jpg", JobStatus::Running, 2));
    write_file(path(), serialize_snapshot(s));
    add_event();
    start_idle();
    ASSERT_TRUE(eventually([&] { return test_parts(*m_).queues.of(JobKind::Upload).ids().size() == 1; }));
    auto last = test_parts(*m_).store.uploads.jobs().get(s.upload_queue[0].id);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, JobStatus::Deadlettered);
    EXPECT_EQ(last->last_error, "the program ended during attempt 3 of 3");
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().get(s.upload_queue[1].id)->status, JobStatus::Pending);
    EXPECT_EQ(test_parts(*m_).queues.of(JobKind::Upload).ids().try_recv(), s.upload_queue[1].id);
    // The file can be queued again by hand: its key is free.
    EXPECT_TRUE(m_->enqueue_upload(s.upload_queue[0].payload, std::nullopt).ok());
}

TEST_F(Snapshot, ReplayDropsJobsForAnEventTheUserDoesNotOwn) {
    add_event();
    QueueSnapshot s;
    s.upload_queue.push_back(upload_job("/mine.jpg", JobStatus::Pending));
    auto foreign = upload_job("/theirs.jpg", JobStatus::Pending);
    foreign.payload.user_id = "bbbbbbbbbbbbbbbbbbbbbbbb";
    s.upload_queue.push_back(foreign);
    write_file(path(), serialize_snapshot(s));
    start_idle();
    ASSERT_TRUE(eventually([&] { return test_parts(*m_).queues.of(JobKind::Upload).ids().size() == 1; }));
    EXPECT_TRUE(test_parts(*m_).store.uploads.jobs().contains(s.upload_queue[0].id));
    EXPECT_FALSE(test_parts(*m_).store.uploads.jobs().contains(foreign.id));
}

TEST_F(Snapshot, FirstSaveKeepsReplayedJobsAndExitFlushIsFinal) {
    QueueSnapshot s;
    for (int i = 0; i < 50; ++i) s.upload_queue.push_back(upload_job("/p/" + std::to_string(i), JobStatus::Running, 1));
    write_file(path(), serialize_snapshot(s));
    add_event();
    auto o = options();
    o.run_workers = false;
    o.snapshot_period = 10ms;
    auto snapshot_ticks = std::make_shared<std::atomic<std::uint64_t>>(0);
    o.snapshot_tick_hook = [snapshot_ticks] { ++*snapshot_ticks; };
    start({}, o);
    ASSERT_TRUE(eventually([&] { return test_parts(*m_).queues.of(JobKind::Upload).ids().size() == 50; }));
    // The first save that replaces the file (its jobs now pending) holds every replayed job.
    std::optional<QueueSnapshot> saved;
    ASSERT_TRUE(eventually([&] {
        auto now = parse_snapshot(read_file(path()));
        if (!now.ok() || (!now->upload_queue.empty() && now->upload_queue[0].status == JobStatus::Running))
            return false;
        saved = std::move(*now);
        return true;
    }));
    EXPECT_EQ(saved->upload_queue.size(), 50u);
    for (const auto& j : saved->upload_queue) EXPECT_EQ(j.status, JobStatus::Pending);

    auto running = m_->register_running_job(s.upload_queue[0].id, JobKind::Upload, *bson::ObjectId::from_hex(kUser),
                                            *bson::ObjectId::from_hex(kEvent), {});
    test_parts(*m_).store.uploads.jobs().with(s.upload_queue[0].id,
                                              [](UploadJob* j) { return j->status = JobStatus::Running; });
    m_->shutdown();
    EXPECT_TRUE(running->cancel.is_cancelled());
    // Jobs cancelled after the flush do not leave the file, whatever the snapshot loop's next ticks do.
    m_->cancel_all();
    const std::uint64_t ticked = snapshot_ticks->load(); // the tick after this one starts after the cancel
    ASSERT_TRUE(eventually([&] { return snapshot_ticks->load() >= ticked + 2; }));
    auto final_state = parse_snapshot(read_file(path()));
    ASSERT_TRUE(final_state.ok());
    EXPECT_EQ(final_state->upload_queue.size(), 50u);
    int still_running = 0;
    for (const auto& j : final_state->upload_queue) still_running += j.status == JobStatus::Running;
    EXPECT_EQ(still_running, 1);
}

// Bytes of the journals beside the snapshot.
std::uintmax_t journal_bytes(const std::filesystem::path& dir) {
    std::uintmax_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("queue.journal.", 0) == 0) n += e.file_size();
    return n;
}

std::set<std::string> ids_of(const std::vector<UploadJob>& jobs) {
    std::set<std::string> out;
    for (const auto& j : jobs) out.insert(j.id);
    return out;
}

class Journal : public Snapshot {
protected:
    // Workers and snapshot loop off: what is on the disk is what the calls wrote.
    ManagerOptions quiet() const {
        auto o = options();
        o.run_workers = false;
        o.run_snapshot_loop = false;
        return o;
    }
    // The start-up replay has put back what the files held: its snapshot names the journal opened at this start.
    void start_quiet(ManagerOptions o) {
        start({}, o);
        ASSERT_TRUE(eventually([&] {
            auto s = parse_snapshot(read_file(path()));
            return s.ok() && s->journal == test_parts(*m_).context.journal.generation();
        }));
    }
    void restart(ManagerOptions o) {
        // stop() saves nothing: the files are as a crash would leave them.
        m_->stop();
        m_.reset();
        start_quiet(std::move(o));
    }
    FolderRun run_of(const std::filesystem::path& folder) const {
        FolderRun run;
        run.event_id = kEvent;
        run.user_id = kUser;
        run.folder_path = folder.string();
        run.batch_id = new_job_id();
        return run;
    }
};

TEST_F(Journal, AcceptedJobsSurviveACrashRightAfterTheAnswer) {
    add_event();
    const std::string photo = "0123456789abcdef0123abcd";
    start_quiet(quiet());
    auto upload =
        m_->enqueue_upload({kEvent, kUser, "/shoot/a.jpg", std::nullopt, std::nullopt, 80, std::nullopt}, std::nullopt);
    auto face = m_->enqueue_face({kEvent, kUser, photo}, std::nullopt);
    ASSERT_TRUE(upload.ok() && face.ok());
    // Before the fix these lived in memory until a periodic save.
    restart(quiet());
    auto back = test_parts(*m_).store.uploads.jobs().get(*upload);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->payload.file_path, "/shoot/a.jpg");
    EXPECT_EQ(back->payload.compression_quality, std::optional<std::uint8_t>(80));
    EXPECT_EQ(back->status, JobStatus::Pending);
    ASSERT_TRUE(test_parts(*m_).store.faces.jobs().get(*face));
    EXPECT_EQ(test_parts(*m_).store.faces.jobs().get(*face)->payload.photo_id, photo);
    EXPECT_FALSE(
        m_->enqueue_upload({kEvent, kUser, "/shoot/a.jpg", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                           std::nullopt)
            .ok());
}

TEST_F(Journal, AFolderWalkCutShortIsResumedAndOneThatEndedIsNot) {
    add_event();
    const auto folder = dir_ / "shoot";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 6; ++i) std::ofstream(folder / ("IMG_" + std::to_string(i) + ".jpg")) << "x";
    struct Case {
        const char* name;
        std::function<void(BackgroundManager&)> cut; // ends the held walk
        bool resumed;
    };
    const Case cases[] = {
        {"the process ends", [](BackgroundManager& m) { m.stop(); }, true},
        {"its event's jobs are cancelled", [](BackgroundManager& m) { m.cancel_jobs_of_event(kEvent); }, false},
    };
    for (const auto& c : cases) {
        std::atomic<int> files{0};
        auto o = quiet();
        // The walk is held at its third file until it is stopped.
        o.walk_file_hook = [&](const rt::CancellationToken& t) {
            if (++files == 3) t.wait_for(30s);
        };
        start_quiet(o);
        const FolderRun run = run_of(folder);
        ASSERT_TRUE(m_->start_folder_walk(run).ok()) << c.name;
        ASSERT_TRUE(eventually([&] { return files.load() >= 3; })) << c.name;
        c.cut(*m_);
        ASSERT_TRUE(eventually([&] { return load_queue_state(path()).walks.empty() != c.resumed; })) << c.name;
        auto rx_options = quiet();
        restart(rx_options);
        if (c.resumed) {
            // Every file of the folder queued once: the two of the first run and the rest.
            ASSERT_TRUE(eventually([&] { return test_parts(*m_).store.uploads.jobs().size() == 6; })) << c.name;
            ASSERT_TRUE(eventually([&] { return load_queue_state(path()).walks.empty(); })) << c.name;
            restart(quiet());
            EXPECT_EQ(test_parts(*m_).store.uploads.jobs().size(), 6u) << c.name;
        } else {
            EXPECT_EQ(test_parts(*m_).store.uploads.jobs().size(), 0u) << c.name;
        }
        EXPECT_TRUE(load_queue_state(path()).walks.empty()) << c.name;
        m_->stop();
        m_.reset();
        std::filesystem::remove_all(dir_ / "queues");
    }
}

TEST_F(Journal, ATickWritesOnlyWhatChangedAndNothingWhenNothingDid) {
    add_event();
    start_quiet(quiet());
    std::vector<std::string> ids;
    for (int i = 0; i < 300; ++i) {
        auto id = m_->enqueue_upload({kEvent, kUser, "/shoot/" + std::to_string(i) + ".jpg", std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt},
                                     std::nullopt, Durability::Deferred);
        ASSERT_TRUE(id.ok());
        ids.push_back(*id);
    }
    ASSERT_TRUE(m_->sync_journal().ok());
    const auto queues = dir_ / "queues";
    const auto after_enqueue = journal_bytes(queues);
    EXPECT_EQ(*test_parts(*m_).context.journal.record_changes(test_parts(*m_).store), 0u);
    EXPECT_EQ(journal_bytes(queues), after_enqueue);
    // One job claimed: one line, far less than a snapshot of 300.
    test_parts(*m_).store.uploads.jobs().with(ids[0], [](UploadJob* j) {
        j->status = JobStatus::Running;
        return ++j->attempts;
    });
    const auto one = *test_parts(*m_).context.journal.record_changes(test_parts(*m_).store);
    EXPECT_GT(one, 0u);
    EXPECT_LT(one, 1024u);
    EXPECT_EQ(journal_bytes(queues), after_enqueue + one);
    // A read through the write path changes nothing.
    test_parts(*m_).store.uploads.jobs().with(ids[1], [](UploadJob* j) { return j->attempts; });
    EXPECT_EQ(*test_parts(*m_).context.journal.record_changes(test_parts(*m_).store), 0u);
    test_parts(*m_).store.uploads.jobs().with(ids[2], [](UploadJob* j) { return j->status = JobStatus::Completed; });
    EXPECT_GT(*test_parts(*m_).context.journal.record_changes(test_parts(*m_).store), 0u);

    auto state = load_queue_state(path());
    EXPECT_EQ(state.snapshot.upload_queue.size(), 299u);
    EXPECT_FALSE(ids_of(state.snapshot.upload_queue).contains(ids[2]));
    for (const auto& j : state.snapshot.upload_queue) {
        if (j.id == ids[0]) {
            EXPECT_EQ(j.attempts, 1u);
        }
    }
    // The fold holds the same in a snapshot of its own, and the journals it replaced are gone.
    ASSERT_TRUE(test_parts(*m_).context.journal.fold(test_parts(*m_).store).ok());
    EXPECT_EQ(journal_bytes(queues), 0u);
    auto folded = parse_snapshot(read_file(path()));
    ASSERT_TRUE(folded.ok());
    EXPECT_EQ(ids_of(folded->upload_queue), ids_of(state.snapshot.upload_queue));
    EXPECT_EQ(ids_of(load_queue_state(path()).snapshot.upload_queue), ids_of(state.snapshot.upload_queue));
}

// Bytes cut out of one entry, its end with them: the entry is lost, but the
// whole one it ran into is read, and so is every one after; the loss is a
// warning with its count.
TEST_F(Journal, AnEntryDamagedInsideCostsOnlyItself) {
    auto& logs = log_capture::capture("veldana_lib::background=info");
    logs.clear();
    std::vector<UploadJob> jobs;
    std::string journal;
    for (const char* p : {"/a.jpg", "/b.jpg", "/c.jpg", "/d.jpg"}) {
        jobs.push_back(upload_job(p, JobStatus::Pending));
        Json o = Json::object();
        o["upload"] = to_json(jobs.back());
        journal += o.dump() + "\n";
    }
    const std::size_t b_at = journal.find("/b.jpg"), c_at = journal.find("{\"upload\"", b_at);
    journal.erase(b_at + 3, c_at - (b_at + 3)); // from inside b's path up to c's first byte
    write_file(path(), serialize_snapshot(QueueSnapshot{}));
    write_file(dir_ / "queues" / "queue.journal.0", journal);
    const auto state = load_queue_state(path());
    std::vector<std::string> got;
    for (const auto& j : state.snapshot.upload_queue) got.push_back(j.payload.file_path);
    EXPECT_EQ(got, (std::vector<std::string>{"/a.jpg", "/c.jpg", "/d.jpg"}));
    const auto lost = logs.with_message("queue journal: damaged entries lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].level, log::Level::Warn);
    EXPECT_EQ(lost[0].fields.at("lost"), "1");
    EXPECT_EQ(state.lost, 1u);
    // The queue status the page reads says it too, for the whole run.
    add_event();
    start_quiet(quiet());
    EXPECT_EQ(m_->notices().journal_lost, 1u);
    EXPECT_EQ(to_json(m_->notices())["journal_lost"], 1);
}

// A store that lost its records (emptied, or another one): the saved jobs of
// the missing event are kept aside, held, not dropped; they stay so across
// starts, come back once the event does, and go for good when discarded.
TEST_F(Journal, JobsOfAMissingEventAreHeldUntilItIsBackOrTheyAreDiscarded) {
    QueueSnapshot s;
    for (const char* p : {"/a.jpg", "/b.jpg", "/c.jpg"}) s.upload_queue.push_back(upload_job(p, JobStatus::Pending));
    s.face_queue.push_back(face_job("0123456789abcdef0123abcd", JobStatus::Failed, 1));
    write_file(path(), serialize_snapshot(s));
    start_quiet(quiet());
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().size(), 0u);
    EXPECT_EQ(test_parts(*m_).store.faces.jobs().size(), 0u);
    auto notices = m_->notices();
    EXPECT_EQ(notices.held_upload, 3u);
    EXPECT_EQ(notices.held_face, 1u);
    EXPECT_EQ(m_->notices(Scope::of_user("bbbbbbbbbbbbbbbbbbbbbbbb")).held_upload, 0u);
    auto folded = parse_snapshot(read_file(path()));
    ASSERT_TRUE(folded.ok());
    EXPECT_EQ(folded->held.uploads.size(), 3u);

    // Still missing at the next start: still held.
    restart(quiet());
    EXPECT_EQ(m_->notices().held_upload, 3u);
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().size(), 0u);

    // The event is back (the store restored): so are its jobs, as they were.
    add_event();
    restart(quiet());
    EXPECT_EQ(m_->notices().held_upload, 0u);
    ASSERT_EQ(test_parts(*m_).store.uploads.jobs().size(), 3u);
    for (const auto& j : s.upload_queue)
        EXPECT_EQ(test_parts(*m_).store.uploads.jobs().get(j.id)->status, JobStatus::Pending);
    auto face = test_parts(*m_).store.faces.jobs().get(s.face_queue[0].id);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->attempts, 1u);

    // Held again, then discarded: gone from the snapshot, not back with the event.
    ASSERT_TRUE(db_->collection("events").delete_many(bson::Document{}).ok());
    write_file(path(), serialize_snapshot(s));
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "queues"))
        if (e.path().filename().string().starts_with("queue.journal.")) std::filesystem::remove(e.path());
    restart(quiet());
    EXPECT_EQ(m_->notices().held_upload, 3u);
    EXPECT_EQ(*m_->discard_held_jobs(Scope::of_user("bbbbbbbbbbbbbbbbbbbbbbbb")), 0u);
    EXPECT_EQ(*m_->discard_held_jobs(Scope::of_user(kUser)), 4u);
    EXPECT_EQ(m_->notices().held_upload, 0u);
    folded = parse_snapshot(read_file(path()));
    ASSERT_TRUE(folded.ok());
    EXPECT_TRUE(folded->held.empty());
    add_event();
    restart(quiet());
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().size(), 0u);
    EXPECT_EQ(test_parts(*m_).store.faces.jobs().size(), 0u);
}

// The studio deleted one event and the database lost another: the saved jobs
// of the deleted one are dropped, and only the lost one's are kept aside.
TEST_F(Journal, JobsOfADeletedEventAreDroppedAndOnlyThoseOfALostOneKeptAside) {
    const std::string lost = "0123456789abcdef0123aaaa";
    QueueSnapshot s;
    for (const char* p : {"/a.jpg", "/b.jpg"}) s.upload_queue.push_back(upload_job(p, JobStatus::Pending));
    auto of_lost = upload_job("/c.jpg", JobStatus::Pending);
    of_lost.payload.event_id = lost;
    s.upload_queue.push_back(of_lost);
    s.face_queue.push_back(face_job("0123456789abcdef0123abcd", JobStatus::Pending, 0));
    write_file(path(), serialize_snapshot(s));
    // What delete_event notes as it queues the event's clean-up, before its records go.
    ASSERT_TRUE(
        enqueue_event_cleanup(*db_, *bson::ObjectId::from_hex(kEvent), *bson::ObjectId::from_hex(kUser), {}).ok());
    start_quiet(quiet());
    EXPECT_EQ(test_parts(*m_).store.uploads.jobs().size(), 0u);
    EXPECT_EQ(test_parts(*m_).store.faces.jobs().size(), 0u);
    const auto notices = m_->notices();
    EXPECT_EQ(notices.held_upload, 1u);
    EXPECT_EQ(notices.held_face, 0u);
    auto folded = parse_snapshot(read_file(path()));
    ASSERT_TRUE(folded.ok());
    ASSERT_EQ(folded->held.uploads.size(), 1u);
    EXPECT_EQ(folded->held.uploads[0].payload.event_id, lost);
}

TEST_F(Journal, SnapshotAndJournalsReadTogether) {
    const auto queues = dir_ / "queues";
    QueueSnapshot s;
    const auto a = upload_job("/a.jpg", JobStatus::Pending), b = upload_job("/b.jpg", JobStatus::Failed, 1);
    const auto c = upload_job("/c.jpg", JobStatus::Pending), d = upload_job("/d.jpg", JobStatus::Pending);
    s.upload_queue = {a, b};
    auto line = [](const char* key, Json v) {
        Json o = Json::object();
        o[key] = std::move(v);
        return o.dump() + "\n";
    };
    auto b2 = b;
    b2.attempts = 2;
    FolderRun walk;
    walk.event_id = kEvent;
    walk.user_id = kUser;
    walk.folder_path = "/f";
    walk.batch_id = "w1";
    const std::string journal = line("upload", to_json(c)) + line("drop", a.id) + "{not json\n" +
                                line("upload", to_json(b2)) + line("walk", to_json(walk));
    // The last append a crash cut short.
    const std::string torn = line("upload", to_json(d)).substr(0, 40);
    struct Case {
        const char* name;
        std::optional<std::uint64_t> marker;
        std::vector<std::string> uploads;
        std::size_t walks;
    };
    const Case cases[] = {
        {"a file of the program as it was", std::nullopt, {b.id, c.id}, 1},
        {"journal 3 folded already", 4, {a.id, b.id}, 0},
    };
    for (const auto& cs : cases) {
        s.journal = cs.marker;
        write_file(path(), serialize_snapshot(s));
        write_file(queues / "queue.journal.3", journal + torn);
        const auto state = load_queue_state(path());
        std::vector<std::string> got;
        for (const auto& j : state.snapshot.upload_queue) got.push_back(j.id);
        EXPECT_EQ(got, cs.uploads) << cs.name;
        EXPECT_EQ(state.walks.size(), cs.walks) << cs.name;
        if (!cs.marker) {
            EXPECT_EQ(state.snapshot.upload_queue[0].attempts, 2u) << cs.name;
        }
    }
    // The marker is one more key, which the reader of the program as it was skips.
    EXPECT_TRUE(parse_snapshot(serialize_snapshot(s)).ok());
    EXPECT_NE(serialize_snapshot(s).find("\n  \"journal\": 4\n}"), std::string::npos);
}

// Lines unlike what the journal writes are read as they always were: a key
// written twice counts once (the last), a negative count is damage.
TEST_F(Journal, LinesOfAnotherShapeAreReadAsBefore) {
    auto b = upload_job("/b.jpg", JobStatus::Failed, 3);
    const auto c = upload_job("/c.jpg", JobStatus::Pending), d = upload_job("/d.jpg", JobStatus::Pending);
    auto e = upload_job("/e.jpg", JobStatus::Pending, 7);
    auto b5 = b;
    b5.attempts = 5;
    std::string e_twice = to_json(e).dump();
    e_twice.insert(e_twice.size() - 1, ",\"attempts\":8");
    std::string d_negative = to_json(d).dump();
    d_negative.replace(d_negative.find("\"attempts\":0"), 12, "\"attempts\":-0");
    const std::string journal = "{\"upload\":" + to_json(c).dump() + "}\n" + "{\"upload\":" + to_json(b).dump() +
                                ",\"upload\":" + to_json(b5).dump() + "}\n" + "{\"upload\":" + d_negative + "}\n" +
                                "{\"upload\":" + e_twice + "}\n";
    write_file(path(), serialize_snapshot(QueueSnapshot{}));
    write_file(dir_ / "queues" / "queue.journal.0", journal);
    const auto state = load_queue_state(path());
    e.attempts = 8;
    EXPECT_EQ(state.snapshot.upload_queue, (std::vector<UploadJob>{c, b5, e}));
    EXPECT_EQ(state.lost, 1u);
}

} // namespace
} // namespace veldana::background
