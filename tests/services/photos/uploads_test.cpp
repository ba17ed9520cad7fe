/*
 * Runs the upload and cover commands end to end: files are written to a scratch directory, sent
 * through the real storage client to a local S3 peer, and then checked in the database, in the
 * store's key listing and over HTTP. One peer serves the whole suite, while the storage client,
 * the upload locks, the object ledger and the directory belong to a single test. The tests cover
 * single, listed, racing and folder uploads, then covers from data URLs and files. A recurring
 * check is that a refused upload leaves neither a record nor an object behind, or leaves the
 * object to the deletion queue.
 */
#include "background/deletion_queue.hpp"
#include "http/client.hpp"
#include "peers/s3_peer.hpp"
#include "photos/covers.hpp"
#include "photos/direct_upload.hpp"
#include "storage/file_bytes.hpp"
#include "support/events_fixture.hpp"
#include "support/files.hpp"
#include "support/image_fixtures.hpp"
#include "support/sha256.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

// Direct uploads and covers against the S3 test peer and the embedded store.
namespace veldana::test {
namespace {

using bson::Document;
using bson::ObjectId;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Fixture that joins the database and studios of EventsFixture to a peer shared by the suite.
// Objects stored by one test are still in the peer during the next, so the tests look only under
// the prefix of their own user and event.
class Uploads : public EventsFixture {
protected:
    static void SetUpTestSuite() {
        peers::S3PeerOptions o;
        // Lets the tests fetch an object by its public URL with a plain unsigned GET.
        o.public_read = true;
        peer_ = new peers::S3Peer(o);
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        EventsFixture::SetUp();
        storage::r2_simple::R2Settings s;
        s.endpoint = peer_->endpoint();
        // The bucket goes into the path of the URL, because the peer listens on a bare endpoint
        // without a host name for each bucket.
        s.path_style = true;
        s.access_key_id = peer_->options().access_key;
        s.secret_access_key = peer_->options().secret_key;
        s.bucket = peer_->options().bucket;
        // A public base with a path of its own, readable through the peer.
        s.public_url = peer_->endpoint() + "/" + s.bucket + "/";
        storage_.emplace(s);
        // The ledger is built on the database of the base fixture, so the base SetUp has to run
        // before this.
        ledger_ = background::object_ledger(*db_);
        dir_ = scratch() / "files";
        // Clears whatever an earlier test left, so a folder listing or a missing-file check never
        // meets old files.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    // Equal arguments give equal bytes, which the duplicate checks rely on; a different tone gives
    // a different picture. The coordinates wrap past 255, which does no harm because only the
    // bytes matter.
    static std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, std::uint8_t tone) {
        return fixtures::jpeg(fixtures::rgb_image(w, h, [tone](std::uint32_t x, std::uint32_t y) {
            return fixtures::Rgb{tone, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)};
        }));
    }
    // The name may hold a relative path: "n3/one.jpg" lands in a subdirectory, and
    // "../earlier.jpg" beside dir_, out of reach of a test that lists it.
    std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::string path = (dir_ / name).string();
        fixtures::write_file(path, bytes);
        return path;
    }
    std::vector<std::string> keys(const std::string& prefix) { return *storage_->list_all_keys(prefix); }
    // The id must be valid and its record must exist, since both results are used unchecked.
    Document photo(const std::string& id) {
        return db_->collection("photos").find_one(Document{{"_id", *ObjectId::from_hex(id)}})->value();
    }
    // Gives an empty string when the event has no such photo, so a test can assert absence by
    // comparing with "".
    std::string photo_id_of(const ObjectId& event, const std::string& filename) {
        auto doc = db_->collection("photos").find_one(Document{{"event_id", event}, {"filename", filename}});
        return doc.ok() && doc->has_value() ? (**doc).get("_id")->as_object_id().to_hex() : std::string();
    }
    // Gives nothing unless the object answers 200, so comparing the result with a type also proves
    // that the object is there and publicly readable.
    std::optional<std::string> content_type_of(const std::string& url) {
        auto got = http::Client().get(url);
        if (!got.ok() || got->status != 200) return std::nullopt;
        auto ct = got->header("Content-Type");
        return ct ? std::optional<std::string>(std::string(*ct)) : std::nullopt;
    }

    static peers::S3Peer* peer_;
    std::optional<storage::R2Storage> storage_;
    // All uploads of a test must share this one object; with locks of their own, racing uploads
    // would not wait for each other.
    photos::same_content::UploadLocks locks_;
    photos::ObjectLedger ledger_;
    fs::path dir_;
};
peers::S3Peer* Uploads::peer_ = nullptr;

TEST_F(Uploads, SinglePhotoRecordKeysAndDuplicates) {
    const ObjectId event = add_event(*a_, "Gala");
    // The id is sent in upper case on purpose. The keys must still be built from the lower-case
    // form, or one event would spread over two prefixes.
    std::string upper = event.to_hex();
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    const std::string user = user_of(*a_).to_hex();

    // A PNG under an upper-case .PNG name: the type comes from the bytes.
    const auto png = fixtures::encode_as(".png", fixtures::rgb_image(40, 30, [](auto, auto) {
                                             return fixtures::Rgb{1, 2, 3};
                                         }));
    auto outcome =
        photos::upload_single_photo(*db_, *storage_, locks_, ledger_, user_of(*a_), upper, file("B.PNG", png));
    ASSERT_TRUE(outcome.ok()) << outcome.error().error.debug();
    const Document stored = photo(outcome.value());
    // The record's own id in the key: no later write can share the object.
    const std::string key = "studios/" + user + "/events/" + event.to_hex() + "/photos/" + *outcome + "/B.PNG";
    EXPECT_EQ(stored.get("r2_key")->as_string(), key);
    EXPECT_EQ(stored.get("s3_url")->as_string(), storage_->object_url(key));
    EXPECT_EQ(stored.get("mime_type")->as_string(), "image/png");
    EXPECT_EQ(stored.get("width")->as_int64(), 40);
    EXPECT_EQ(stored.get("height")->as_int64(), 30);
    EXPECT_EQ(stored.get("studio_id")->as_object_id(), user_of(*a_));
    // The thumbnail key repeats the photo's id and full file name and adds .jpg, so a PNG ends in
    // .PNG.jpg.
    EXPECT_EQ(stored.get("thumbnail_r2_key")->as_string(),
              "studios/" + user + "/events/" + event.to_hex() + "/thumbs/" + *outcome + "/B.PNG.jpg");
    EXPECT_FALSE(stored.contains("folder_name"));
    EXPECT_EQ(content_type_of(stored.get("s3_url")->as_string()), "image/png");
    EXPECT_EQ(stored_event(event).get("photos")->as_array().size(), 1u);
    // Objects under one prefix only, whatever case the id was sent in.
    EXPECT_EQ(keys("studios/" + user + "/events/" + event.to_hex() + "/").size(), 2u);
    EXPECT_TRUE(keys("studios/" + user + "/events/" + upper).empty());

    // Different bytes under a taken name. Only the last component counts, so the subdirectory x
    // does not make the name a new one.
    auto same_name = photos::upload_single_photo(*db_, *storage_, locks_, ledger_, user_of(*a_), event.to_hex(),
                                                 file("x/B.PNG", picture(8, 8, 9)));
    ASSERT_FALSE(same_name.ok());
    EXPECT_TRUE(same_name.error().duplicate);
    EXPECT_EQ(same_name.error().error.display(), "Unknown error: Photo 'B.PNG' already exists in this event");

    // The reverse case: a free name with bytes already stored. The message gives the name of the
    // photo that holds them.
    auto same_bytes = photos::upload_single_photo(*db_, *storage_, locks_, ledger_, user_of(*a_), event.to_hex(),
                                                  file("copy.png", png));
    ASSERT_FALSE(same_bytes.ok());
    EXPECT_TRUE(same_bytes.error().duplicate);
    EXPECT_EQ(same_bytes.error().error.display(), "Unknown error: Duplicate found: Photo already exists as 'B.PNG'");

    // Another studio stores the same bytes in its own event and learns nothing of the first.
    const ObjectId theirs = add_event(*b_, "Theirs");
    auto other = photos::upload_single_photo(*db_, *storage_, locks_, ledger_, user_of(*b_), theirs.to_hex(),
                                             file("mine.png", png));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(photo(other.value()).get("r2_key")->as_string(),
              "studios/" + user_of(*b_).to_hex() + "/events/" + theirs.to_hex() + "/photos/" + *other + "/mine.png");

    // Not an image, and a missing file: failures, not duplicates.
    auto text = photos::upload_single_photo(*db_, *storage_, locks_, ledger_, user_of(*a_), event.to_hex(),
                                            file("notes.jpg", {'h', 'i'}));
    ASSERT_FALSE(text.ok());
    EXPECT_FALSE(text.error().duplicate);
    auto missing = photos::upload_single_photo(*db_, *storage_, locks_, ledger_, user_of(*a_), event.to_hex(),
                                               (dir_ / "gone.jpg").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().error.kind(), "io");

    // Refusals of the arguments themselves are of no kind of their own.
    const struct {
        std::string event, path, display;
    } refused[] = {
        {event.to_hex(), (dir_ / "..").string(), "Unknown error: Invalid file name"},
        {"not-an-id", file("fine.png", png), "Unknown error: Invalid event ID"},
    };
    for (const auto& c : refused) {
        auto r = photos::upload_single_photo(*db_, *storage_, locks_, ledger_, user_of(*a_), c.event, c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().error.kind(), "unknown") << c.path;
        EXPECT_EQ(r.error().error.display(), c.display) << c.path;
    }
}

// A direct upload is recorded with its thumbnail and size or not at all: a
// thumbnail the store refuses fails the file, and the photo object it left is
// cleaned up; a file that only begins like a JPEG is refused before anything
// is sent.
TEST_F(Uploads, DirectPhotoIsRecordedWholeOrNotAtAll) {
    peers::S3PeerOptions po;
    // The peer refuses a single PUT whose key contains /thumbs/. The photo itself goes up, its
    // thumbnail does not, and the second attempt below passes in full.
    po.env["S3PEER_REFUSE_PUTS_CONTAINING"] = "/thumbs/";
    po.env["S3PEER_REFUSE_PUTS"] = "1";
    peers::S3Peer refusing(po);
    storage::r2_simple::R2Settings s;
    s.endpoint = refusing.endpoint();
    s.path_style = true;
    s.access_key_id = po.access_key;
    s.secret_access_key = po.secret_key;
    s.bucket = po.bucket;
    // Shared ownership because the sweeper's dependencies take the store as a shared pointer.
    const auto store = std::make_shared<storage::R2Storage>(s);
    const ObjectId event = add_event(*a_, "Gala");
    const std::string prefix = "studios/" + user_of(*a_).to_hex() + "/events/" + event.to_hex() + "/";
    const std::string path = file("t.jpg", picture(40, 30, 7));

    auto refused = photos::upload_single_photo(*db_, *store, locks_, ledger_, user_of(*a_), event.to_hex(), path);
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().duplicate);
    EXPECT_EQ(*db_->collection("photos").count_documents(Document{{"event_id", event}}), 0);
    EXPECT_EQ(store->list_all_keys(prefix)->size(), 1u) << "the photo went up before its thumbnail was refused";
    // The object left behind was already claimed for deletion, so one pass of the sweeper finds
    // exactly one job and empties the prefix.
    EXPECT_EQ(*background::drain_deletion_jobs(background::SweeperDeps{*db_, store, nullptr}, {}), 1u);
    EXPECT_TRUE(store->list_all_keys(prefix)->empty());

    // The same file again is no duplicate, because the failed attempt left no record to match its
    // name or its bytes.
    auto stored = photos::upload_single_photo(*db_, *store, locks_, ledger_, user_of(*a_), event.to_hex(), path);
    ASSERT_TRUE(stored.ok()) << stored.error().error.debug();
    const Document record = photo(*stored);
    EXPECT_EQ(record.get("width")->as_int64(), 40);
    const std::string thumb = record.get("thumbnail_r2_key")->as_string();
    EXPECT_TRUE(store->download(thumb).ok());
    auto left = store->list_all_keys(prefix);
    EXPECT_EQ(std::set<std::string>(left->begin(), left->end()),
              (std::set<std::string>{record.get("r2_key")->as_string(), thumb}));
    // A claim still open after success would let the sweeper delete the objects of a live record.
    EXPECT_TRUE(db_->collection("deletion_jobs").find(Document{})->to_vector()->empty()) << "its claim is settled";

    // The first three bytes are the JPEG signature, enough to pass for an image until it is
    // decoded. Each pass doubles the text, so five passes make 32 copies.
    std::string text = "\xFF\xD8\xFF but a text file all the same\n";
    for (int i = 0; i < 5; ++i) text += text;
    auto fake = photos::upload_single_photo(*db_, *store, locks_, ledger_, user_of(*a_), event.to_hex(),
                                            file("fake.jpg", std::vector<std::uint8_t>(text.begin(), text.end())));
    ASSERT_FALSE(fake.ok());
    // Only the start of the message is compared, since the rest is the decoder's own wording.
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(fake.error().error.display().rfind("Validation error: cannot decode fake.jpg: ", 0), 0u)
        << fake.error().error.display();
    EXPECT_EQ(store->list_all_keys(prefix)->size(), 2u) << "nothing of it was sent";
}

// The answer names what was stored and each file refused, duplicates apart
// from failures; no refusal costs the other files.
TEST_F(Uploads, UploadPhotosAnswersStoredIdsAndEachRefusal) {
    const ObjectId event = add_event(*a_, "Gala");
    const std::string first = file("1.jpg", picture(16, 16, 1));
    const std::string third = file("3.jpg", picture(16, 16, 3));
    // Same arguments as 1.jpg and therefore the same bytes, so this one is refused for its
    // content, not for its name.
    const std::string copy = file("copy.jpg", picture(16, 16, 1));
    EXPECT_EQ(photos::upload_photos(*db_, *storage_, locks_, ledger_, user_of(*a_), event.to_hex(), {}).to_json(),
              Json::parse(R"({"photo_ids": [], "failed": [], "duplicates": []})"));
    const std::string missing = (dir_ / "2.jpg").string();
    // The missing file stands between two good ones to show that the upload goes on after it.
    auto r = photos::upload_photos(*db_, *storage_, locks_, ledger_, user_of(*a_), event.to_hex(),
                                   {first, missing, third, copy});
    ASSERT_EQ(r.photo_ids.size(), 2u);
    // Ids follow the order of the paths given, with the refused files left out rather than marked
    // by a gap.
    EXPECT_EQ(r.photo_ids[0], photo_id_of(event, "1.jpg"));
    EXPECT_EQ(r.photo_ids[1], photo_id_of(event, "3.jpg"));
    const Json answer = r.to_json();
    ASSERT_EQ(answer["failed"].size(), 1u);
    // A refused file is named by the full path the caller passed, so the caller can match it to
    // its own list.
    EXPECT_EQ(answer["failed"][0]["file"], missing);
    EXPECT_EQ(answer["failed"][0]["error"]["kind"], "io");
    ASSERT_EQ(answer["duplicates"].size(), 1u);
    EXPECT_EQ(answer["duplicates"][0]["file"], copy);
    EXPECT_EQ(answer["duplicates"][0]["error"]["message"],
              "Unknown error: Duplicate found: Photo already exists as '1.jpg'");
    // Only the missing file is logged as a failure; the duplicate is not.
    EXPECT_EQ(logs().with_message("Failed to upload photo").size(), 1u);
    EXPECT_EQ(*db_->collection("photos").count_documents(Document{{"event_id", event}}), 2);
}

// Uploads racing on one content or one name: one record, whose hash, size and
// object are those of the bytes it stored.
TEST_F(Uploads, RacingDirectUploadsStoreOneRecord) {
    const ObjectId event = add_event(*a_, "Gala");
    const std::string hex = event.to_hex();
    struct Case {
        const char* what;
        std::function<std::string(int)> path;
    };
    const auto same = picture(32, 32, 5);
    // The first case races on the content, the second on the name. Each path function writes its
    // file and returns the path.
    const Case cases[] = {
        {"one file under many names", [&](int i) { return file("same-" + std::to_string(i) + ".jpg", same); }},
        {"many files under one name",
         [&](int i) {
             // One directory cannot hold twenty files called one.jpg, so each upload gets its own.
             // The tone i makes every file's content different.
             fs::create_directories(dir_ / ("n" + std::to_string(i)));
             return file("n" + std::to_string(i) + "/one.jpg", picture(32, 32, static_cast<std::uint8_t>(i)));
         }},
    };
    constexpr int kUploads = 20;
    for (const auto& c : cases) {
        // Starts each case without records, or the second would be judged against the photo kept
        // from the first.
        ASSERT_TRUE(db_->collection("photos").delete_many(Document{}).ok());
        std::vector<std::string> paths;
        // All files are written before a thread starts, so the threads do nothing but upload.
        for (int i = 0; i < kUploads; ++i) paths.push_back(c.path(i));
        // One slot for each thread, sized up front. No two threads touch the same slot, so the
        // vector needs no lock.
        std::vector<std::optional<photos::UploadOutcome>> outcomes(kUploads);
        // Holds every thread until all twenty have arrived, so the uploads overlap instead of
        // running one after another.
        std::latch start(kUploads);
        {
            // The threads join when this block ends, and only then are the outcomes read.
            std::vector<std::jthread> threads;
            for (int i = 0; i < kUploads; ++i) {
                threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    outcomes[i] =
                        photos::upload_single_photo(*db_, *storage_, locks_, ledger_, user_of(*a_), hex, paths[i]);
                });
            }
        }
        int stored = 0;
        for (const auto& o : outcomes) {
            if (o->ok()) {
                ++stored;
                continue;
            }
            // A loser has to be told it is a duplicate; any other error means the race broke the
            // upload.
            EXPECT_TRUE(o->error().duplicate) << c.what << ": " << o->error().error.debug();
        }
        EXPECT_EQ(stored, 1) << c.what;
        auto records = *db_->collection("photos").find(Document{{"event_id", event}})->to_vector();
        ASSERT_EQ(records.size(), 1u) << c.what;
        // Fetches the object the record points to and compares its hash and size. In the second
        // case all files differ, so a record mixing one upload's hash with another's object would
        // show here.
        auto bytes = http::Client().get(records[0].get("s3_url")->as_string());
        ASSERT_TRUE(bytes.ok() && bytes->status == 200) << c.what;
        EXPECT_EQ(md5_hex(bytes->body), records[0].get("hash")->as_string()) << c.what;
        EXPECT_EQ(static_cast<std::size_t>(records[0].get("file_size")->as_int64()), bytes->body.size()) << c.what;
    }
}

TEST_F(Uploads, FolderUploadProgressAndOutcomes) {
    const ObjectId event = add_event(*a_, "Gala");
    const auto dup_bytes = picture(20, 20, 7);
    // Already in the event: the folder's copy is a duplicate.
    ASSERT_TRUE(photos::upload_single_photo(*db_, *storage_, locks_, ledger_, user_of(*a_), event.to_hex(),
                                            file("../earlier.jpg", dup_bytes))
                    .ok());
    const fs::path folder = dir_ / "shoot";
    // The subdirectory shows that the upload does not descend: e.jpg inside it is never counted.
    fs::create_directories(folder / "sub");
    fixtures::write_file((folder / "IMG_1.JPG").string(), picture(24, 12, 1));
    fixtures::write_file(
        (folder / "b.png").string(),
        fixtures::encode_as(".png", fixtures::rgb_image(5, 6, [](auto, auto) { return fixtures::Rgb{}; })));
    // The bytes are a good JPEG, but .tif is not among the extensions taken, so the file is passed
    // over silently and is not a failure.
    fixtures::write_file((folder / "c.tif").string(), picture(8, 8, 2));
    // The extension is taken but the three bytes are no image, so this one becomes the failed
    // file.
    fixtures::write_file((folder / "d.heic").string(), {'n', 'o', 't'});
    fixtures::write_file((folder / "dup.jpeg").string(), dup_bytes);
    fixtures::write_file((folder / "sub" / "e.jpg").string(), picture(8, 8, 3));
    fixtures::write_file((dir_ / "outside.jpg").string(), picture(9, 9, 4));
    // Links are no files of the folder, wherever they point: a photo outside it,
    // or /proc/self/mem, which would fail mid-read.
    fs::create_symlink(dir_ / "outside.jpg", folder / "linked.jpg");
    fs::create_symlink("/proc/self/mem", folder / "unreadable.jpg");
    // A directory with a photo's name is not a file either. Four entries remain: IMG_1.JPG, b.png,
    // d.heic and dup.jpeg.
    fs::create_directories(folder / "dir.jpg");

    std::mutex mu;
    std::vector<photos::UploadProgressPayload> seen;
    // Guarded by a mutex because progress may be reported from several threads. Returning ok tells
    // the upload that the event was delivered.
    auto sink = [&](const photos::UploadProgressPayload& p) {
        std::lock_guard lock(mu);
        seen.push_back(p);
        return ok_status();
    };
    auto r = photos::upload_photos_from_folder(*db_, *storage_, locks_, ledger_, user_of(*a_), event.to_hex(),
                                               folder.string(), sink);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    const Json result = r->to_json();
    // Files may finish in any order, so the lists are sorted before they are compared.
    auto sorted = [](Json list) {
        std::vector<std::string> v = list.get<std::vector<std::string>>();
        std::sort(v.begin(), v.end());
        return v;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(result["total_uploaded"], 2); // IMG_1.JPG, b.png
    EXPECT_EQ(sorted(result["failed_files"]), (V{"d.heic"}));
    EXPECT_EQ(sorted(result["duplicate_files"]), (V{"dup.jpeg"}));
    EXPECT_EQ(result["total_failed"], 1);
    EXPECT_EQ(result["total_duplicates"], 1);
    EXPECT_EQ(photo_id_of(event, "linked.jpg"), "");

    // scanning, 4 pending, 4 uploading, then 4 final events.
    ASSERT_EQ(seen.size(), 13u);
    EXPECT_EQ(seen[0].status, "scanning");
    EXPECT_EQ(seen[0].file, folder.string());
    // While scanning the number of files is not known yet, so the event carries no progress.
    EXPECT_FALSE(seen[0].progress);
    for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(seen[i].status, "pending") << i;
    for (std::size_t i = 5; i <= 8; ++i) EXPECT_EQ(seen[i].status, "uploading") << i;
    // Keyed by file name because the final events have no fixed order.
    std::map<std::string, std::string> final_status;
    for (std::size_t i = 9; i < seen.size(); ++i) {
        final_status[seen[i].file] = seen[i].status;
        EXPECT_EQ(seen[i].total_files, 4u);
        EXPECT_FALSE(seen[i].to_json().contains("type"));
        if (seen[i].status == "duplicate") {
            // A duplicate counts as finished, with full progress and a note in the error field,
            // while a failure goes back to 0.
            EXPECT_EQ(seen[i].progress, 100u);
            EXPECT_EQ(seen[i].error, "Duplicate photo skipped");
        }
        if (seen[i].status == "failed") {
            EXPECT_EQ(seen[i].progress, 0u);
            EXPECT_TRUE(seen[i].error && seen[i].error->starts_with("Upload failed: "));
        }
    }
    EXPECT_EQ(final_status["d.heic"], "failed");
    EXPECT_EQ(final_status["dup.jpeg"], "duplicate");
    EXPECT_FALSE(final_status.contains("linked.jpg"));
    // The last event accounts for every file: 2 uploaded, 1 failed and 1 duplicate.
    EXPECT_EQ(seen.back().completed_files + seen.back().failed_files + seen.back().duplicate_files, 4u);

    // A file the listing took, swapped for a link before it is read: refused, its target not read.
    auto swapped = photos::upload_single_photo(*db_, *storage_, locks_, ledger_, user_of(*a_), event.to_hex(),
                                               (folder / "linked.jpg").string());
    ASSERT_FALSE(swapped.ok());
    EXPECT_FALSE(swapped.error().duplicate);
    EXPECT_NE(swapped.error().error.text().find(storage::file_bytes::kLinkRefused), std::string::npos)
        << swapped.error().error.debug();
    EXPECT_EQ(photo_id_of(event, "linked.jpg"), "");

    // The sink is reused, so the old events are dropped to let the count below speak of this call
    // alone.
    seen.clear();
    auto empty = photos::upload_photos_from_folder(*db_, *storage_, locks_, ledger_, user_of(*a_), event.to_hex(),
                                                   (folder / "sub" / "none").string(), sink);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind(), "io");
    // The scanning event goes out before the directory is read, so even a folder that does not
    // exist produces one event and then the error.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, "scanning");
}

TEST_F(Uploads, CoversFromDataUrlsAndFiles) {
    const ObjectId event = add_event(*a_, "Gala");
    const std::string id = event.to_hex();
    const std::string user = user_of(*a_).to_hex();
    std::vector<std::string> queued;
    // Stands in for the real clean-up: it only notes the keys handed over, so the test can tell
    // which object was given up, and when.
    photos::ObjectCleanup cleanup = [&](const ObjectId&, const ObjectId&, std::vector<std::string> keys) {
        queued.insert(queued.end(), keys.begin(), keys.end());
        return ok_status();
    };
    const auto png = fixtures::encode_as(".png", fixtures::rgb_image(6, 4, [](auto, auto) { return fixtures::Rgb{}; }));
    const auto jpg = picture(6, 4, 5);

    // Each refusal in its order: prefix, orientation, comma, base64, not an image.
    struct Refusal {
        std::string data;
        std::string orientation;
        std::string message;
    };
    // The first row has a bad prefix and a bad orientation, and the prefix is the one reported,
    // which fixes the order of those checks. "Portrait" is refused because letter case counts.
    // "aGk=" is valid base64 for "hi" and so gets as far as the image check.
    const std::vector<Refusal> refusals = {
        {"data:text/plain;base64,aGk=", "Portrait", "Validation error: invalid image data format"},
        {"data:image", "portrait", "Validation error: invalid image data format"},
        {data_url("data:image/png;base64", png), "Portrait",
         "Validation error: orientation must be 'portrait' or 'landscape'"},
        {"data:image/png;base64", "portrait", "Validation error: invalid data URL: missing comma"},
        {"data:image/png;base64,aGk", "portrait", "Validation error: base64 decode failed: Invalid input length"},
        {"data:image/png;base64,aGk=", "portrait", "Validation error: cover image data is not an image"},
    };
    for (const auto& c : refusals) {
        auto r = photos::upload_cover_image(*db_, *a_, *storage_, id, c.data, c.orientation, ledger_, cleanup);
        ASSERT_FALSE(r.ok()) << c.data;
        EXPECT_EQ(r.error().display(), c.message) << c.data;
    }
    // No refusal may leave an object behind, so nothing is sent before every check has passed.
    EXPECT_TRUE(keys("studios/" + user + "/events/" + id + "/covers/").empty());

    // A GIF header over PNG bytes: stored as what the bytes are.
    auto portrait = photos::upload_cover_image(*db_, *a_, *storage_, id, data_url("data:image/gif", png), "portrait",
                                               ledger_, cleanup);
    ASSERT_TRUE(portrait.ok()) << portrait.error().debug();
    // Each save under a key of its own, in a folder of its own.
    const std::string covers = "studios/" + user + "/events/" + id + "/covers/";
    ASSERT_TRUE(portrait->starts_with(storage_->object_url(covers))) << *portrait;
    ASSERT_TRUE(portrait->ends_with("/portrait.png")) << *portrait;
    // The URL is the public base followed by the key, so cutting off the length of the base leaves
    // the key, the form in which the clean-up receives it.
    const std::string png_key = portrait->substr(storage_->object_url("").size());
    // The part between the prefix and the file name is 24 characters long, the length of an
    // ObjectId in hex.
    EXPECT_EQ(png_key.size(), covers.size() + 24 + std::string("/portrait.png").size());
    EXPECT_EQ(content_type_of(*portrait), "image/png");
    EXPECT_EQ(stored_event(event).get("portrait_cover_url")->as_string(), *portrait);
    // The same bytes again go under a new key: the earlier object is queued,
    // and its clean-up can never take the new one.
    auto again = photos::upload_cover_image(*db_, *a_, *storage_, id, data_url("data:image/png;base64", png),
                                            "portrait", ledger_, cleanup);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(*again, *portrait);
    EXPECT_EQ(queued, std::vector<std::string>{png_key});
    // Emptied after each check so that every comparison covers the keys of one command only.
    queued.clear();
    // A JPEG replaces it: the second PNG object is queued.
    auto replaced = photos::upload_cover_image(*db_, *a_, *storage_, id, data_url("data:image/jpeg;base64", jpg),
                                               "portrait", ledger_, cleanup);
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(queued, std::vector<std::string>{again->substr(storage_->object_url("").size())});
    queued.clear();

    // From a file: imageType checked before anything is stored.
    const std::string landscape_file = file("wide_shot.jpg", jpg);
    auto wrong = photos::upload_cover_image_to_r2(*db_, *a_, *storage_, id, landscape_file, "square", ledger_, cleanup);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().display(), "Validation error: orientation must be 'portrait' or 'landscape'");
    EXPECT_TRUE(keys("studios/" + user + "/events/" + id + "/covers/square").empty());
    auto wide =
        photos::upload_cover_image_to_r2(*db_, *a_, *storage_, id, landscape_file, "landscape", ledger_, cleanup);
    ASSERT_TRUE(wide.ok()) << wide.error().debug();
    EXPECT_TRUE((*wide)["key"].get<std::string>().starts_with(covers)) << (*wide)["key"];
    // A cover from a file keeps the original name behind the orientation, while one from a data
    // URL has only the orientation.
    EXPECT_TRUE((*wide)["key"].get<std::string>().ends_with("/landscape_wide_shot.jpg")) << (*wide)["key"];
    EXPECT_EQ(content_type_of((*wide)["url"].get<std::string>()), "image/jpeg");
    EXPECT_EQ(stored_event(event).get("landscape_cover_url")->as_string(), (*wide)["url"]);

    // Removal clears the URL and queues the object; a second removal still succeeds.
    EXPECT_TRUE(*photos::delete_cover_image(*db_, *a_, *storage_, id, "landscape", cleanup));
    // The key returned by the upload must be the very key the removal works out from the stored
    // URL.
    EXPECT_EQ(queued, std::vector<std::string>{(*wide)["key"].get<std::string>()});
    EXPECT_FALSE(stored_event(event).contains("landscape_cover_url"));
    EXPECT_TRUE(*photos::delete_cover_image(*db_, *a_, *storage_, id, "landscape", cleanup));
    EXPECT_EQ(photos::delete_cover_image(*db_, *a_, *storage_, id, "Landscape", cleanup).error().display(),
              "Validation error: orientation must be 'portrait' or 'landscape'");

    // A cover file is read whole and published only when it decodes: no link, no
    // FIFO (which would hold the command's thread for ever), nothing past the
    // photo size limit, no text behind an image's first bytes, and a missing
    // file is the disk's error, not the store's.
    const auto covers_before = keys(covers);
    fs::create_symlink(landscape_file, dir_ / "link.jpg");
    // Nothing ever opens the writing end, so a plain blocking open for reading would wait here
    // without end.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.jpg").c_str(), 0600), 0);
    {
        // The inner block closes the stream, so the bytes are on disk before resize_file changes
        // the length.
        std::ofstream sparse(dir_ / "huge.jpg", std::ios::binary);
        sparse.write(reinterpret_cast<const char*>(jpg.data()), static_cast<std::streamsize>(jpg.size()));
    }
    // One byte over the limit. Growing the file this way writes no data, and the real JPEG at its
    // start leaves the size as the reason for refusal.
    fs::resize_file(dir_ / "huge.jpg", storage::file_bytes::kMaxFileBytes + 1);
    // A JPEG's opening bytes followed by 200 letters: it passes a look at the signature and fails
    // only when decoded.
    std::vector<std::uint8_t> fake = {0xFF, 0xD8, 0xFF, 0xE0};
    for (char c : std::string(200, 'x')) fake.push_back(static_cast<std::uint8_t>(c));
    struct FileRefusal {
        std::string name;
        std::string kind;
    };
    for (const auto& c : std::vector<FileRefusal>{{"link.jpg", "validation"},
                                                  {"fifo.jpg", "validation"},
                                                  {"huge.jpg", "validation"},
                                                  {file("fake.jpg", fake), "validation"},
                                                  {"missing.jpg", "io"}}) {
        // file() returns an absolute path, which is used as it stands; the other names are looked
        // up in dir_.
        const fs::path path = fs::path(c.name).is_absolute() ? fs::path(c.name) : dir_ / c.name;
        auto r =
            photos::upload_cover_image_to_r2(*db_, *a_, *storage_, id, path.string(), "portrait", ledger_, cleanup);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().debug();
    }
    auto fake_url = photos::upload_cover_image(*db_, *a_, *storage_, id, data_url("data:image/jpeg;base64", fake),
                                               "portrait", ledger_, cleanup);
    ASSERT_FALSE(fake_url.ok());
    EXPECT_EQ(fake_url.error().kind(), "validation");
    // The cover set before the refusals is still the JPEG one, so a failed replacement does not
    // cost the event its cover.
    EXPECT_EQ(stored_event(event).get("portrait_cover_url")->as_string(), *replaced);
    EXPECT_EQ(keys(covers), covers_before);

    // Another studio is stopped by the guard before anything is stored.
    const std::string missing = "Not found: event " + id;
    EXPECT_EQ(photos::upload_cover_image(*db_, *b_, *storage_, id, data_url("data:image/png", png), "portrait", ledger_,
                                         cleanup)
                  .error()
                  .display(),
              missing);
    EXPECT_EQ(photos::upload_cover_image_to_r2(*db_, *b_, *storage_, id, landscape_file, "landscape", ledger_, cleanup)
                  .error()
                  .display(),
              missing);
    EXPECT_EQ(photos::delete_cover_image(*db_, *b_, *storage_, id, "portrait", cleanup).error().display(), missing);
    EXPECT_TRUE(keys("studios/" + user_of(*b_).to_hex()).empty());
}

} // namespace
} // namespace veldana::test
