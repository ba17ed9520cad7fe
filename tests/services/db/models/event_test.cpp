/*
 * Checks the conversion between stored BSON values and Event in both directions. The reader test
 * runs a table of values through deserialize_event and compares either selected fields or the
 * exact failure text. The writer tests build one event with all 24 keys filled and one with only a
 * name and dates, then check key order, how absent values are written, and that a trip through the
 * wire form gives an equal event. Many reader rows derive from one shared minimal document; the
 * fixture builders take it by value, so no row alters what another row sees.
 */
#include "db/models/event.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace veldana;
using namespace veldana::testing;
using veldana::db::models::deserialize_event;
using veldana::db::models::Event;
using veldana::db::models::serialize_event;

namespace {

// Midnight UTC on 2024-03-15 in milliseconds since the epoch: 19797 days of 86400000 ms.
constexpr std::int64_t kMarch15 = 1710460800000;

// Base document for the reader rows. To change one of these keys in a row, use set: with appends a
// second element under the same key, and the reader then reports a duplicate field.
const bson::Document kMinimal{
    {"_id", kOid1},
    {"name", "Wedding"},
    {"date", bson::DateTime{kMarch15}},
    {"created_at", bson::DateTime{1000}},
    {"updated_at", bson::DateTime{2000}},
};

// One reader case. All cases share a single test, so the text in what is the only thing that tells
// which row failed.
struct Row {
    const char* what;
    bson::Value value;
    std::string error; // empty: the read succeeds
    // Left out where a successful read is all that matters. Calling an empty std::function throws,
    // so the loop tests it first.
    std::function<void(const Event&)> check = {};
};

// The failure texts also pin which problem is reported when there are several. With name and date
// both missing, name is reported. A Null under tags is refused before the repeated name after it
// is noticed. A Null description counts as seen although it leaves no value, so a second
// description is a duplicate.
TEST(EventReader, Table) {
    const auto now = [] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
    // Taken before the first read, which makes it a lower bound for the current time that a Null
    // created_at receives.
    const std::int64_t before = now();
    // An array is read by position, in the key order listed in the writer test. A length error
    // carries the index of the first missing slot that has no fallback, not the array's size: with
    // four elements, index 4 is description, which may be left out, so the failure says 5, the
    // index of date. Ten elements fail at index 10, updated_at. Null depends on the field:
    // optional values become absent, created_at becomes the current time, and lists, is_live and
    // name refuse it.
    const Row rows[] = {
        {"minimal document", kMinimal, "",
         [](const Event& e) {
             EXPECT_EQ(e.id, kOid1);
             EXPECT_EQ(e.name, "Wedding");
             EXPECT_EQ(e.date, kMarch15);
             // Each optional converts to whether it holds a value, so a present but empty string
             // would fail here too.
             EXPECT_FALSE(e.user_id || e.studio_id || e.description || e.location || e.cover_photo ||
                          e.portrait_cover_url || e.landscape_cover_url || e.public_slug || e.share_token ||
                          e.view_all_token || e.view_all_password || e.expires_at || e.published_at ||
                          e.last_updated_at);
             EXPECT_TRUE(e.photos.empty() && e.people.empty() && e.tags.empty());
             // is_live falls back to plain false when its key is missing, whereas is_published
             // keeps absent apart from a stored false.
             EXPECT_FALSE(e.is_live);
             EXPECT_FALSE(e.is_published.has_value());
         }},
        {"missing name and date", without(without(kMinimal, "name"), "date"), "missing field `name`"},
        {"missing updated_at", without(kMinimal, "updated_at"), "missing field `updated_at`"},
        {"empty document", bson::Document{}, "missing field `name`"},
        {"name twice", with(kMinimal, "name", "Again"), "duplicate field `name`"},
        {"Null tags ahead of a repeated name", with(with(kMinimal, "tags", bson::null), "name", "x"),
         "invalid type: unit value, expected a sequence"},
        {"keys differing in case and unknown keys", with(with(with(without(kMinimal, "name"), "Name", "x"), "NAME", 1),
                                                         "shared_at", bson::DateTime{5}),
         "missing field `name`"},
        {"unknown keys are skipped", with(with(kMinimal, "shared_at", bson::DateTime{5}), "extra", bson::Array{}), ""},
        {"Null optionals read as absent",
         with(with(with(with(with(with(with(with(kMinimal, "description", bson::null), "location", bson::null),
                                             "cover_photo", bson::null),
                                        "portrait_cover_url", bson::null),
                                   "landscape_cover_url", bson::null),
                              "is_published", bson::null),
                         "public_slug", bson::null),
                    "view_all_password", bson::null),
         "",
         [](const Event& e) {
             // is_published is tested for presence here, not for its flag, so a Null that turned
             // into false would fail.
             EXPECT_FALSE(e.description || e.location || e.cover_photo || e.portrait_cover_url ||
                          e.landscape_cover_url || e.is_published || e.public_slug || e.view_all_password);
         }},
        {"description Null then String", with(with(kMinimal, "description", bson::null), "description", "x"),
         "duplicate field `description`"},
        {"Null photos", with(kMinimal, "photos", bson::null), "invalid type: unit value, expected a sequence"},
        {"Null people", with(kMinimal, "people", bson::null), "invalid type: unit value, expected a sequence"},
        {"Null is_live", with(kMinimal, "is_live", bson::null), "invalid type: unit value, expected a boolean"},
        {"is_live as Int32 1", with(kMinimal, "is_live", 1), "invalid type: integer `1`, expected a boolean"},
        {"Null name", set(kMinimal, "name", bson::null), "invalid type: unit value, expected a string"},
        {"Null expires_at", with(kMinimal, "expires_at", bson::null), "",
         [](const Event& e) { EXPECT_FALSE(e.expires_at); }},
        {"Null created_at is now", set(kMinimal, "created_at", bson::null), "",
         [before, now](const Event& e) {
             EXPECT_GE(e.created_at, before);
             // The clock is read again when this check runs, after the conversion, so the two
             // bounds enclose the moment at which created_at was filled.
             EXPECT_LE(e.created_at, now());
         }},
        {"date as a date-only text", set(kMinimal, "date", "2024-03-15"), "",
         [](const Event& e) { EXPECT_EQ(e.date, kMarch15); }},
        {"date as Int32 milliseconds", set(kMinimal, "date", 1000), "",
         [](const Event& e) { EXPECT_EQ(e.date, 1000); }},
        {"date as a Double", set(kMinimal, "date", 1.5),
         "expected DateTime/String/Int for date field, got Double(1.5)"},
        {"published_at refused", with(kMinimal, "published_at", true),
         "expected DateTime/String/Int/null for optional date field, got Boolean(true)"},
        {"ids as hex strings and $oid documents",
         with(with(set(kMinimal, "_id", kOid2.to_hex()), "user_id", bson::Document{{"$oid", kOid3.to_hex()}}),
              "photos", bson::Array{kOid1, kOid2.to_hex()}),
         "",
         [](const Event& e) {
             // The hex string must give the same id as the ObjectId it was made from, and user_id
             // must do so from a document with $oid.
             EXPECT_EQ(e.id, kOid2);
             EXPECT_EQ(e.user_id, kOid3);
             // One list may mix ObjectId values and hex strings, and the order of the elements is
             // kept.
             EXPECT_EQ(e.photos, (std::vector<bson::ObjectId>{kOid1, kOid2}));
         }},
        {"id of 23 hex digits", set(kMinimal, "_id", std::string(23, 'a')),
         "invalid value: string \"aaaaaaaaaaaaaaaaaaaaaaa\", expected 24-character, big-endian hex string"},
        {"id as an Int32", set(kMinimal, "_id", 5), "invalid type: integer `5`, expected an ObjectId"},
        {"photo id that is no id", with(kMinimal, "photos", bson::Array{kOid1, true}),
         "invalid type: boolean `true`, expected an ObjectId"},
        {"tag that is no text", with(kMinimal, "tags", bson::Array{"a", 2}),
         "invalid type: integer `2`, expected a string"},
        {"String in place of the event", bson::Value("event"), "invalid type: string \"event\", expected struct Event"},
        {"Null in place of the event", bson::null, "invalid type: unit value, expected struct Event"},
        {"Double in place of the event", 2.0, "invalid type: floating point `2.0`, expected struct Event"},
        {"a regular expression presents no field", bson::Regex{"a", "i"}, "missing field `name`"},
        {"empty array", bson::Array{}, "invalid length 0, expected struct Event with 24 elements"},
        {"array of four", bson::Array{bson::null, bson::null, bson::null, "n"},
         "invalid length 5, expected struct Event with 24 elements"},
        {"array of ten",
         bson::Array{bson::null, bson::null, bson::null, "n", bson::null, bson::DateTime{1}, bson::null, bson::Array{},
                     bson::Array{}, bson::DateTime{2}},
         "invalid length 10, expected struct Event with 24 elements"},
        {"array of eleven",
         bson::Array{kOid1, bson::null, bson::null, "n", bson::null, bson::DateTime{1}, bson::null, bson::Array{},
                     bson::Array{kOid2}, bson::DateTime{2}, bson::DateTime{3}},
         "",
         [](const Event& e) {
             // Eleven elements reach exactly to updated_at at index 10, the last slot that must be
             // present. The later slots, among them tags and is_live, take their fallbacks.
             EXPECT_EQ(e.id, kOid1);
             EXPECT_EQ(e.name, "n");
             EXPECT_EQ(e.people, std::vector<bson::ObjectId>{kOid2});
             EXPECT_EQ(e.updated_at, 3);
             EXPECT_FALSE(e.is_live);
             EXPECT_TRUE(e.tags.empty());
         }},
        {"refused element in an array", bson::Array{kOid1, bson::null, bson::null, 7},
         "invalid type: integer `7`, expected a string"},
    };
    for (const auto& row : rows) {
        auto r = deserialize_event(row.value);
        if (row.error.empty()) {
            // A failure here leaves the whole test, so later rows do not run, and the dereference
            // below is reached only with a value. The streamed error() is evaluated only when the
            // assertion fails.
            ASSERT_TRUE(r.ok()) << row.what << ": " << r.error().text();
            if (row.check) row.check(*r);
        } else {
            // A fatal assertion inside expect_failure leaves only that helper, so the loop still
            // goes on to the next row.
            expect_failure(r, row.error, row.what);
        }
    }
}

// Gives all 24 keys a value, so a key lost in writing or reading shows up as a difference. The
// timestamps from created_at to last_updated_at are the distinct numbers 1 to 5, which exposes two
// swapped fields.
Event full_event() {
    Event e;
    e.id = kOid1;
    e.user_id = kOid2;
    e.studio_id = kOid3;
    e.name = "Wedding \"A\"";
    // Present but empty, which must stay distinct from an absent description after the round trip.
    e.description = "";
    // One day before the epoch, to cover negative milliseconds.
    e.date = -86400000;
    e.location = "Pune";
    // The repeated id must survive: photos is an ordered list, not a set. The repeated tag below
    // serves the same purpose.
    e.photos = {kOid1, kOid1, kOid2};
    e.people = {kOid3};
    e.created_at = 1;
    e.updated_at = 2;
    e.cover_photo = kOid2;
    e.portrait_cover_url = "https://p";
    e.landscape_cover_url = "https://l";
    e.tags = {"a", "b", "a"};
    e.is_live = true;
    // A stored false still counts as a value, so the writer must emit the key.
    e.is_published = false;
    e.public_slug = "wedding";
    e.share_token = "s";
    e.view_all_token = "v";
    e.view_all_password = "pw";
    e.expires_at = 3;
    e.published_at = 4;
    e.last_updated_at = 5;
    return e;
}

// Leaves everything but the name and three dates at the defaults of Event, including the id, so
// the writer has to deal with absent values.
Event minimal_event() {
    Event e;
    e.name = "Party";
    e.date = kMarch15;
    e.created_at = kMarch15;
    e.updated_at = kMarch15;
    return e;
}

TEST(EventWriter, KeyOrderAndAbsentValues) {
    const auto full = serialize_event(full_event());
    // This order matters beyond looks, since the array rows of the reader test depend on the same
    // positions: name at 3, date at 5, updated_at at 10.
    EXPECT_EQ(keys_of(full), (std::vector<std::string>{"_id",
                                                       "user_id",
                                                       "studio_id",
                                                       "name",
                                                       "description",
                                                       "date",
                                                       "location",
                                                       "photos",
                                                       "people",
                                                       "created_at",
                                                       "updated_at",
                                                       "cover_photo",
                                                       "portrait_cover_url",
                                                       "landscape_cover_url",
                                                       "tags",
                                                       "is_live",
                                                       "is_published",
                                                       "public_slug",
                                                       "share_token",
                                                       "view_all_token",
                                                       "view_all_password",
                                                       "expires_at",
                                                       "published_at",
                                                       "last_updated_at"}));
    // The reader would also take plain integers or text, so a round trip alone would not notice a
    // date written in another type.
    EXPECT_EQ(full.get("date")->type(), bson::Type::DateTime);
    EXPECT_EQ(full.get("expires_at")->type(), bson::Type::DateTime);
    EXPECT_EQ(full.get("photos")->as_array().size(), 3u);

    const auto minimal = serialize_event(minimal_event());
    // Absent values are written in two ways. description, location and the three cover fields
    // appear as Null, while _id, user_id, studio_id, is_published and the seven keys after it are
    // left out, which leaves 13 of the 24 keys. Empty lists and a false is_live are still written.
    const bson::Document expected{
        {"name", "Party"},
        {"description", bson::null},
        {"date", bson::DateTime{kMarch15}},
        {"location", bson::null},
        {"photos", bson::Array{}},
        {"people", bson::Array{}},
        {"created_at", bson::DateTime{kMarch15}},
        {"updated_at", bson::DateTime{kMarch15}},
        {"cover_photo", bson::null},
        {"portrait_cover_url", bson::null},
        {"landscape_cover_url", bson::null},
        {"tags", bson::Array{}},
        {"is_live", false},
    };
    EXPECT_EQ(minimal, expected);
}

TEST(EventWriter, RoundTripsThroughTheWireForm) {
    // The minimal event matters as much as the full one: its Null entries and its left-out keys
    // must both read back as absent.
    for (const Event& e : {full_event(), minimal_event()}) {
        auto back = deserialize_event(through_wire(serialize_event(e)));
        ASSERT_TRUE(back.ok()) << back.error().text();
        // Compares whole events, so a field that is added to Event and its comparison but not to
        // both conversions fails here once full_event sets it.
        EXPECT_EQ(*back, e);
    }
}

} // namespace
