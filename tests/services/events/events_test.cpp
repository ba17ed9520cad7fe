/*
 * Covers the event commands from stored document to JSON response: time formatting, response
 * building, lookup, creation, partial update, search, listing and adding photos. The command tests
 * share a fixture with two signed-in studios, a_ and b_, and use b_'s events to check that a_
 * neither sees nor changes them. Results are compared both with what a command returns and with
 * the document read back from the database. Several tests log a_ out as their last step, because
 * commands of that session are refused from then on.
 */
#include "events/editing.hpp"
#include "events/listing.hpp"
#include "events/response.hpp"
#include "support/events_fixture.hpp"

#include "commands/events.hpp"

#include <limits>

namespace veldana::test {
namespace {

using bson::Array;
using bson::DateTime;
using bson::Document;
using bson::ObjectId;
using Json = nlohmann::ordered_json;

TEST(EventTime, FormatsUtcWithMillisecondsOnlyWhenPresent) {
    // A fraction is written only when the milliseconds are not zero, and then with three digits: 5
    // gives .005. Negative times round down to the earlier second, so -1 is the last millisecond
    // of 1969. The year 10000 gets a plus sign and the year -1 a minus sign, both ahead of the
    // padded digits.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {1714521600000, "2024-05-01T00:00:00Z"},
        {1714555815042, "2024-05-01T09:30:15.042Z"},
        {5, "1970-01-01T00:00:00.005Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {253402300800000, "+10000-01-01T00:00:00Z"},
        {-62198755200000, "-0001-01-01T00:00:00Z"},
        {0, "1970-01-01T00:00:00Z"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(events::format_event_time(ms), text) << ms;
    // The extremes of the stored range format without overflow.
    EXPECT_FALSE(events::format_event_time(std::numeric_limits<std::int64_t>::min()).empty());
    EXPECT_FALSE(events::format_event_time(std::numeric_limits<std::int64_t>::max()).empty());
}

TEST(EventResponse, AllKeysInOrderWithFallbackCounts) {
    db::models::Event e;
    // Upper-case hex goes in here and for the cover photo; the response is expected to write both
    // in lower case.
    e.id = *ObjectId::from_hex("65A1B2C3D4E5F60718293A4B");
    e.name = "Gala";
    e.date = 1714521600000;
    e.created_at = 1714521600005;
    e.updated_at = 1714521600000;
    e.people = {ObjectId::generate(), ObjectId::generate()};
    e.photos = {ObjectId::generate()};
    e.cover_photo = *ObjectId::from_hex("AAAAAAAAAAAAAAAAAAAAAAAA");
    e.is_published = false;
    const Json j = events::to_event_response(e).to_json();
    std::vector<std::string> keys;
    // The ordered JSON type keeps insertion order, so this walk checks the order of the keys as
    // well as their names.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                              "name",
                                              "description",
                                              "date",
                                              "location",
                                              "photos_count",
                                              "people_count",
                                              "faces_count",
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
    EXPECT_EQ(j["id"], "65a1b2c3d4e5f60718293a4b");
    // Without explicit counts, the photo count is the length of the event's own photo list, here
    // 1.
    EXPECT_EQ(j["photos_count"], 1);
    EXPECT_EQ(j["people_count"], 2);
    EXPECT_EQ(j["faces_count"], 2); // people_count, not 0
    EXPECT_EQ(j["created_at"], "2024-05-01T00:00:00.005Z");
    EXPECT_EQ(j["cover_photo"], "aaaaaaaaaaaaaaaaaaaaaaaa");
    EXPECT_EQ(j["is_published"], false);
    // Unset optional fields stay in the response as null rather than being left out, which keeps
    // the key list above the same for every event.
    EXPECT_TRUE(j["public_slug"].is_null());
    EXPECT_TRUE(j["expires_at"].is_null());
    EXPECT_EQ(j["tags"], Json::array());

    // The arguments are photos, then faces, and they replace the fallbacks; people_count still
    // comes from the event's two people.
    const Json counted = events::to_event_response(e, 7, 3).to_json();
    EXPECT_EQ(counted["photos_count"], 7);
    EXPECT_EQ(counted["faces_count"], 3);
    EXPECT_EQ(counted["people_count"], 2);
}

using EventsCommands = EventsFixture;

TEST_F(EventsCommands, FindUserEventChecksSessionIdAndOwner) {
    const ObjectId mine = add_event(*a_, "Mine");
    const ObjectId theirs = add_event(*b_, "Theirs");
    const ObjectId orphan = add_event(*a_, "Orphan");
    // Without a user_id the event belongs to nobody, so even the studio that created it must get
    // the not-found answer.
    ASSERT_TRUE(db_->collection("events")
                    .update_one(Document{{"_id", orphan}}, Document{{"$unset", Document{{"user_id", ""}}}})
                    .ok());

    std::string upper = mine.to_hex();
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // An id in upper case finds the event, and the result carries it in lower case.
    auto found = events::find_user_event(*db_, *a_, upper);
    ASSERT_TRUE(found.ok()) << found.error().debug();
    EXPECT_EQ(found->id, mine.to_hex());

    struct Case {
        std::string id;
        std::string message;
    };
    const std::string absent = ObjectId::generate().to_hex();
    std::string theirs_upper = theirs.to_hex();
    theirs_upper[0] = 'F';
    // The first four ids are well formed and give the same kind of message whether the event is
    // foreign, absent or without an owner, with the id repeated as typed. The last four are
    // refused before any lookup: 23 characters, 25 characters, a leading space, and a letter that
    // is not hex.
    const std::vector<Case> cases = {
        {theirs.to_hex(), "Not found: event " + theirs.to_hex()},
        {absent, "Not found: event " + absent},
        {orphan.to_hex(), "Not found: event " + orphan.to_hex()},
        {"ABCDEF0123456789ABCDEF01", "Not found: event ABCDEF0123456789ABCDEF01"},
        {mine.to_hex().substr(1), "Validation error: Invalid event ID"},
        {mine.to_hex() + "0", "Validation error: Invalid event ID"},
        {" " + mine.to_hex().substr(1), "Validation error: Invalid event ID"},
        {mine.to_hex().substr(1) + "g", "Validation error: Invalid event ID"},
    };
    for (const auto& c : cases) {
        auto r = events::find_user_event(*db_, *a_, c.id);
        ASSERT_FALSE(r.ok()) << c.id;
        EXPECT_EQ(r.error().display(), c.message) << c.id;
    }
    a_->logout();
    // The id is malformed too, yet the error is unauthorized: the session check comes first.
    auto r = events::find_user_event(*db_, *a_, "not an id");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), "unauthorized");
}

TEST_F(EventsCommands, CreateEventStoresTheFirstState) {
    // Names are stored untrimmed. The date is a plain calendar day, read as midnight UTC, and 29
    // February is valid here because 2024 is a leap year.
    auto created = events::create_event(*db_, *a_, "  Summer  ", "2024-02-29");
    ASSERT_TRUE(created.ok()) << created.error().debug();
    const Json j = created->to_json();
    EXPECT_EQ(j["name"], "  Summer  ");
    EXPECT_EQ(j["date"], "2024-02-29T00:00:00Z");
    // Both stamps must come from a single reading of the clock, or they could differ by a
    // millisecond.
    EXPECT_EQ(j["created_at"], j["updated_at"]);
    EXPECT_EQ(j["photos_count"], 0);
    // Null because a new event has no is_published field at all, as the stored key list below
    // shows.
    EXPECT_TRUE(j["is_published"].is_null());
    EXPECT_TRUE(j["portrait_cover_url"].is_null());

    const Document stored = stored_event(*ObjectId::from_hex(created->id));
    std::vector<std::string> keys;
    for (const auto& e : stored) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"_id", "user_id", "studio_id", "name", "description", "date", "location",
                                              "photos", "people", "created_at", "updated_at", "cover_photo",
                                              "portrait_cover_url", "landscape_cover_url", "tags", "is_live"}));
    // A new event records the user's id as its studio id as well.
    EXPECT_EQ(*stored.get("studio_id"), *stored.get("user_id"));
    EXPECT_EQ(stored.get("user_id")->as_object_id(), user_of(*a_));

    // The form is strictly YYYY-MM-DD and the day must exist: 2023 has no 29 February and April
    // has no 31st. Single digits, two-digit years, slashes, a trailing space and an added time are
    // refused too.
    for (std::string bad : {"2023-02-29", "2024-13-01", "2024-04-31", "2024-5-1", "24-05-01", "2024/05/01",
                            "2024-05-01 ", "2024-05-01T10:00:00Z", "", "2024-00-10"}) {
        auto r = events::create_event(*db_, *a_, "x", bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().display(), "Validation error: Invalid date format") << bad;
    }
    a_->logout();
    // The date is also invalid, so unauthorized shows that the session is checked before the date
    // is parsed.
    auto r = events::create_event(*db_, *a_, "x", "bad");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), "unauthorized");
}

TEST_F(EventsCommands, UpdateEventSetsOnlyNamedFields) {
    const ObjectId id = add_event(*a_, "Old", Document{{"tags", Array{"a"}}, {"location", "Hall"}});
    // Requests go through the command reader, so these cases cover JSON decoding and the update
    // together. A request that the reader refuses cannot be used with this helper, which takes the
    // value directly.
    auto read = [](const Json& v) { return commands::read_update_event_request(v).value(); };

    // A null name means leave it alone, and isLive is not taken for is_live, so no event field
    // changes. updated_at must still end up later than 2024-05-01T00:00:00Z.
    auto r = events::update_event(*db_, *a_, id.to_hex(), read(Json::parse(R"({"name":null,"isLive":true})")));
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(r->name, "Old");
    EXPECT_EQ(r->tags, std::vector<std::string>{"a"});
    EXPECT_FALSE(r->is_live);
    EXPECT_GT(r->updated_at, 1714521600000);

    // Empty string, empty array and false are values to store, unlike null. The offset is taken
    // off the time, 10:00 minus 5:30 giving 04:30 UTC, and the microseconds .123456 are cut to
    // .123.
    r = events::update_event(*db_, *a_, id.to_hex(),
                             read(Json::parse(R"({"name":"","date":"2024-06-01T10:00:00.123456+05:30","tags":[],
                                                  "is_live":false,"cover_photo":"AAAAAAAAAAAAAAAAAAAAAAAA"})")));
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(r->name, "");
    EXPECT_EQ(events::format_event_time(r->date), "2024-06-01T04:30:00.123Z");
    EXPECT_TRUE(r->tags.empty());
    EXPECT_EQ(r->cover_photo, "aaaaaaaaaaaaaaaaaaaaaaaa");
    EXPECT_EQ(stored_event(id).get("is_live")->as_bool(), false);
    // location was not named in the request, so it keeps its stored value.
    EXPECT_EQ(r->location, "Hall");

    // A bad cover id writes nothing, not even the name beside it.
    r = events::update_event(*db_, *a_, id.to_hex(), read(Json::parse(R"({"name":"New","cover_photo":""})")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Validation error: Invalid cover photo ID");
    // Still the empty name from the previous update. The cover id therefore has to be validated
    // before the write is issued.
    EXPECT_EQ(stored_event(id).get("name")->as_string(), "");

    const ObjectId theirs = add_event(*b_, "Theirs");
    r = events::update_event(*db_, *a_, theirs.to_hex(), read(Json::parse(R"({"name":"Stolen"})")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Not found: event " + theirs.to_hex());
    EXPECT_EQ(stored_event(theirs).get("name")->as_string(), "Theirs");

    // The array form and the reader's refusals.
    auto arr = commands::read_update_event_request(Json::parse(R"(["N",null,null,null,["t"],null,true])"));
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr->tags, std::vector<std::string>{"t"});
    // A date without a time is refused here, although create_event takes exactly that form. The
    // other cases are wrong value types, a bare string, and an array that is too long.
    for (const char* bad : {R"({"date":"2024-06-01"})", R"({"tags":"a"})", R"({"is_live":"yes"})", R"([1,2])",
                            R"("text")", R"([null,null,null,null,null,null,null,null])"}) {
        EXPECT_FALSE(commands::read_update_event_request(Json::parse(bad)).ok()) << bad;
    }
}

TEST_F(EventsCommands, SearchMatchesLiterallyIgnoringCase) {
    // The dates fall from 3000 to 1000, which fixes the expected order of results as newest first.
    add_event(*a_, "Wedding of Anna", Document{{"date", DateTime{3000}}});
    add_event(*a_, "a.b party", Document{{"date", DateTime{2000}}});
    add_event(*a_, "axb party", Document{{"date", DateTime{1000}}, {"tags", Array{"Secret(Tag"}}});
    add_event(*b_, "Wedding of Bob");
    // Returns the names in result order. A failed search yields an empty list, but the check
    // inside marks the test as failed, so it cannot pass for a search without matches.
    auto names = [&](std::string_view q, std::optional<std::int64_t> limit = std::nullopt) {
        auto r = events::search_events(*db_, *a_, q, limit);
        EXPECT_TRUE(r.ok()) << r.error().debug();
        std::vector<std::string> out;
        if (r.ok())
            for (const auto& e : *r) out.push_back(e.name);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names("WEDDING"), V{"Wedding of Anna"});
    // As a regular expression a.b would also match axb, so a single result shows that the dot is
    // taken literally.
    EXPECT_EQ(names("a.b"), V{"a.b party"});
    // This text occurs only in a tag, so tags are searched as well as names. The open bracket,
    // like the one in the next query, would be an error in an unescaped pattern.
    EXPECT_EQ(names("secret(t"), V{"axb party"});
    EXPECT_EQ(names("["), V{});
    // The query is not trimmed: the leading space matches before party in both names, but nothing
    // precedes Wedding, so the next query finds none.
    EXPECT_EQ(names(" party"), (V{"a.b party", "axb party"}));
    EXPECT_EQ(names(" wedding"), V{});
    // An empty query matches all of the caller's events, and the optional limit then cuts the
    // sorted list.
    EXPECT_EQ(names(""), (V{"Wedding of Anna", "a.b party", "axb party"}));
    EXPECT_EQ(names("", 2), (V{"Wedding of Anna", "a.b party"}));
    EXPECT_EQ(names("Bob"), V{});

    // One stored event that does not decode fails the whole search.
    ASSERT_TRUE(
        db_->collection("events").insert_one(Document{{"user_id", user_of(*a_)}, {"name", "broken party"}}).ok());
    // The broken event is reached because its name contains the query. Listing behaves
    // differently: it skips such an event and returns the rest.
    auto r = events::search_events(*db_, *a_, "party", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), "database");
}

TEST_F(EventsCommands, ListingCountsPhotoDocuments) {
    // The three events separate the sources of counts: this one has a list of 1 but two photo
    // documents, the next has one document, and the last has a list but no documents.
    const ObjectId stale = add_event(*a_, "Stale list",
                                     Document{{"date", DateTime{3000}},
                                              {"photos", Array{ObjectId::generate()}},
                                              {"people", Array{ObjectId::generate()}}});
    const ObjectId counted = add_event(*a_, "Counted", Document{{"date", DateTime{2000}}});
    const ObjectId fresh =
        add_event(*a_, "Fresh", Document{{"date", DateTime{1000}}, {"photos", Array{ObjectId::generate()}}});
    add_photo(stale, "1.jpg", Document{{"face_count", std::int32_t{2}}});
    // A null face count adds nothing to the sum, so this event's total stays at 2 from the first
    // photo.
    add_photo(stale, "2.jpg", Document{{"face_count", nullptr}});
    add_photo(counted, "3.jpg");
    add_photo(add_event(*b_, "Other"), "4.jpg", Document{{"face_count", std::int32_t{9}}});
    // A stored event without a date is left out, and the rest still listed.
    ASSERT_TRUE(db_->collection("events").insert_one(Document{{"user_id", user_of(*a_)}, {"name", "No date"}}).ok());

    auto r = events::list_user_events(*db_, *a_, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].id, stale.to_hex());
    // The two photo documents win over the list of length 1, while people_count still comes from
    // the event itself.
    EXPECT_EQ((*r)[0].photos_count, 2u);
    EXPECT_EQ((*r)[0].faces_count, 2u);
    EXPECT_EQ((*r)[0].people_count, 1u);
    EXPECT_EQ((*r)[1].photos_count, 1u);
    // A photo document without a face count still makes the event counted, with a face total of 0.
    EXPECT_EQ((*r)[1].faces_count, 0u);
    EXPECT_EQ((*r)[2].id, fresh.to_hex());
    EXPECT_EQ((*r)[2].photos_count, 1u); // its own list: no photo documents
    auto returning = logs().with_message("events: returning");
    ASSERT_EQ(returning.size(), 1u);
    EXPECT_EQ(returning[0]["count"], 3);
    EXPECT_EQ(returning[0]["skipped"], 1);
    EXPECT_EQ(logs().with_message("events: skipping row that failed to decode").size(), 1u);

    // The arguments are limit, then skip. Skipping one in date order passes over the newest event
    // and leaves Counted.
    auto page = events::list_user_events(*db_, *a_, 1, 1);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0].id, counted.to_hex());
    EXPECT_TRUE(events::list_user_events(*db_, *a_, std::nullopt, 10)->empty());
    // A limit of 0 means no limit.
    EXPECT_EQ(events::list_user_events(*db_, *a_, 0, std::nullopt)->size(), 3u);
    // A negative limit as MongoDB reads it: at most that many.
    EXPECT_EQ(events::list_user_events(*db_, *a_, -1, std::nullopt)->size(), 1u);
    EXPECT_EQ(events::list_user_events(*db_, *a_, -2, std::nullopt)->size(), 2u);
    // The smallest 64-bit value has no positive counterpart, so it cannot simply be negated; the
    // call is expected to return the full list.
    EXPECT_EQ(events::list_user_events(*db_, *a_, std::numeric_limits<std::int64_t>::min(), std::nullopt)->size(), 3u);

    // Counts that cannot be read leave the list standing: the events concerned
    // carry their own lists' counts, and a warning says why.
    const struct {
        const char* fault;
        const char* warning;
        std::size_t warnings;
    } faults[] = {
        {"aggregate:photos", "event-counts aggregation failed", 1},
        {"aggregate-row:photos", "event-counts aggregation row error", 2}, // one per event counted
    };
    for (const auto& f : faults) {
        // Clearing the logs and healing the previous fault first keeps each round's warning count
        // its own.
        logs().clear();
        faulty_->heal();
        faulty_->fail(f.fault);
        auto listed = events::list_user_events(*db_, *a_, std::nullopt, std::nullopt);
        ASSERT_TRUE(listed.ok()) << f.fault << ": " << listed.error().debug();
        ASSERT_EQ(listed->size(), 3u) << f.fault;
        EXPECT_EQ((*listed)[0].photos_count, 1u) << f.fault; // its own lists, not the 2 documents
        // Falls back to the length of the people list, which is 1, instead of the 2 faces summed
        // from the photos.
        EXPECT_EQ((*listed)[0].faces_count, 1u) << f.fault;
        EXPECT_EQ((*listed)[1].photos_count, 0u) << f.fault;
        EXPECT_EQ(logs().with_message(f.warning).size(), f.warnings) << f.fault;
    }
    faulty_->heal();

    a_->logout();
    EXPECT_EQ(events::list_user_events(*db_, *a_, std::nullopt, std::nullopt).error().kind(), "unauthorized");
}

TEST_F(EventsCommands, AddPhotosTakesOnlyTheUsersPhotos) {
    const ObjectId target = add_event(*a_, "Target");
    const ObjectId other_mine = add_event(*a_, "Other of mine");
    const ObjectId theirs = add_event(*b_, "Theirs");
    const ObjectId p_mine = add_photo(other_mine, "m.jpg");
    const ObjectId p_theirs = add_photo(theirs, "t.jpg");
    const ObjectId p_none = ObjectId::generate();

    // p_mine sits in another event of the same studio and is still accepted, since ownership is
    // decided by studio. The foreign and unknown ids are dropped without an error, and the
    // repeated id is stored once.
    auto added = events::add_photos_to_event(*db_, *a_, target.to_hex(),
                                             {p_mine.to_hex(), p_theirs.to_hex(), p_none.to_hex(), p_mine.to_hex()});
    ASSERT_TRUE(added.ok()) << added.error().debug();
    EXPECT_TRUE(*added);
    const Document stored = stored_event(target);
    const auto& photos = stored.get("photos")->as_array();
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0].as_object_id(), p_mine);

    // Nothing new: still true, because updated_at moves (from a stamp long past).
    ASSERT_TRUE(db_->collection("events")
                    .update_one(Document{{"_id", target}}, Document{{"$set", Document{{"updated_at", DateTime{1}}}}})
                    .ok());
    // The result tells whether the event document changed. An empty list is not an early exit: the
    // update still runs and moves the stamp.
    EXPECT_TRUE(*events::add_photos_to_event(*db_, *a_, target.to_hex(), {}));
    // Only photos that are not the caller's: nothing added, so false, and the event is untouched.
    const auto before = stored_event(target).get("updated_at")->as_datetime();
    EXPECT_FALSE(*events::add_photos_to_event(*db_, *a_, target.to_hex(), {p_theirs.to_hex(), p_none.to_hex()}));
    EXPECT_EQ(stored_event(target).get("updated_at")->as_datetime(), before);
    // Another studio's event is no error, only false, and unchanged.
    EXPECT_FALSE(*events::add_photos_to_event(*db_, *b_, target.to_hex(), {p_theirs.to_hex()}));
    EXPECT_EQ(stored_event(target).get("photos")->as_array().size(), 1u);
    // An unknown event gives false as well, where update_event would answer with a not-found
    // error.
    EXPECT_FALSE(*events::add_photos_to_event(*db_, *a_, ObjectId::generate().to_hex(), {}));

    // Malformed ids are treated more strictly than unknown ones: a single bad id refuses the whole
    // call.
    auto bad = events::add_photos_to_event(*db_, *a_, target.to_hex(), {p_mine.to_hex(), "nope"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "Validation error: Invalid photo ID");
    // Both ids are malformed, and the message names the event id because it is parsed first.
    bad = events::add_photos_to_event(*db_, *a_, "nope", {"nope"});
    EXPECT_EQ(bad.error().display(), "Validation error: Invalid event ID");
}

} // namespace
} // namespace veldana::test
