/*
 * Checks job records, the sharded job table and progress events on their own, with no manager or
 * database behind them. Jobs are turned into JSON and read back, and must come out equal, while
 * records with one broken field must be refused. Events are compared with their exact JSON text
 * and then sent through forward_progress_events into an emitter that notes what it is given. The
 * forwarder runs on the test's own thread, so each test fills and closes its sender before calling
 * it.
 */
#include "background/job.hpp"
#include "background/progress.hpp"
#include "background/sharded_map.hpp"
#include "text/strict_json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace veldana::background {
namespace {

using namespace std::chrono;

// The parts are added to midnight UTC of the given day. ns is the part below a second, so
// 123'456'789 stands for .123456789.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
    return UtcTime{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns}};
}

// Each call draws a new id around the same payload, so many samples can sit in one table without
// replacing each other.
UploadJob sample_upload() {
    UploadJob j;
    j.id = new_job_id();
    // The quotes and the backslash in the path have to survive JSON escaping on the way out and
    // back.
    j.payload = {"0123456789abcdef01234567",
                 "76543210fedcba9876543210",
                 "/photos/a \"b\"\\c.jpg",
                 "abc",
                 "Ceremony",
                 80,
                 "/photos"};
    j.attempts = 2;
    j.status = JobStatus::Failed;
    j.last_error = "hash failed: boom";
    // All nine digits of the fraction are in use, so a reader or writer that rounds to micro- or
    // milliseconds fails the round trip.
    j.created_at = at(2024, 5, 1, 10, 20, 30, 123'456'789);
    j.batch_id = "batch";
    return j;
}

TEST(JobRecords, RoundTripKeepsEveryFieldIncludingNones) {
    UploadJob full = sample_upload();
    UploadJob bare;
    bare.id = new_job_id();
    bare.payload = {"e", "u", "/x.jpg", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    bare.created_at = at(2024, 1, 1, 0, 0, 0);
    // The first job sets each optional field and the second leaves them out, so an absent value
    // must come back as absent and not as an empty text or a zero.
    for (const auto& job : {full, bare}) {
        // Going through dump and parse tests the written text as well as the object; the face job
        // further down is read straight from the Json value.
        auto back = upload_job_from_json(Json::parse(to_json(job).dump()));
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(*back, job);
    }
    FaceJob face;
    face.id = new_job_id();
    face.payload = {"e", "u", "p"};
    face.created_at = at(2024, 1, 1, 0, 0, 0, 1);
    auto back = face_job_from_json(to_json(face));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, face);
}

TEST(JobRecords, WrittenKeysComeInDeclarationOrderWithNullsPresent) {
    UploadJob j = sample_upload();
    // One optional is cleared in the job and one in its payload, because both levels must write
    // null rather than leave the key out.
    j.last_error.reset();
    j.payload.file_hash.reset();
    const Json v = to_json(j);
    std::vector<std::string> keys, payload_keys;
    // Iteration follows the order the object keeps, so comparing the vectors checks the order of
    // the keys as well as their names.
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    for (auto it = v["payload"].begin(); it != v["payload"].end(); ++it) payload_keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "payload", "attempts", "status", "last_error", "created_at",
                                              "batch_id"}));
    EXPECT_EQ(payload_keys, (std::vector<std::string>{"event_id", "user_id", "file_path", "file_hash", "folder_name",
                                                      "compression_quality", "resize_root"}));
    EXPECT_TRUE(v["last_error"].is_null());
    EXPECT_TRUE(v["payload"]["file_hash"].is_null());
}

TEST(JobRecords, DateTimeForm) {
    struct Case {
        UtcTime t;
        const char* text;
    };
    // The fraction takes no digits, three, six or nine, whichever is the shortest that loses
    // nothing. 123'456'700 ns does not fit six digits, so it is written with nine as .123456700.
    const Case cases[] = {
        {at(2024, 5, 1, 10, 20, 30), "2024-05-01T10:20:30Z"},
        {at(2024, 5, 1, 10, 20, 30, 120'000'000), "2024-05-01T10:20:30.120Z"},
        {at(2024, 5, 1, 10, 20, 30, 123'456'000), "2024-05-01T10:20:30.123456Z"},
        {at(2024, 5, 1, 10, 20, 30, 123'456'700), "2024-05-01T10:20:30.123456700Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(c.t), c.text);
        EXPECT_EQ(parse_rfc3339(c.text), c.t) << c.text;
    }
    // An offset is taken off to reach UTC: 12:00 at +05:30 is 06:30, and 00:00 at -01:00 is 01:00.
    // The writer then uses Z whatever the input had.
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-05-01T12:00:00+05:30")), "2024-05-01T06:30:00Z");
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-05-01T00:00:00-01:00")), "2024-05-01T01:00:00Z");
    // Each text is close to a good one: no time, no zone, month 13, 30 February, a dot with no
    // digits after it, or words after the Z.
    for (const char* bad : {"2024-05-01", "2024-05-01T10:20:30", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z",
                            "2024-05-01T10:20:30.Z", "2024-05-01T10:20:30Z trailing", "yesterday"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(JobRecords, ReaderRefusesWhatTheFormDoesNotAllow) {
    const Json good = to_json(sample_upload());
    // Optional keys may be missing.
    Json sparse = good;
    for (const char* k : {"last_error", "batch_id"}) sparse.erase(k);
    for (const char* k : {"file_hash", "folder_name", "compression_quality", "resize_root"}) sparse["payload"].erase(k);
    // A key the reader does not know must be passed over, not refused.
    sparse["extra"] = Json::array({1, 2});
    auto read = upload_job_from_json(sparse);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_FALSE(read->last_error || read->batch_id || read->payload.file_hash || read->payload.folder_name ||
                 read->payload.compression_quality || read->payload.resize_root);

    struct Case {
        const char* what;
        std::function<void(Json&)> change;
    };
    // Each case makes one change to a good record, so a refusal can come only from that change.
    // The numbers sit just outside their range: 256 is one more than eight bits hold, and
    // 4294967296 is 2^32, one more than 32 bits hold. "Pending" fails because the status is
    // matched with its case.
    const Case cases[] = {
        {"no attempts", [](Json& j) { j.erase("attempts"); }},
        {"no created_at", [](Json& j) { j.erase("created_at"); }},
        {"quality 256", [](Json& j) { j["payload"]["compression_quality"] = 256; }},
        {"quality -1", [](Json& j) { j["payload"]["compression_quality"] = -1; }},
        {"attempts -1", [](Json& j) { j["attempts"] = -1; }},
        {"attempts 1.5", [](Json& j) { j["attempts"] = 1.5; }},
        {"attempts too big", [](Json& j) { j["attempts"] = 4294967296ull; }},
        {"status Pending", [](Json& j) { j["status"] = "Pending"; }},
        {"status unknown", [](Json& j) { j["status"] = "waiting"; }},
        {"created_at not a date", [](Json& j) { j["created_at"] = "monday"; }},
        {"event_id a number", [](Json& j) { j["payload"]["event_id"] = 5; }},
        {"payload missing", [](Json& j) { j.erase("payload"); }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one change from hiding the effect of the next.
        Json j = good;
        c.change(j);
        EXPECT_FALSE(upload_job_from_json(j).ok()) << c.what;
    }
    // A key counts as repeated only within one object: c twice inside b is a repeat, c once in a
    // and once in b is not.
    EXPECT_TRUE(text::has_repeated_key(R"({"a":1,"b":{"c":1,"c":2}})"));
    EXPECT_FALSE(text::has_repeated_key(R"({"a":{"c":1},"b":{"c":2}})"));
}

TEST(JobRecords, DuplicateKeysAndIds) {
    UploadPayload p{"ev1", "u", "/a/b.jpg", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(dedup_key(p), "upload::ev1::/a/b.jpg");
    p.file_hash = "";
    EXPECT_EQ(dedup_key(p), "upload::ev1::");
    p.file_hash = "h";
    // A hash takes the place of the path in the key, so the same content under two paths is one
    // job within an event.
    EXPECT_EQ(dedup_key(p), "upload::ev1::h");
    UploadPayload other = p;
    other.event_id = "ev2";
    // The event is part of the key, so the same file may be queued for two events at once.
    EXPECT_NE(dedup_key(p), dedup_key(other));
    EXPECT_EQ(dedup_key(FacePayload{"e", "u", "p"}), "face::e::p");

    // The pattern is that of a random UUID: the third group starts with the version, 4, and the
    // fourth with one of 8, 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = new_job_id();
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        // insert reports false for a value already in the set, so this line fails on the first
        // repeated id.
        EXPECT_TRUE(seen.insert(id).second);
    }
}

// Many put in at once: each findable in its shard, a repeated key replaced,
// every key noted once for the journal.
TEST(JobTables, InsertAllPlacesEveryValueAndNotesEachKey) {
    ShardedMap<UploadJob> table(true);
    UploadJob old = sample_upload();
    old.attempts = 0;
    // A single insert notes its key as well. Once old's entry has been taken out by take_changed,
    // what is noted later can come only from insert_all.
    table.insert(old.id, old);
    (void)table.take_changed();
    std::vector<UploadJob> jobs;
    // Enough that the shards are filled side by side.
    for (int i = 0; i < 5'000; ++i) jobs.push_back(sample_upload());
    UploadJob again = old;
    again.attempts = 7;
    // This job carries the id that is already in the table. With the 5,000 new ones that makes
    // 5,001 different ids, so a size of 5,002 would mean the old entry was kept beside it.
    jobs.push_back(again);
    std::vector<std::string> ids;
    // The ids are copied now because insert_all empties the vector it is given.
    for (const auto& j : jobs) ids.push_back(j.id.str());
    table.insert_all(jobs, [](const UploadJob& j) { return j.id; });
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(table.size(), 5'001u);
    for (const auto& id : ids) EXPECT_TRUE(table.contains(id)) << id;
    // Seven is the attempts count of the later job; zero would mean the old value had stayed.
    EXPECT_EQ(table.get(old.id.view())->attempts, 7);
    auto changed = table.take_changed();
    std::vector<std::string> noted;
    for (const auto& k : changed) noted.push_back(k.str());
    // The noted keys need not come in the order of the jobs, so both lists are sorted first. A key
    // noted twice would still show, as the lists would differ in length.
    std::sort(noted.begin(), noted.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(noted, ids);
}

TEST(ProgressEvents, PayloadsAndWindowEventNames) {
    using namespace progress;
    struct Case {
        ProgressEvent event;
        const char* window;
        const char* json;
    };
    // The texts are compared whole, which pins the order of the keys, null for an absent optional
    // and the escaping of quotes, backslash and line break. The heartbeat's second member does not
    // appear in its JSON.
    const Case cases[] = {
        {UploadCompleted{"j", "e", std::nullopt, 12, "u"}, "upload-progress",
         R"({"type":"upload_completed","job_id":"j","event_id":"e","photo_id":null,"duration_ms":12,"user_id":"u"})"},
        {QueuePaused{JobKind::Face}, "queue-status", R"({"type":"queue_paused","kind":"face"})"},
        {JobStuck{"j", JobKind::Upload, "u"}, "queue-job",
         R"({"type":"job_stuck","job_id":"j","kind":"upload","user_id":"u"})"},
        {Heartbeat{{1, 2, 3, 4, 5, 6}, {}}, "queue-heartbeat",
         R"({"type":"heartbeat","upload_pending":1,"upload_running":2,"upload_failed":3,"face_pending":4,"face_running":5,"face_failed":6})"},
        {FolderWalkComplete{"b", "e", 4, 2, 1, 1, "u"}, "folder-walk",
         R"({"type":"folder_walk_complete","batch_id":"b","event_id":"e","total_files":4,"enqueued":2,"duplicates":1,"errors":1,"user_id":"u"})"},
        {UploadProgress{"j", "e", 5, 10, "u"}, "upload-progress",
         R"({"type":"upload_progress","job_id":"j","event_id":"e","bytes_done":5,"bytes_total":10,"user_id":"u"})"},
        {FaceFailed{"j", "e", "p", "say \"hi\"\\\nñ", 2, true, "u"}, "face-progress",
         "{\"type\":\"face_failed\",\"job_id\":\"j\",\"event_id\":\"e\",\"photo_id\":\"p\",\"error\":\"say "
         "\\\"hi\\\"\\\\\\nñ\",\"attempts\":2,\"will_retry\":true,\"user_id\":\"u\"}"},
        {QueueDrained{JobKind::Upload}, "queue-status", R"({"type":"queue_drained","kind":"upload"})"},
        {UploadEnqueued{"j", "e", "/f", std::nullopt, std::nullopt, "u"}, "upload-progress",
         R"({"type":"upload_enqueued","job_id":"j","event_id":"e","file_path":"/f","batch_id":null,"folder_name":null,"user_id":"u"})"},
        {UploadEnqueued{"j", "e", "/f", "b", "Day 2", "u"}, "upload-progress",
         R"({"type":"upload_enqueued","job_id":"j","event_id":"e","file_path":"/f","batch_id":"b","folder_name":"Day 2","user_id":"u"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(window_event_name(c.event), c.window);
        EXPECT_EQ(to_json(c.event).dump(), c.json);
    }
}

TEST(ProgressEvents, ForwarderGoesOnAfterFailedEmitAndAfterFallingBehind) {
    ProgressSender tx(4);
    auto rx = tx.subscribe();
    std::vector<std::string> emitted;
    int calls = 0;
    Emitter emit = [&](std::string_view name, const Json& payload, Reach) -> Status {
        // The failed emit is counted but not written down, so emitted holds only what came after
        // it.
        if (calls++ == 0) return AppError::unknown("window gone");
        emitted.push_back(std::string(name) + " " + payload.dump());
        return ok_status();
    };
    // Ten records into four slots before the forwarder reads: it falls behind.
    tx.send(progress::QueuePaused{JobKind::Upload});
    // With the pause record before them these make eleven sends. The four slots keep the last
    // four, bytes_done 6 to 9; 6 meets the failing emit, and 7, 8 and 9 get through.
    for (std::uint64_t i = 0; i < 10; ++i) tx.send(progress::UploadProgress{"j", "e", i, 10, {}});
    tx.close();
    forward_progress_events(emit, {}, std::move(rx), {});
    // The first surviving record failed to emit; the three after it arrive.
    ASSERT_EQ(emitted.size(), 3u);
    EXPECT_NE(emitted.back().find("\"bytes_done\":9"), std::string::npos);
}

// A job's records reach the window only when its session may see their owner,
// a queue's own records whoever is signed in; the heartbeat gives the tray the
// whole queue and the window the counts of the owners it may see.
TEST(ProgressEvents, ForwarderEmitsOnlyTheRecordsOfJobsTheAudienceMaySee) {
    using namespace progress;
    // The totals are the sums over the two owners set on the next line: four and one waiting
    // uploads make five, one and zero running make one, and so on.
    Heartbeat beat{{5, 1, 1, 2, 1, 0}, {}};
    beat.owners = {{"a", {4, 1, 0, 0, 0, 0}}, {"b", {1, 0, 1, 2, 1, 0}}};
    // The failed upload x belongs to neither a nor b, so only the audience that accepts every
    // owner gets it.
    const std::vector<ProgressEvent> records = {
        UploadStarted{"a1", "e", "/a.jpg", "a"},
        FaceCompleted{"b1", "e", "p", 2, "b"},
        JobCancelled{"a2", JobKind::Upload, "a"},
        FolderWalkComplete{"w", "e", 1, 1, 0, 0, "b"},
        UploadFailed{"x", "e", "lost", 1, true, ""},
        QueuePaused{JobKind::Face},
        beat,
    };
    const std::string tray = "program queue-heartbeat 5 1 1 2 1 0";
    struct Case {
        const char* who;
        Audience audience;
        std::vector<std::string> expected;
    };
    // Adds the three lines due in every case, after the case's own because the records were sent
    // in that order. The heartbeat is one record but is emitted twice, first to the program and
    // then to the pages.
    auto with = [&](std::vector<std::string> jobs, const char* window_beat) {
        jobs.push_back("everyone queue-status queue_paused");
        jobs.push_back(tray);
        jobs.push_back(std::string("pages queue-heartbeat ") + window_beat);
        return jobs;
    };
    const Case cases[] = {
        {"user a", [](std::string_view u) { return u == "a"; },
         with({"everyone upload-progress upload_started a1", "everyone queue-job job_cancelled a2"}, "4 1 0 0 0 0")},
        {"user b", [](std::string_view u) { return u == "b"; },
         with({"everyone face-progress face_completed b1", "everyone folder-walk folder_walk_complete"},
              "1 0 1 2 1 0")},
        {"nobody", [](std::string_view) { return false; }, with({}, "0 0 0 0 0 0")},
        {"administrator", [](std::string_view) { return true; },
         with({"everyone upload-progress upload_started a1", "everyone face-progress face_completed b1",
               "everyone queue-job job_cancelled a2", "everyone folder-walk folder_walk_complete",
               "everyone upload-progress upload_failed x"},
              "5 1 1 2 1 0")},
    };
    const char* const counts[] = {"upload_pending", "upload_running", "upload_failed",
                                  "face_pending",   "face_running",   "face_failed"};
    for (const auto& c : cases) {
        // Sixteen slots hold all seven records, so nothing is lost to falling behind and a missing
        // line can only be one the forwarder held back.
        ProgressSender tx(16);
        auto rx = tx.subscribe();
        for (const auto& r : records) tx.send(r);
        tx.close();
        std::vector<std::string> emitted;
        Emitter emit = [&](std::string_view name, const Json& payload, Reach reach) -> Status {
            std::string line = reach == Reach::Everyone ? "everyone" : reach == Reach::Pages ? "pages" : "program";
            line += " " + std::string(name);
            if (payload["type"] == "heartbeat") {
                // The shape stays the heartbeat's own: its type and the six counts, nothing else.
                EXPECT_EQ(payload.size(), 7u) << payload.dump();
                for (const char* key : counts) line += " " + std::to_string(payload.at(key).get<std::uint64_t>());
            } else {
                line += " " + payload["type"].get<std::string>();
            }
            // Walk and whole-queue records have no job_id, so their line ends with the type.
            if (payload.contains("job_id")) line += " " + payload["job_id"].get<std::string>();
            emitted.push_back(line);
            return ok_status();
        };
        forward_progress_events(emit, c.audience, std::move(rx), {});
        EXPECT_EQ(emitted, c.expected) << c.who;
    }
    // Without an audience (no sessions at all) the window counts every owner.
    EXPECT_EQ(to_json(window_heartbeat(beat, {})).dump(), to_json(beat).dump());
}

} // namespace
} // namespace veldana::background
