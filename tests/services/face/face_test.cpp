// Detection over an event and clustering, against the real sidecar and the
// embedded store, with photos made from the face fixtures.
#include "auth/guard.hpp"
#include "auth/password.hpp"
#include "auth/service.hpp"
#include "db/collections.hpp"
#include "db/connection.hpp"
#include "face/clustering.hpp"
#include "face/detection.hpp"
#include "face/event_detection.hpp"
#include "face/statistics.hpp"
#include "peers/sidecar_process.hpp"
#include "python_server/server.hpp"
#include "services/background/peer_fixture.hpp"
#include "storage/image.hpp"
#include "support/face_photos.hpp"
#include "support/ports.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace veldana;
using bson::Document;
using bson::ObjectId;
using Json = nlohmann::ordered_json;
namespace photos = face_photos;

// The suite's sidecar and each PythonServer that should reach it must hold the same value, since
// the sidecar refuses requests with another secret.
constexpr const char* kSecret = "face-test-secret-0123456789";

// Collects the progress events of one detection run. Both the callback and the reader take the
// mutex, so events may arrive from another thread. The callback from fn() keeps a pointer to this
// object, which therefore has to outlive the run it is passed to.
struct Recorded {
    std::mutex mutex;
    std::vector<Json> events;
    face::event_detection::EmitFn fn() {
        return [this](const Json& p) {
            std::lock_guard lock(mutex);
            events.push_back(p);
        };
    }
    // Returns copies in order of arrival, so back() of the result is the latest event with that
    // status and stays valid if more events come in.
    std::vector<Json> with_status(const std::string& s) {
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (const auto& e : events)
            if (e["status"] == s) out.push_back(e);
        return out;
    }
};

// One sidecar process serves the whole suite, while the folder, store, user, event and server are
// made anew for each test. Records therefore can't leak from one test to the next, but state
// inside the sidecar lasts across them.
class FaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sidecar_ = new test::SidecarProcess(std::map<std::string, std::string>{{"VELDANA_SIDECAR_SECRET", kSecret}});
        ASSERT_TRUE(sidecar_->wait_healthy()) << sidecar_->output();
    }
    static void TearDownTestSuite() {
        delete sidecar_;
        sidecar_ = nullptr;
    }

    void SetUp() override {
        dir_ = test::scratch_path("veldana-face-test-");
        fs::create_directories(dir_);
        auto conn = db::DatabaseConnection::connect("embedded::memory:", "face_test", dir_);
        ASSERT_TRUE(conn) << conn.error().debug();
        // The connection is local to SetUp, so the handle kept here has to stay usable after that
        // object is gone.
        db_.emplace(conn->database());
        auto hashed = auth::password::hash("pw");
        auto user =
            db_->collection("users").insert_one(Document{{"username", "owner"}, {"password_hash", hashed.value()}});
        ASSERT_TRUE(user);
        user_ = user->inserted_id.as_object_id();
        event_ = ObjectId::generate();
        // The event names user_ as its owner and gets a preset _id, because photos refer to it
        // through event_.
        ASSERT_TRUE(db_->collection("events").insert_one(Document{{"_id", event_}, {"user_id", user_}, {"name", "e"}}));
        auth_ = std::make_unique<auth::AuthService>(*db_);
        // With the owner logged in, a refusal from require_event_access can't be put down to a
        // missing login.
        ASSERT_TRUE(auth_->login("owner", "pw"));
        server_ = std::make_unique<python_server::PythonServer>(
            python_server::supervisor::SupervisorContext{},
            python_server::ExternalSidecar{"http://127.0.0.1:" + std::to_string(sidecar_->port()), kSecret});
        detector_ = face::detection::FaceDetector::create("").value();
    }
    void TearDown() override {
        std::error_code ec;
        // Runs before the fixture's members are destroyed. The error_code overload keeps a failed
        // removal from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }

    // A photo record of the event for a file in the scratch folder (or a URL).
    ObjectId add_photo(const std::string& name, const photos::Image* image, std::optional<std::string> url = {}) {
        db::models::Photo p;
        p.event_id = event_;
        p.filename = name;
        p.original_filename = name;
        // The path is set even when no file is written, which is how a test gets a record whose
        // file is missing.
        p.file_path = (dir_ / name).string();
        // A null image writes nothing and leaves width and height at their defaults. Callers use
        // it when they have put their own file in place or want loading from disk to fail.
        if (image) {
            photos::write_jpeg(*image, dir_ / name);
            p.width = image->width;
            p.height = image->height;
        }
        p.is_processed = false;
        p.s3_url = std::move(url);
        auto inserted = db::photos_collection(*db_).insert_one(p);
        // ASSERT_TRUE returns without a value and so can't be used in a function that returns an
        // id; EXPECT_TRUE records the failure and goes on.
        EXPECT_TRUE(inserted) << inserted.error().debug();
        return inserted->inserted_id.as_object_id();
    }

    // Reads the record from the store on each call, so a test sees what detection wrote and not
    // the object it inserted.
    db::models::Photo photo(const ObjectId& id) {
        return db::photos_collection(*db_).find_one(Document{{"_id", id}}).value().value();
    }

    // Runs detection on the fixture's event. A null watch means the suite's own sidecar; the fault
    // tests pass the watch of another server. Without force, only unprocessed photos are taken.
    Result<face::event_detection::FaceDetectionResult> detect(Recorded& rec, bool force = false,
                                                              const python_server::StatusWatch* watch = nullptr) {
        face::event_detection::RunOptions options;
        options.force_reprocess = force;
        return face::event_detection::detect_faces_in_event(*db_, event_, detector_, watch ? *watch : server_->watch(),
                                                            rec.fn(), options);
    }

    static test::SidecarProcess* sidecar_;
    fs::path dir_;
    // Empty until SetUp has a connection to take the handle from.
    std::optional<db::Database> db_;
    ObjectId user_, event_;
    std::unique_ptr<auth::AuthService> auth_;
    std::unique_ptr<python_server::PythonServer> server_;
    face::detection::FaceDetector detector_;
};

test::SidecarProcess* FaceTest::sidecar_ = nullptr;

TEST_F(FaceTest, DetectionCountsFacesAndKeepsBoxesOnTheFaceAtFullSize) {
    const auto grace = photos::load("grace_hopper_512x512.jpg");
    const auto messi = photos::load("messi5.jpg");
    const auto big = photos::scaled(grace, 5.0); // 2560 × 2560, sent at 1280
    // The map holds pointers to the images above, which must stay alive until add_photo has
    // written them out.
    const std::map<std::string, std::pair<const photos::Image*, std::int32_t>> cases = {
        {"grace.jpg", {&grace, 1}}, {"messi.jpg", {&messi, 1}}, {"big.jpg", {&big, 1}}};
    const auto fruits = photos::load("fruits.jpg");
    const auto pair = photos::side_by_side(grace, messi);
    std::map<std::string, ObjectId> ids;
    for (const auto& [name, c] : cases) ids[name] = add_photo(name, c.first);
    ids["fruits.jpg"] = add_photo("fruits.jpg", &fruits);
    ids["pair.jpg"] = add_photo("pair.jpg", &pair);

    Recorded rec;
    auto result = detect(rec);
    ASSERT_TRUE(result) << result.error().debug();
    // One face each in grace, messi and big, none in fruits and two in pair: 1 + 1 + 1 + 0 + 2 =
    // 5.
    EXPECT_EQ(result->faces_detected, 5u);
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(result->to_json().dump(),
              R"({"success":true,"message":"Processed 5/5 photos, detected 5 faces","faces_detected":5})");
    EXPECT_EQ(rec.with_status("processing").size(), 5u);
    auto completed = rec.with_status("completed");
    ASSERT_EQ(completed.size(), 5u);
    // The last completed event has to carry the full count, so a progress display ends at 5 of 5.
    EXPECT_EQ(completed.back()["processed_photos"], 5);
    EXPECT_EQ(completed.back()["total_photos"], 5);

    const std::map<std::string, std::int32_t> expected = {
        {"grace.jpg", 1}, {"messi.jpg", 1}, {"big.jpg", 1}, {"fruits.jpg", 0}, {"pair.jpg", 2}};
    for (const auto& [name, count] : expected) {
        const auto p = photo(ids[name]);
        EXPECT_EQ(p.is_processed, true) << name;
        EXPECT_EQ(p.face_count, count) << name;
        ASSERT_EQ(p.faces.size(), std::size_t(count)) << name;
        for (const auto& f : p.faces) {
            const auto& b = f.bounding_box;
            EXPECT_EQ(f.encoding.size(), 512u);
            // The box may reach up to 2 pixels over each edge of the photo, so a face cut close by
            // the border doesn't fail the test.
            EXPECT_GE(b.x, -2);
            EXPECT_GE(b.y, -2);
            EXPECT_GT(b.width, 0);
            EXPECT_GT(b.height, 0);
            EXPECT_LE(b.x + b.width, float(p.width) + 2) << name;
            EXPECT_LE(b.y + b.height, float(p.height) + 2) << name;
        }
    }
    // The box of the photo sent at half its size is the small one's, five times over.
    const auto small_box = photo(ids["grace.jpg"]).faces[0].bounding_box;
    const auto big_box = photo(ids["big.jpg"]).faces[0].bounding_box;
    // The slack is 12% of the expected width: a small box 100 pixels wide should come back 500
    // wide, give or take 60. Boxes left in the coordinates of the reduced image would be about
    // half as large and fail.
    const float tolerance = 0.12f * 5 * small_box.width;
    // Centres are compared instead of corners, so a box that is slightly larger on all sides isn't
    // also counted as shifted.
    EXPECT_NEAR(big_box.x + big_box.width / 2, 5 * (small_box.x + small_box.width / 2), tolerance);
    EXPECT_NEAR(big_box.y + big_box.height / 2, 5 * (small_box.y + small_box.height / 2), tolerance);
    EXPECT_NEAR(big_box.width, 5 * small_box.width, tolerance);

    // Nothing is left to do without forceReprocess; with it, everything again.
    Recorded again;
    // An event with no unprocessed photos is a success with its own message and no progress
    // events, not an error.
    auto none = detect(again);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->message, "No photos to process");
    EXPECT_TRUE(again.events.empty());
    auto forced = detect(again, true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->message, "Processed 5/5 photos, detected 5 faces");

    auto stats = face::statistics::event_stats(*db_, event_);
    ASSERT_TRUE(stats);
    // These figures are read after the forced run, so a total of 5 and not 10 shows that
    // reprocessing replaces the earlier faces. All photos are processed here, which makes
    // processed_faces equal to the photo count too.
    EXPECT_EQ(stats->dump(), R"({"photo_count":5,"face_count":5,"processed_faces":5})");
    auto status = face::statistics::processing_status(*db_, event_, event_.to_hex());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["status"], "completed");
    EXPECT_EQ((*status)["total_faces"], 5);
    auto listed = face::statistics::processed_photos(*db_, event_);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 5u);
    // The photo with two faces comes first and the one with none last, although fruits.jpg was
    // neither the first nor the last one inserted.
    EXPECT_EQ((*listed)[0]["filename"], "pair.jpg");
    EXPECT_EQ((*listed)[0]["face_count"], 2);
    EXPECT_EQ((*listed)[4]["face_count"], 0);
}

// A camera's turned photo (pixels stored sideways, an EXIF orientation to show
// them upright) gives the faces of the upright photo, in upright pixels.
TEST_F(FaceTest, APhotoTurnedByItsOrientationGivesTheFacesOfTheUprightOne) {
    const auto pair = photos::side_by_side(photos::load("grace_hopper_512x512.jpg"), photos::load("messi5.jpg"));
    std::map<std::uint16_t, ObjectId> ids;
    // EXIF orientation 1 is upright, 3 is a half turn, and 6 and 8 are the two quarter turns,
    // which swap width and height. The mirrored orientations are not covered.
    for (std::uint16_t tag : {1, 3, 6, 8}) {
        const std::string name = "turned-" + std::to_string(tag) + ".jpg";
        if (tag == 1) {
            ids[tag] = add_photo(name, &pair);
            continue;
        }
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before detection reads it. The null image in the next call keeps add_photo from writing
        // an upright JPEG over it.
        std::ofstream(dir_ / name, std::ios::binary) << photos::turned_jpeg(pair, tag);
        ids[tag] = add_photo(name, nullptr);
    }
    Recorded rec;
    ASSERT_TRUE(detect(rec));
    const auto upright = photo(ids[1]).faces;
    ASSERT_EQ(upright.size(), 2u);
    for (std::uint16_t tag : {3, 6, 8}) {
        const auto faces = photo(ids[tag]).faces;
        ASSERT_EQ(faces.size(), 2u) << "orientation " << tag;
        for (const auto& u : upright) {
            // Faces are paired by position, since their order in the record may differ between
            // orientations. The corner may be off by less than a tenth of the face: under 10
            // pixels for a box 100 wide.
            const auto same = std::find_if(faces.begin(), faces.end(), [&](const db::models::Face& f) {
                return std::abs(f.bounding_box.x - u.bounding_box.x) < 0.1f * u.bounding_box.width &&
                       std::abs(f.bounding_box.y - u.bounding_box.y) < 0.1f * u.bounding_box.height;
            });
            ASSERT_NE(same, faces.end()) << "orientation " << tag << ": no face at " << u.bounding_box.x << ","
                                         << u.bounding_box.y;
            // For embeddings of length 1 this sum is the cosine similarity, where 1 means the same
            // direction. The floor of 0.8 leaves room for differences from JPEG coding and
            // resampling.
            double dot = 0;
            for (std::size_t i = 0; i < u.encoding.size(); ++i) dot += double(u.encoding[i]) * same->encoding[i];
            EXPECT_GT(dot, 0.8) << "orientation " << tag;
        }
    }
}

// Four photos fail in four different ways next to one good one. The run as a whole must still
// succeed, with each failure reported in its own event.
TEST_F(FaceTest, PhotosThatCannotBeLoadedFailAloneAndStayUnprocessed) {
    const auto grace = photos::load("grace_hopper_512x512.jpg");
    const auto good = add_photo("good.jpg", &grace);
    std::ofstream(dir_ / "notes.txt") << "plain text";
    // This URL answers, but not with an image, so the fetch works and the parsing fails. The next
    // one points to a port picked as free, where the connection itself should fail.
    const std::string health = "http://127.0.0.1:" + std::to_string(sidecar_->port()) + "/health";
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/x.jpg";
    // The two photos with URLs have no file on disk either, so there is nothing to fall back on
    // and the error of the URL is the one reported.
    const std::vector<ObjectId> bad = {add_photo("missing.jpg", nullptr), add_photo("notes.txt", nullptr),
                                       add_photo("answer-not-image.jpg", nullptr, health),
                                       add_photo("refused.jpg", nullptr, closed)};
    Recorded rec;
    auto result = detect(rec);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->message, "Processed 1/5 photos, detected 1 faces");
    auto failed = rec.with_status("failed");
    ASSERT_EQ(failed.size(), 4u);
    // Keyed by photo name, so the checks don't depend on the order in which the failures arrive.
    std::map<std::string, std::string> errors;
    for (const auto& f : failed) errors[f["photo_name"]] = f["error"];
    EXPECT_TRUE(errors["missing.jpg"].starts_with("Failed to load image: Image(")) << errors["missing.jpg"];
    EXPECT_TRUE(errors["notes.txt"].starts_with("Failed to load image: Image(")) << errors["notes.txt"];
    EXPECT_TRUE(errors["answer-not-image.jpg"].starts_with("Failed to load image: Unknown(\"Failed to parse image: "))
        << errors["answer-not-image.jpg"];
    EXPECT_TRUE(errors["refused.jpg"].starts_with("Failed to load image: Unknown(\"Failed to fetch image from URL: "))
        << errors["refused.jpg"];
    for (const auto& f : failed) EXPECT_TRUE(f["processing_time"].is_number());
    for (const auto& id : bad) {
        EXPECT_EQ(photo(id).is_processed, false);
        // No value means not yet examined, which differs from the 0 stored for a processed photo
        // without faces.
        EXPECT_EQ(photo(id).face_count, std::nullopt);
    }
    EXPECT_EQ(photo(good).face_count, 1);
    auto status = face::statistics::processing_status(*db_, event_, event_.to_hex());
    // One unprocessed photo is enough to keep the event from being reported as completed, and here
    // four are left.
    EXPECT_EQ((*status)["status"], "processing");
}

// A record's URL may be a bare object key (as the upload queue once stored it
// without a public base) or unreachable: the photo is read from the file it was
// uploaded from, else from its stored object.
TEST_F(FaceTest, PhotosWhoseUrlCannotBeFetchedAreReadFromTheFileOrTheStore) {
    // Declared before the storage client, so it is destroyed after it and the client never
    // outlives the server it talks to.
    peers::S3Peer peer;
    const auto r2 = test::storage_for(peer);

    const auto grace = photos::load("grace_hopper_512x512.jpg");
    const std::string key = "studios/" + user_.to_hex() + "/events/" + event_.to_hex() + "/photos/abc/";
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/x.jpg";
    // A bare key has no scheme or host to fetch from. add_photo has also written the file, so the
    // photo can be read from disk.
    const auto bare_key = add_photo("bare-key.jpg", &grace, key + "bare-key.jpg");
    const auto unreachable = add_photo("unreachable.jpg", &grace, closed);
    // Uploaded from a file that is gone since: only the store still has it.
    const auto stored_only = add_photo("stored-only.jpg", &grace, closed);
    // The upload reads the local file, so it has to come before the removal below.
    ASSERT_TRUE(r2->upload_file((dir_ / "stored-only.jpg").string(), key + "stored-only.jpg", "image/jpeg").ok());
    fs::remove(dir_ / "stored-only.jpg");
    // add_photo has no parameter for the object key, so it is added to the record afterwards. With
    // the file gone and the URL refused, this key is what leads to the stored copy.
    ASSERT_TRUE(db_->collection("photos")
                    .update_one(Document{{"_id", stored_only}},
                                Document{{"$set", Document{{"r2_key", key + "stored-only.jpg"}}}})
                    .ok());

    Recorded rec;
    face::event_detection::RunOptions options;
    // The option holds a plain pointer, so r2 must live until the run returns. The detect helper
    // doesn't set a storage, which is why this test calls the function directly.
    options.storage = r2.get();
    auto result =
        face::event_detection::detect_faces_in_event(*db_, event_, detector_, server_->watch(), rec.fn(), options);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->message, "Processed 3/3 photos, detected 3 faces");
    for (const auto& id : {bare_key, unreachable, stored_only}) EXPECT_EQ(photo(id).face_count, 1);
    // A photo rescued by a fallback counts as a plain success: the failed fetch must not show up
    // as a failed event.
    EXPECT_TRUE(rec.with_status("failed").empty());
}

// One photo serves all the runs. That works because a failed run leaves it unprocessed, so the
// next run picks it up again without force.
TEST_F(FaceTest, SidecarFaultsFailEachPhotoAndWriteNothing) {
    const auto grace = photos::load("grace_hopper_512x512.jpg");
    const auto id = add_photo("grace.jpg", &grace);
    // FAULT_PATHS names only the detection endpoint, so the health check still passes and the
    // fault first shows when a photo is sent. One case gives an error status, the other a body
    // that can't be parsed.
    struct Case {
        std::map<std::string, std::string> env;
        std::string error_prefix;
    } cases[] = {
        {{{"VELDANA_SIDECAR_FAULT_STATUS", "500"}, {"VELDANA_SIDECAR_FAULT_PATHS", "/api/process-image"}},
         "Face detection failed: FaceDetection(\"Python server error: "
         "{\\\"success\\\":false,\\\"error\\\":\\\"injected fault\\\"}\")"},
        {{{"VELDANA_SIDECAR_FAULT_MALFORMED", "1"}, {"VELDANA_SIDECAR_FAULT_PATHS", "/api/process-image"}},
         "Face detection failed: Unknown(\"Failed to parse response: "},
    };
    for (const auto& c : cases) {
        auto env = c.env;
        // The secret has to be right here, or the request could be refused for that reason and the
        // wrong error would be tested.
        env["VELDANA_SIDECAR_SECRET"] = kSecret;
        test::SidecarProcess faulty(env);
        ASSERT_TRUE(faulty.wait_healthy()) << faulty.output();
        python_server::PythonServer external(
            {}, python_server::ExternalSidecar{"http://127.0.0.1:" + std::to_string(faulty.port()), kSecret});
        const auto watch = external.watch();
        Recorded rec;
        auto result = detect(rec, false, &watch);
        // A fault in the sidecar doesn't fail the run itself; it shows in the count of 0/1 and in
        // the photo's own event.
        ASSERT_TRUE(result);
        EXPECT_EQ(result->message, "Processed 0/1 photos, detected 0 faces");
        auto failed = rec.with_status("failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with(c.error_prefix)) << failed[0]["error"];
        EXPECT_EQ(photo(id).is_processed, false);
    }
    // A wrong secret is refused by the sidecar; no sidecar at all is a clear error too.
    python_server::PythonServer wrong(
        {}, python_server::ExternalSidecar{"http://127.0.0.1:" + std::to_string(sidecar_->port()), "not-the-secret"});
    python_server::PythonServer none({}, std::nullopt);
    // The two servers are declared before this array, so they are still alive while their watches
    // are used.
    const struct {
        python_server::StatusWatch watch;
        std::string prefix;
    } refusals[] = {
        {wrong.watch(), "Face detection failed: FaceDetection(\"Python server error: "},
        {none.watch(), "Face detection failed: Unavailable(\"python server not yet running\")"},
    };
    for (const auto& r : refusals) {
        Recorded rec;
        ASSERT_TRUE(detect(rec, false, &r.watch));
        auto failed = rec.with_status("failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with(r.prefix)) << failed[0]["error"];
    }
    // After four failed runs the record is still as inserted, ready for a later attempt.
    EXPECT_EQ(photo(id).is_processed, false);
}

TEST_F(FaceTest, ClustersPutTheSamePersonTogether) {
    const auto grace = photos::load("grace_hopper_512x512.jpg");
    const auto messi = photos::load("messi5.jpg");
    std::map<std::string, std::string> label; // photo id → person
    // Four variants of each person, mirrored or resized, give embeddings that are close but not
    // identical, so clustering has to work by similarity and not by equality.
    const std::vector<std::pair<std::string, photos::Image>> set = {
        {"grace", grace},
        {"grace", photos::mirrored(grace)},
        {"grace", photos::scaled(grace, 0.7)},
        {"grace", photos::scaled(photos::mirrored(grace), 1.3)},
        {"messi", messi},
        {"messi", photos::mirrored(messi)},
        {"messi", photos::scaled(messi, 0.7)},
        {"messi", photos::scaled(photos::mirrored(messi), 1.4)},
    };
    // The index keeps the file names apart, from grace0.jpg to messi7.jpg; without it the variants
    // of one person would overwrite each other on disk.
    for (std::size_t i = 0; i < set.size(); ++i)
        label[add_photo(set[i].first + std::to_string(i) + ".jpg", &set[i].second).to_hex()] = set[i].first;
    Recorded rec;
    ASSERT_TRUE(detect(rec));

    auto clusters = face::clustering::cluster_event_faces(*db_, event_, 0.6f);
    ASSERT_TRUE(clusters) << clusters.error().debug();
    std::size_t faces = 0, majority = 0;
    for (const auto& c : *clusters) {
        std::map<std::string, std::size_t> people;
        for (const auto& id : c["photo_ids"]) ++people[label[id.get<std::string>()]];
        // The largest group in a cluster counts as its majority. A cluster of four grace and one
        // messi would add 5 to faces and 4 to majority, so it would lower the purity.
        std::size_t top = 0;
        for (const auto& [person, n] : people) top = std::max(top, n);
        faces += c["face_count"].get<std::size_t>();
        majority += top;
        // The float 0.6f widened to a double would print as 0.6000000238418579, so the threshold
        // has to be converted to its short decimal form before it goes into the JSON.
        EXPECT_EQ(c["similarity_threshold"].dump(), "0.6");
        const auto& rep = c["representative_face"];
        EXPECT_TRUE(label.count(rep["photo_id"]));
        EXPECT_GT(rep["photo_width"].get<int>(), 0);
    }
    const double purity = faces ? double(majority) / double(faces) : 0;
    std::printf("face clusters: %zu for %zu faces of 2 people, purity %.3f\n", clusters->size(), faces, purity);
    // The three checks need each other: eight clusters of one face would also have purity 1, and a
    // dropped face would not lower it. Only all 8 faces in 2 pure clusters pass.
    EXPECT_EQ(faces, set.size());
    EXPECT_EQ(purity, 1.0);
    EXPECT_EQ(clusters->size(), 2u);
    EXPECT_EQ((*clusters)[0]["cluster_id"].get<std::string>().substr(0, 8), "cluster_");
}

TEST_F(FaceTest, FaceSumsReadEveryNumericTypeTheStoreReturns) {
    // The value 2^40 doesn't fit in 32 bits and is held at the maximum instead of wrapping, 12.75
    // loses its fraction, and a string gives 0 even when it spells a number.
    const struct {
        bson::Value value;
        std::int32_t expected;
    } cases[] = {
        {bson::Value(std::int32_t(7)), 7},
        {bson::Value(std::int64_t(9)), 9},
        {bson::Value(std::int64_t(1) << 40), std::numeric_limits<std::int32_t>::max()},
        {bson::Value(12.75), 12},
        {bson::Value("3"), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(face::statistics::sum_as_count(&c.value), c.expected);
    EXPECT_EQ(face::statistics::sum_as_count(nullptr), 0);

    // Stored counts of three types sum to their total, not to 0.
    auto raw = db_->collection("photos");
    ASSERT_TRUE(
        raw.insert_one(Document{{"event_id", event_}, {"face_count", std::int32_t(2)}, {"is_processed", true}}));
    ASSERT_TRUE(
        raw.insert_one(Document{{"event_id", event_}, {"face_count", std::int64_t(3)}, {"is_processed", true}}));
    ASSERT_TRUE(raw.insert_one(Document{{"event_id", event_}, {"face_count", 4.0}, {"is_processed", false}}));
    auto stats = face::statistics::event_stats(*db_, event_);
    ASSERT_TRUE(stats);
    // face_count adds up all photos, 2 + 3 + 4 = 9. processed_faces is 2 because it counts the
    // photos marked as processed, not the faces in them.
    EXPECT_EQ(stats->dump(), R"({"photo_count":3,"face_count":9,"processed_faces":2})");
    auto status = face::statistics::processing_status(*db_, event_, "id-as-sent");
    ASSERT_TRUE(status);
    // Unlike event_stats, this total leaves out the unprocessed photo: 2 + 3 = 5.
    EXPECT_EQ((*status)["total_faces"], 5);
    // The id is returned as the caller sent it and is not derived from the event's ObjectId.
    EXPECT_EQ((*status)["event_id"], "id-as-sent");
    EXPECT_EQ((*status)["status"], "processing");
    // The guard refuses a malformed id before any photo is read.
    auto refused = auth::require_event_access(*auth_, *db_, "not-an-object-id");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), AppError::Variant::Validation);
}

TEST(DetectionSize, LongerSideFitsTheLimit) {
    using face::detection::detection_size;
    using face::detection::ImageSize;
    // The expected sizes fit a shorter side cut to whole pixels first, with the longer one
    // following from it. For 1281 x 100, 100 * 1280 / 1281 = 99.9 becomes 99, and 99 * 1281 / 100
    // = 1268.19 becomes 1268. A side never drops below 1, as 2000 x 1 shows, and 640 x 480 is not
    // enlarged.
    const struct {
        std::uint32_t w, h;
        ImageSize sent;
    } cases[] = {
        {1280, 1280, {1280, 1280}}, {4000, 3000, {1280, 960}}, {1300, 1000, {1279, 984}},
        {1281, 100, {1268, 99}},    {2000, 1, {1, 1}},         {640, 480, {640, 480}},
    };
    for (const auto& c : cases) EXPECT_EQ(detection_size(c.w, c.h), c.sent) << c.w << "x" << c.h;
}

// A photo's file goes to detection as its decoded image would: same sizes,
// and from the DCT-scaled decode pixels within 38 dB PSNR of the full one's.
TEST(DetectionJpeg, FromThePhotosBytesAsFromItsImage) {
    namespace img = storage::image;
    const std::uint32_t w = 3000, h = 2000; // decoded at 1/2: 1500 x 1000 covers 1280 x 853
    img::Image photo{w, h, 3, img::SampleType::U8, {}};
    photo.data.resize(photo.row_size() * h);
    // A fixed seed gives the same noise on every run, so the PSNR measured below doesn't vary by
    // chance.
    std::uint32_t seed = 46;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The top four
            // bits give 0 to 15, and taking off 8 makes noise from -8 to 7.
            seed = seed * 1103515245u + 12345u;
            const int noise = static_cast<int>(seed >> 28) - 8;
            std::uint8_t* p = photo.data.data() + (std::size_t(y) * w + x) * 3;
            // Red rises from 40 to 199 across the width, green falls from 200 to 81 down the
            // height, and blue switches between 90 and 150 in cells of 37 x 41 pixels. The picture
            // thus has smooth areas as well as hard edges for the scaling to deal with.
            p[0] = static_cast<std::uint8_t>(std::clamp(int(40 + 160 * x / w) + noise, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(int(200 - 120 * y / h) + noise, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(int(90 + 60 * ((x / 37 + y / 41) % 2)) + noise, 0, 255));
        }
    const auto file = img::encode_jpeg(photo, 92, 0);
    ASSERT_TRUE(file.ok());
    // The explicit span selects the overload that takes the encoded file; the call below takes a
    // decoded image.
    const auto from_bytes = face::detection::detection_jpeg(std::span<const std::uint8_t>(*file));
    const auto from_image = face::detection::detection_jpeg(*img::decode(*file));
    ASSERT_TRUE(from_bytes.ok() && from_image.ok());
    EXPECT_EQ(from_bytes->sent, from_image->sent);
    // The original must be the full 3000 x 2000 and not the 1500 x 1000 of the reduced decode,
    // because boxes are scaled back by it.
    EXPECT_EQ(from_bytes->original, (face::detection::ImageSize{w, h}));
    EXPECT_EQ(from_image->original, from_bytes->original);
    const auto a = img::decode(from_bytes->bytes), b = img::decode(from_image->bytes);
    ASSERT_TRUE(a.ok() && b.ok());
    // The loop below indexes both buffers with one counter, so a difference in size has to stop
    // the test here.
    ASSERT_EQ(a->data.size(), b->data.size());
    double se = 0;
    for (std::size_t i = 0; i < a->data.size(); ++i) se += std::pow(double(a->data[i]) - double(b->data[i]), 2);
    // PSNR is 10 * log10(255^2 / mean squared error), so 38 dB allows a mean squared error of
    // about 10.3, or some 3.2 levels per sample. The floor of 1e-9 avoids a division by zero when
    // the two images are identical.
    EXPECT_GE(10 * std::log10(255.0 * 255.0 * static_cast<double>(a->data.size()) / std::max(se, 1e-9)), 38.0);
}

TEST(PythonFaceResponse, StrictReaderTable) {
    using face::detection::read_python_face_response;
    // The extra key x is there to show that unknown fields within a face are ignored.
    const std::string face =
        R"({"face_id":"f","embedding":[1,0.5],"bbox":[1,2,11,22],"confidence":0.9,"face_area":200,"x":1})";
    // Key order, unknown keys and a count that disagrees with the list are all accepted, and so is
    // the form with arrays in place of objects. A missing or repeated key, a negative count, a
    // fractional or three-number bbox and a cut-off body are refused.
    const struct {
        std::string body;
        bool ok;
        std::size_t faces;
    } cases[] = {
        {R"({"success":true,"faces_detected":1,"faces":[)" + face + "]}", true, 1},
        {R"({"faces":[],"faces_detected":3,"success":false,"extra":1})", true, 0},
        {R"([true,0,[["f",[1],[0,0,1,1],0.5,1]]])", true, 1},
        {R"({"success":true,"faces_detected":1})", false, 0},
        {R"({"success":true,"success":true,"faces_detected":0,"faces":[]})", false, 0},
        {R"({"success":true,"faces_detected":-1,"faces":[]})", false, 0},
        {R"({"success":true,"faces_detected":0,"faces":[{"face_id":"f","embedding":[],"bbox":[12.5,0,1,1],"confidence":1,"face_area":1}]})",
         false, 0},
        {R"({"success":true,"faces_detected":0,"faces":[{"face_id":"f","embedding":[],"bbox":[0,0,1],"confidence":1,"face_area":1}]})",
         false, 0},
        {"{\"success\": true, \"faces_detected\": ", false, 0},
    };
    for (const auto& c : cases) {
        auto r = read_python_face_response(c.body);
        // Has to stop the test on a mismatch, since the faces may only be read from a result that
        // holds a value.
        ASSERT_EQ(r.ok(), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(r->faces.size(), c.faces);
        }
    }
    // Corners become x, y, width and height, scaled back to the original.
    face::detection::PythonFace f;
    // The corners give a box 100 wide and 50 high. Both sides scale by 4000 / 1280 = 3000 / 960 =
    // 3.125, so x is 10 * 3.125 = 31.25 and the width 100 * 3.125 = 312.5.
    f.bbox = {10, 20, 110, 70};
    auto d = face::detection::to_detected_face(f, {1280, 960}, {4000, 3000});
    EXPECT_FLOAT_EQ(d.bounding_box.x, 31.25f);
    EXPECT_FLOAT_EQ(d.bounding_box.y, 62.5f);
    EXPECT_FLOAT_EQ(d.bounding_box.width, 312.5f);
    EXPECT_FLOAT_EQ(d.bounding_box.height, 156.25f);
}

} // namespace
