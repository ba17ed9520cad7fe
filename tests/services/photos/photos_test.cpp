/*
 * Checks the parts of the photo service that need no object store: time and file name text, image
 * sniffing, base64, upload turns, file details, and the listing and folder commands. The first
 * tests call plain functions on literal tables or generated images, and the file details test
 * works on a real temporary file. The last two run on the shared events fixture, where each test
 * builds its own event, inserts photo records directly and then reads them back through the
 * commands. There a_ owns the event under test and b_ is the other studio, which has to be turned
 * away.
 */
#include "photos/covers.hpp"
#include "photos/file_info.hpp"
#include "photos/file_name.hpp"
#include "photos/folders.hpp"
#include "photos/image_probe.hpp"
#include "photos/listing.hpp"
#include "photos/same_content.hpp"
#include "support/events_fixture.hpp"
#include "support/image_fixtures.hpp"
#include "support/wait.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace veldana::test {
namespace {

using bson::Array;
using bson::DateTime;
using bson::Document;
using bson::ObjectId;
using Json = nlohmann::ordered_json;

// Hours carry no leading zero while minutes and seconds have two digits. The fraction is
// milliseconds without trailing zeros but with at least one digit: 120 gives .12, 5 gives .005 and
// 0 gives .0. Times before 1970 round down to the second, so -62198794370960 is second
// -62198794371 plus 40 ms, hence .04. Years past 9999 or below 0 get a sign, and the two int64
// extremes come back as the bare number.
TEST(UploadTime, TextTable) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {1741338303120, "2025-03-07 9:05:03.12 +00:00:00"},
        {1741338303000, "2025-03-07 9:05:03.0 +00:00:00"},
        {1741357800005, "2025-03-07 14:30:00.005 +00:00:00"},
        {1741338303500, "2025-03-07 9:05:03.5 +00:00:00"},
        {-30610224000000, "1000-01-01 0:00:00.0 +00:00:00"},
        {-30641760000000, "0999-01-01 0:00:00.0 +00:00:00"},
        {253402300800000, "+10000-01-01 0:00:00.0 +00:00:00"},
        {-62198794370960, "-0002-12-31 13:07:09.04 +00:00:00"},
        {std::numeric_limits<std::int64_t>::max(), std::to_string(std::numeric_limits<std::int64_t>::max())},
        {std::numeric_limits<std::int64_t>::min(), std::to_string(std::numeric_limits<std::int64_t>::min())},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(photos::format_upload_time(ms), text) << ms;
}

TEST(FileNames, LastComponentAndExtension) {
    // Trailing slashes and a final "." are skipped before the name is taken. A root, an empty
    // path, a path ending in ".." and a name that is not valid UTF-8 have no name at all.
    const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
        {"/pics/a.jpg", "a.jpg"}, {"a.jpg", "a.jpg"}, {"/pics/folder/", "folder"}, {"/pics/folder//.", "folder"},
        {"/", std::nullopt},      {"", std::nullopt}, {"/pics/..", std::nullopt},  {"/pics/\xff.jpg", std::nullopt},
    };
    for (const auto& [path, name] : names) EXPECT_EQ(photos::last_component(path), name) << path;
    EXPECT_EQ(photos::extension_of("a.JPG"), "JPG");
    EXPECT_EQ(photos::extension_of("a.tar.gz"), "gz");
    // A leading dot starts a hidden name, not an extension. The letter case of an extension is
    // kept as it is.
    EXPECT_EQ(photos::extension_of(".hidden"), std::nullopt);
    EXPECT_EQ(photos::extension_of("noext"), std::nullopt);
}

TEST(ImageProbe, FormatAndSizeFromTheBytes) {
    // Unequal sides make a swap of width and height show up. The largest channel values are 36 * 5
    // and 20 * 9, both 180, so neither cast wraps.
    const auto img = fixtures::rgb_image(37, 21, [](std::uint32_t x, std::uint32_t y) {
        return fixtures::Rgb{static_cast<std::uint8_t>(x * 5), static_cast<std::uint8_t>(y * 9), 80};
    });
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string type;
    };
    const std::vector<Case> cases = {
        {"a.jpg", fixtures::jpeg(img, 6), "image/jpeg"}, // behind an Exif block
        {"a.png", fixtures::encode_as(".png", img), "image/png"},
        {"a.gif", fixtures::encode_as(".gif", img), "image/gif"},
        {"a.bmp", fixtures::encode_as(".bmp", img), "image/bmp"},
        {"a.webp", fixtures::encode_as(".webp[lossless]", img), "image/webp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(photos::sniff_content_type(c.bytes), c.type) << c.name;
        auto size = photos::read_pixel_size(c.bytes);
        ASSERT_TRUE(size) << c.name;
        EXPECT_EQ(size->width, 37u) << c.name;
        EXPECT_EQ(size->height, 21u) << c.name;
    }
    // A header cut short is no size, never a read past the bytes.
    const auto jpeg = fixtures::jpeg(img, 6);
    EXPECT_FALSE(photos::read_pixel_size(std::span(jpeg).first(40)));
    const std::string text = "just some text, not an image";
    EXPECT_FALSE(photos::sniff_content_type({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

TEST(Base64, StrictStandardAlphabet) {
    auto ok = [](std::string_view in) { return photos::decode_base64(in).value(); };
    EXPECT_EQ(ok("aGk="), (std::vector<std::uint8_t>{'h', 'i'}));
    EXPECT_EQ(ok("aGVsbG8+Pz8/"), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', '>', '?', '?', '?'}));
    EXPECT_TRUE(ok("").empty());
    // In order: a length that is no multiple of four, a line break, a character of the URL
    // alphabet, stray bits, too little data and padding in the middle. In "aGl=" the l is 37,
    // binary 100101, whose last two bits belong to no byte and must be zero; the k of "aGk=" is 36
    // and passes.
    for (std::string_view bad : {"aGk", "aG\nk=", "aGk-", "aGl=", "a===", "aG=k"})
        EXPECT_FALSE(photos::decode_base64(bad).ok()) << bad;
}

// Turns are per key, a waiter gives way to cancellation, and entries go with
// their last user.
TEST(UploadTurns, OneKeyWaitsOthersGoAndCancellationEndsTheWait) {
    photos::same_content::UploadLocks locks;
    const ObjectId event = *ObjectId::from_hex("0123456789abcdef01234567");
    const ObjectId other = *ObjectId::from_hex("fedcba9876543210fedcba98");
    rt::CancellationToken none;
    // The turn lasts as long as the returned object, so this key stays taken until a.reset()
    // below. The none token is never cancelled, so a request that wrongly waited would hang the
    // test instead of failing it.
    auto a = locks.content(event, "aaaa", none);
    ASSERT_TRUE(a);
    auto b = locks.content(event, "bbbb", none);
    EXPECT_TRUE(b) << "another content does not wait";
    auto c = locks.content(other, "aaaa", none);
    EXPECT_TRUE(c) << "the same content of another event does not wait";
    auto n = locks.name(event, "aaaa", none);
    EXPECT_TRUE(n) << "a name is no content, even when the texts are equal";

    rt::CancellationToken cancel;
    std::atomic<int> outcome{0}; // 1 got the turn, 2 gave way
    // A turn won here would be released at the end of the statement; only the outcome is kept.
    std::thread waiter([&] { outcome = locks.content(event, "aaaa", cancel) ? 1 : 2; });
    // Cancelling before the thread has joined the queue would not test a waiter that is woken, so
    // the count of users is awaited first.
    ASSERT_TRUE(eventually([&] { return locks.users() == 5; })); // a, the other three, and the waiter
    // The waiter shares the entry of a, so five users make only four entries.
    EXPECT_EQ(locks.entries(), 4u);
    cancel.cancel();
    waiter.join();
    EXPECT_EQ(outcome.load(), 2);

    // Declared outside the thread so that the turn outlives it. It is read only after join, which
    // makes the access free of a race.
    std::optional<photos::same_content::UploadLocks::Turn> next;
    std::thread second([&] { next = locks.content(event, "aaaa", none); });
    // The second thread may ask before or after this release; it has to get the turn in both
    // orders.
    a.reset();
    second.join();
    EXPECT_TRUE(next);
    next.reset();
    b.reset();
    c.reset();
    n.reset();
    EXPECT_EQ(locks.entries(), 0u);
}

TEST(FileInfo, NameSizeAndSeconds) {
    const std::string dir = fixtures::temp_path("info-dir");
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/shot.jpg";
    fixtures::write_file(file, std::vector<std::uint8_t>(1234, 7));
    // The modification time lies 0.9 s past the second, so a result that rounded instead of
    // truncating would end in 216.
    const timespec times[2] = {{1714558215, 900'000'000}, {1714558215, 900'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto info = photos::get_file_info(file);
    ASSERT_TRUE(info.ok()) << info.error().debug();
    EXPECT_EQ(info->dump(), R"({"name":"shot.jpg","size":1234,"modified":"1714558215"})");

    auto folder = photos::get_file_info(dir + "/");
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ((*folder)["name"], "info-dir");
    // The root has no last component, which gives the fallback name rather than an error.
    EXPECT_EQ((*photos::get_file_info("/"))["name"], "unknown");

    // One day before the epoch. Such a time fails the whole call; it is neither left out nor
    // reported as negative.
    const timespec old[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    auto before_1970 = photos::get_file_info(file);
    ASSERT_FALSE(before_1970.ok());
    EXPECT_EQ(before_1970.error().display(), "Unknown error: second time provided was later than self");

    auto missing = photos::get_file_info(dir + "/nothing.jpg");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), "io");
}

using PhotoCommands = EventsFixture;

TEST_F(PhotoCommands, ListingOrderAndFields) {
    const ObjectId event = add_event(*a_, "Gala");
    // The digits in sort_name are padded to twelve places, so plain string order puts 2 before 10,
    // which the file names alone would not.
    add_photo(event, "IMG_10.jpg", Document{{"folder_name", "A"}, {"sort_name", "img_000000000010.jpg"}});
    add_photo(event, "IMG_2.jpg", Document{{"folder_name", "A"}, {"sort_name", "img_000000000002.jpg"}});
    add_photo(event, "b.jpg", Document{{"folder_name", "B"}});
    add_photo(event, "lower.jpg", Document{{"folder_name", "a"}});
    const ObjectId loose = add_photo(event, "loose.jpg",
                                     Document{{"s3_url", "https://cdn/x"},
                                              {"is_processed", true},
                                              {"face_count", std::int32_t{3}},
                                              {"uploaded_at", DateTime{1741338303120}}});
    add_photo(event, "nokey.jpg", Document{{"r2_key", ""}, {"faces", Array{Document{{"x", 1}}}}});
    add_photo(add_event(*a_, "Other"), "other.jpg", Document{{"folder_name", "A"}});
    // This record lacks most fields a listed photo has. It must be skipped and counted in the log,
    // not fail the listing.
    ASSERT_TRUE(db_->collection("photos").insert_one(Document{{"event_id", event}, {"filename", "broken"}}).ok());

    std::string upper = event.to_hex();
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    auto list = photos::get_photos(*db_, *a_, upper);
    ASSERT_TRUE(list.ok()) << list.error().debug();
    std::vector<std::string> names;
    for (const auto& p : *list) names.push_back(p.file_name);
    // No folder first (by _id when no sort name), then A, B, a byte-wise; natural order inside.
    EXPECT_EQ(names,
              (std::vector<std::string>{"loose.jpg", "nokey.jpg", "IMG_2.jpg", "IMG_10.jpg", "b.jpg", "lower.jpg"}));
    const Json first = (*list)[0].to_json();
    EXPECT_EQ(first["id"], loose.to_hex());
    // The event id comes back in the letter case the caller sent, though the lookup accepts either
    // case.
    EXPECT_EQ(first["event_id"], upper);
    EXPECT_EQ(first["s3_url"], "https://cdn/x");
    EXPECT_EQ(first["processing_status"], "completed");
    EXPECT_EQ(first["face_count"], 3);
    EXPECT_EQ(first["uploaded_at"], "2025-03-07 9:05:03.12 +00:00:00");
    EXPECT_TRUE(first["folder_name"].is_null());
    // Pins the number of fields, so one added to or dropped from the answer is noticed here.
    EXPECT_EQ(first.size(), 14u);
    const Json second = (*list)[1].to_json();
    EXPECT_TRUE(second["s3_url"].is_null());
    EXPECT_EQ(second["face_count"], 0); // the faces list is never read
    EXPECT_EQ(second["processing_status"], "pending");
    // Without a stored s3_url the object key stands in for it; nokey.jpg above has an empty key
    // too and so yields null.
    EXPECT_EQ((*list)[2].to_json()["s3_url"], "studios/x/events/" + event.to_hex() + "/photos/IMG_2.jpg");
    auto returning = logs().with_message("photos: returning");
    ASSERT_EQ(returning.size(), 1u);
    EXPECT_EQ(returning[0]["count"], 6);
    EXPECT_EQ(returning[0]["skipped"], 1);

    EXPECT_EQ(photos::get_photos(*db_, *b_, event.to_hex()).error().display(), "Not found: event " + event.to_hex());
}

TEST_F(PhotoCommands, Folders) {
    const ObjectId event = add_event(*a_, "Gala");
    const std::string id = event.to_hex();
    const ObjectId p1 = add_photo(event, "1.jpg", Document{{"folder_name", "b"}});
    add_photo(event, "2.jpg", Document{{"folder_name", "A"}});
    add_photo(event, "3.jpg", Document{{"folder_name", "a"}});
    add_photo(event, "4.jpg", Document{{"folder_name", "a"}});
    add_photo(event, "5.jpg", Document{{"folder_name", ""}});
    const ObjectId loose = add_photo(event, "6.jpg");
    const ObjectId other = add_photo(add_event(*a_, "Other"), "7.jpg", Document{{"folder_name", "a"}});

    // Compares the serialized text, so the order of the folders and of the keys within each one
    // counts as well.
    auto folders = [&] {
        Json out = Json::array();
        auto list = photos::get_event_folders(*db_, *a_, id);
        EXPECT_TRUE(list.ok());
        if (list.ok())
            for (const auto& f : *list) out.push_back(f.to_json());
        return out.dump();
    };
    // Photos with an empty folder name or none are in no folder and are not listed. Upper case
    // sorts before lower case, byte by byte.
    EXPECT_EQ(folders(), R"([{"name":"A","count":1},{"name":"a","count":2},{"name":"b","count":1}])");

    EXPECT_EQ(photos::rename_event_folder(*db_, *a_, id, "a", " \t ").error().display(),
              "Validation error: folder name cannot be empty");
    EXPECT_EQ(*photos::rename_event_folder(*db_, *a_, id, "Ceremony", " Ceremony "), 0u);
    // The new name is trimmed of Unicode spaces too, here U+3000. The two photos of "a" join the
    // one already in "A", which gives the count of 3 below.
    EXPECT_EQ(*photos::rename_event_folder(*db_, *a_, id, "a", "  A\u3000"), 2u); // merges into A
    EXPECT_EQ(folders(), R"([{"name":"A","count":3},{"name":"b","count":1}])");
    EXPECT_EQ(*photos::rename_event_folder(*db_, *a_, id, "none", "x"), 0u);

    EXPECT_EQ(*photos::delete_event_folder(*db_, *a_, id, "B"), 0u); // letter case matters
    EXPECT_EQ(*photos::delete_event_folder(*db_, *a_, id, "b"), 1u);
    // Deleting a folder only takes the field off its photos; the records stay.
    EXPECT_FALSE(db_->collection("photos").find_one(Document{{"_id", p1}})->value().contains("folder_name"));

    EXPECT_EQ(*photos::move_photos_to_folder(*db_, *a_, id, {}, std::string("x")), 0u);
    // One malformed id refuses the whole request, valid ids included.
    EXPECT_EQ(photos::move_photos_to_folder(*db_, *a_, id, {p1.to_hex(), "zz"}, std::string("x")).error().display(),
              "Validation error: invalid photo id: zz");
    // Four ids move two photos: p1 is named twice but counted once, and other belongs to another
    // event and is left alone.
    EXPECT_EQ(*photos::move_photos_to_folder(*db_, *a_, id, {p1.to_hex(), loose.to_hex(), other.to_hex(), p1.to_hex()},
                                             std::string("  Party ")),
              2u);
    // The count is of records changed, so a photo already in the folder adds nothing.
    EXPECT_EQ(*photos::move_photos_to_folder(*db_, *a_, id, {p1.to_hex()}, std::string("Party")), 0u);
    EXPECT_EQ(db_->collection("photos").find_one(Document{{"_id", other}})->value().get("folder_name")->as_string(),
              "a");
    // No name and a blank name both mean "no folder": the field is removed, not stored empty. The
    // photo is put back at the end of each pass so that the next one has something to remove.
    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
        ASSERT_TRUE(photos::move_photos_to_folder(*db_, *a_, id, {p1.to_hex()}, none).ok());
        EXPECT_FALSE(db_->collection("photos").find_one(Document{{"_id", p1}})->value().contains("folder_name"));
        ASSERT_TRUE(photos::move_photos_to_folder(*db_, *a_, id, {p1.to_hex()}, std::string("Party")).ok());
    }

    // The other studio gets the guard's answer before anything is read or written.
    const std::string missing = "Not found: event " + id;
    EXPECT_EQ(photos::get_event_folders(*db_, *b_, id).error().display(), missing);
    EXPECT_EQ(photos::rename_event_folder(*db_, *b_, id, "A", "B").error().display(), missing);
    EXPECT_EQ(photos::delete_event_folder(*db_, *b_, id, "A").error().display(), missing);
    EXPECT_EQ(photos::move_photos_to_folder(*db_, *b_, id, {p1.to_hex()}, std::nullopt).error().display(), missing);
}

} // namespace
} // namespace veldana::test
