/*
 * Checks how an event gets its public slug and share tokens, from the text helpers up to
 * publishing, unpublishing and the share settings. The fixture tests add events and photos to a
 * fresh store, act as one of two signed-in users, a_ and b_, and compare the answer with the
 * stored document. Two tests run many calls at once through in_parallel to show that answers and
 * stored values still agree. The repair test shows what slug_index::ensure does to slugs that are
 * already shared, and that the store refuses duplicates afterwards.
 */
#include "db/slug_index.hpp"
#include "db/store/error.hpp"
#include "events/publishing.hpp"
#include "events/share_token.hpp"
#include "events/slug.hpp"
#include "support/events_fixture.hpp"
#include "text/white_space.hpp"

#include <latch>
#include <thread>

namespace veldana::test {
namespace {

using bson::Array;
using bson::DateTime;
using bson::Document;
using bson::ObjectId;

// The slug is the lower-cased name with its letters and numbers kept and each run of other
// characters turned into one hyphen, with none at either end: "  --Hello__World!!  " gives
// "hello-world". A name without letters or numbers gives an empty string, for which publish_event
// puts "event", as the collision cases show.
TEST(Slug, MakeSlugFollowsUnicodeLettersAndDigits) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Summer Party 2024", "summer-party-2024"},
        {"  --Hello__World!!  ", "hello-world"},
        {"Rock & Roll", "rock-roll"},
        {"a - b", "a-b"},
        {"Caf\u00e9 NO\u00cbL", "caf\u00e9-no\u00ebl"},
        {"Stra\u00dfe", "stra\u00dfe"},
        {"\u00bd Marathon", "\u00bd-marathon"},
        {"\u20ac Studio", "studio"},
        {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"}, // final sigma at the end of the word
        {"\u0130stanbul", "i-stanbul"},               // the added combining dot is no letter
        {"Cafe\u0301 Bar", "cafe-bar"},               // a decomposed accent becomes a separator
        {"\u00aa\u00b2", "\u00aa\u00b2"},             // the first letter and number above ASCII
        {"x\u0080\u00a9y", "x-y"},
        {"Party \U0001F389 Time", "party-time"},
        {"\u2167 Night", "\u2177-night"}, // a letter number, lower-cased
        {"!!!", ""},
        {"\u2014", ""},
        {"", ""},
        {"Tab\tNew\nLine", "tab-new-line"},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(events::make_slug(name), slug) << name;
}

// Each character with a meaning in a regular expression gets a backslash, the backslash itself
// included. Accented letters and the hyphen, which do occur in slugs, pass unchanged.
TEST(Slug, EscapedPatternMatchesOnlyItself) {
    EXPECT_EQ(events::escape_regex("a.b(c)[d]{e}|f^$*+?\\"), "a\\.b\\(c\\)\\[d\\]\\{e\\}\\|f\\^\\$\\*\\+\\?\\\\");
    EXPECT_EQ(events::escape_regex("caf\u00e9-1"), "caf\u00e9-1");
}

TEST(ShareToken, IsAVersionFourUuidInUrlSafeBase64) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto t = events::new_share_token();
        ASSERT_TRUE(t.ok());
        // A UUID has 128 bits and a base64 character carries 6, so 22 characters (132 bits) hold
        // it without padding.
        ASSERT_EQ(t->size(), 22u);
        EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        // Character 8 carries bits 48 to 53. The first four are the version, 0100, and the other
        // two are free, so its value is 16 to 19, which base64 writes as Q, R, S or T.
        EXPECT_NE(std::string("QRST").find((*t)[8]), std::string::npos) << *t;
        // Character 10 carries bits 60 to 65. Its last two bits are the UUID variant, 10, so its
        // value leaves 2 when divided by 4: 2 is C, 6 is G, and so on up to 62, the hyphen of the
        // URL-safe alphabet.
        EXPECT_NE(std::string("CGKOSWaeimquy26-").find((*t)[10]), std::string::npos) << *t;
        seen.insert(*t);
    }
    // A repeated token would collapse in the set and leave fewer than 200.
    EXPECT_EQ(seen.size(), 200u);
}

// Only the ends are trimmed: the inner space of "two words" and the case of the letters stay. A
// string of nothing but spaces becomes empty, the result for which set_view_all_password removes
// the password.
TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  secret  ", "secret"},
        {"\t\n\v\f\r secret", "secret"},
        {"secret\u00a0", "secret"},
        {"secret\u3000", "secret"},
        {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx", "x"},
        {"two words", "two words"},
        {"   ", ""},
        {"\u200bzero-width\u200b", "\u200bzero-width\u200b"}, // not White_Space
        {"MiXeD", "MiXeD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::trim_white_space(in), out) << in;
}

using Publishing = EventsFixture;

// The suffix is the lowest free number: with "party" and "party-2" held the answer is "party-1".
// Only an exact slug blocks, so "party-01" and "partyx" take nothing away. A number in the name
// belongs to the base, so a second "Party 2" becomes "party-2-1" and not "party-3".
TEST_F(Publishing, SlugCollisionsWithinOneStudio) {
    struct Case {
        std::vector<std::pair<std::string, bool>> holders; // slug, published
        std::string name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "Party", "party"},
        {{{"party", true}}, "Party", "party-1"},
        {{{"party", true}, {"party-1", true}}, "Party", "party-2"},
        {{{"party-1", true}}, "Party", "party"},
        {{{"party", true}, {"party-2", true}}, "Party", "party-1"},
        {{{"party-2", true}}, "Party 2", "party-2-1"},
        {{{"party-2", true}, {"party-2-1", true}}, "Party 2", "party-2-2"},
        {{{"party", false}}, "Party", "party-1"}, // an unpublished holder still blocks
        {{{"party", true}, {"party-01", true}}, "Party", "party-1"},
        {{{"party", true}, {"partyx", true}}, "Party", "party-1"},
        {{}, "!!!", "event"}, // never an empty slug
        {{{"event", true}}, "\u2014", "event-1"},
        {{{"caf\u00e9", true}}, "Caf\u00e9", "caf\u00e9-1"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Each case starts without events. A "party" published by an earlier case would otherwise
        // block the cases that expect it to be free.
        ASSERT_TRUE(db_->collection("events").delete_many(Document{}).ok());
        for (const auto& [slug, published] : c.holders) {
            add_event(*a_, "holder", Document{{"public_slug", slug}, {"is_published", published}});
        }
        // Another studio's slug never conflicts.
        add_event(*b_, c.name, Document{{"public_slug", c.expected}, {"is_published", true}});
        // The event to publish is added last and without a slug, so the answer depends only on its
        // name and on the holders above.
        const ObjectId id = add_event(*a_, c.name);
        auto r = events::publish_event(*db_, *a_, id.to_hex());
        ASSERT_TRUE(r.ok()) << r.error().debug();
        EXPECT_EQ(r->public_slug, c.expected) << "case " << i;
    }
}

TEST_F(Publishing, ScopeIsTheStudioAndTheEventNeverBlocksItself) {
    // The event's studio differs from its owner: the search looks at studio_id only.
    const ObjectId studio = ObjectId::generate();
    // Only this holder shares the studio of the event published below. The same owner's "gala-1"
    // belongs to another studio, so it is still free here; a search by owner would have answered
    // "gala-2".
    add_event(*a_, "Holder", Document{{"studio_id", studio}, {"public_slug", "gala"}});
    add_event(*a_, "Same owner", Document{{"studio_id", ObjectId::generate()}, {"public_slug", "gala-1"}});
    const ObjectId id = add_event(*a_, "Gala", Document{{"studio_id", studio}});
    EXPECT_EQ(events::publish_event(*db_, *a_, id.to_hex())->public_slug, "gala-1");

    // An unpublished event keeps its own stored slug without a suffix.
    const ObjectId again = add_event(*b_, "Solo", Document{{"public_slug", "solo"}, {"is_published", false}});
    EXPECT_EQ(events::publish_event(*db_, *b_, again.to_hex())->public_slug, "solo");
}

// Takes one event through its whole life. Each step builds on the state the step before left
// behind, so the order of the blocks matters.
TEST_F(Publishing, FirstPublishRepublishUnpublishAndAgain) {
    const ObjectId id = add_event(*a_, "Summer Party");
    // Two photos have no sort_name and the third brings its own, so the backfill must count 2 and
    // not 3.
    add_photo(id, "IMG_10.jpg");
    add_photo(id, "IMG_2.jpg");
    add_photo(id, "IMG_1.jpg", Document{{"sort_name", "kept"}});

    auto first = events::publish_event(*db_, *a_, id.to_hex());
    ASSERT_TRUE(first.ok()) << first.error().debug();
    EXPECT_EQ(first->is_published, true);
    EXPECT_EQ(first->public_slug, "summer-party");
    ASSERT_TRUE(first->share_token && first->view_all_token);
    EXPECT_NE(*first->share_token, *first->view_all_token);
    // A first publish writes one and the same instant to published_at, last_updated_at, updated_at
    // and the stored shared_at, hence the exact comparisons.
    EXPECT_EQ(first->published_at, first->last_updated_at);
    EXPECT_EQ(first->updated_at, *first->published_at);
    Document stored = stored_event(id);
    EXPECT_EQ(stored.get("shared_at")->as_datetime().millis, *first->published_at);
    auto backfilled = logs().with_message("publish: sort_name backfilled");
    ASSERT_EQ(backfilled.size(), 1u);
    EXPECT_EQ(backfilled[0]["backfilled"], 2);
    EXPECT_EQ(backfilled[0]["event_id"], id.to_hex());

    // Re-publish after a rename: same slug and tokens, newer last update, no backfill line.
    logs().clear();
    // Setting last_updated_at back to 1 gives the later check its force: if publishing left the
    // field alone, the value would be 1 and fall below the first one. Without this step an
    // untouched value would pass as equal.
    ASSERT_TRUE(db_->collection("events")
                    .update_one(Document{{"_id", id}},
                                Document{{"$set", Document{{"name", "Renamed"}, {"last_updated_at", DateTime{1}}}}})
                    .ok());
    auto again = events::publish_event(*db_, *a_, id.to_hex());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->public_slug, first->public_slug);
    EXPECT_EQ(again->share_token, first->share_token);
    EXPECT_EQ(again->view_all_token, first->view_all_token);
    EXPECT_EQ(again->published_at, first->published_at);
    // Equal is allowed, because both publishes can fall within the same millisecond.
    EXPECT_GE(*again->last_updated_at, *first->last_updated_at);
    EXPECT_TRUE(logs().with_message("publish: sort_name backfilled").empty());

    // A published event that lost its view-all token gets a new one; the share token stays.
    ASSERT_TRUE(db_->collection("events")
                    .update_one(Document{{"_id", id}}, Document{{"$unset", Document{{"view_all_token", ""}}}})
                    .ok());
    // Missing tokens are filled in one by one: links made with the surviving share token must not
    // change just because the other token is gone.
    auto mended = events::publish_event(*db_, *a_, id.to_hex());
    EXPECT_EQ(mended->share_token, first->share_token);
    ASSERT_TRUE(mended->view_all_token);
    EXPECT_NE(*mended->view_all_token, *first->view_all_token);

    // Unpublish keeps slug, tokens, password and expiry; publishing again keeps the tokens.
    ASSERT_TRUE(events::set_view_all_password(*db_, *a_, id.to_hex(), std::string("pw")).ok());
    ASSERT_TRUE(events::set_event_expiry(*db_, *a_, id.to_hex(), 1767225599000).ok());
    // The password and the expiry were set just before, so this shows that unpublishing turns off
    // is_published without dropping the settings around it.
    auto off = events::unpublish_event(*db_, *a_, id.to_hex());
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(off->is_published, false);
    EXPECT_EQ(off->public_slug, "summer-party");
    EXPECT_EQ(off->share_token, mended->share_token);
    EXPECT_EQ(off->view_all_password, "pw");
    EXPECT_EQ(off->expires_at, 1767225599000);
    // While the event was published, the rename left its slug alone. Now that it is unpublished,
    // the next publish works the slug out from the name again, so "summer-party" gives way to
    // "renamed", while both tokens carry over.
    auto on = events::publish_event(*db_, *a_, id.to_hex());
    EXPECT_EQ(on->share_token, mended->share_token);
    EXPECT_EQ(on->view_all_token, mended->view_all_token);
    EXPECT_EQ(on->public_slug, "renamed"); // chosen anew from the current name
    EXPECT_GE(*on->published_at, *first->published_at);
}

// The backfill has to read the photos, and the fixture makes that read fail. Publishing must not
// depend on it: the event still goes public, and the failure shows only as one log line.
TEST_F(Publishing, BackfillFailureStillPublishes) {
    const ObjectId id = add_event(*a_, "Gala");
    add_photo(id, "a.jpg");
    faulty_->fail("find:photos");
    auto r = events::publish_event(*db_, *a_, id.to_hex());
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(r->is_published, true);
    EXPECT_EQ(logs().with_message("publish: sort_name backfill failed").size(), 1u);
}

TEST_F(Publishing, ShareSettings) {
    const ObjectId id = add_event(*a_, "Gala");
    const std::string hex = id.to_hex();

    // The event exists but has never been published, so there are no tokens to renew. The call
    // must refuse and leave no token behind in the document.
    auto regen = events::regenerate_share_tokens(*db_, *a_, hex);
    ASSERT_FALSE(regen.ok());
    EXPECT_EQ(regen.error().display(), "Not found: event " + hex + " (must be published first)");
    EXPECT_FALSE(stored_event(id).contains("share_token"));

    auto published = events::publish_event(*db_, *a_, hex);
    auto r1 = events::regenerate_share_tokens(*db_, *a_, hex);
    auto r2 = events::regenerate_share_tokens(*db_, *a_, hex);
    ASSERT_TRUE(r1.ok() && r2.ok());
    // The set holds the first share token and both tokens of two renewals. Five distinct values
    // mean that no renewal reused an earlier token and that the two tokens of a pair differ.
    std::set<std::string> tokens{*published->share_token, *r1->share_token, *r1->view_all_token, *r2->share_token,
                                 *r2->view_all_token};
    EXPECT_EQ(tokens.size(), 5u);
    // A renewal replaces the tokens only; the slug and the time of publication stay as they were.
    EXPECT_EQ(r2->public_slug, published->public_slug);
    EXPECT_EQ(r2->published_at, published->published_at);

    // Passwords: trimmed, and removed when nothing is left.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> passwords = {
        {"  open sesame  ", "open sesame"},
        {"pw\u00a0", "pw"},
        {"pw\u3000", "pw"},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [in, out] : passwords) {
        // A password is stored before each case. Otherwise the cases that expect none would also
        // pass if the call did nothing at all.
        ASSERT_TRUE(events::set_view_all_password(*db_, *a_, hex, std::string("before")).ok());
        auto r = events::set_view_all_password(*db_, *a_, hex, in);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->view_all_password, out) << in.value_or("null");
        // Removal deletes the field itself; an empty string or a null left in the document would
        // fail here.
        EXPECT_EQ(stored_event(id).contains("view_all_password"), out.has_value());
    }
    // The password never reaches the log.
    EXPECT_TRUE(logs().with_message("open sesame").empty());

    // Expiry times are milliseconds since 1970 in UTC: 1748761200000 is seven in the morning of 1
    // June 2025, and the formatted text leaves out the milliseconds.
    auto expiry = events::set_event_expiry(*db_, *a_, hex, 1748761200000);
    ASSERT_TRUE(expiry.ok());
    EXPECT_EQ(events::format_event_time(*expiry->expires_at), "2025-06-01T07:00:00Z");
    // Passing no time removes the expiry, and the field goes from the document as well.
    auto cleared = events::set_event_expiry(*db_, *a_, hex, std::nullopt);
    EXPECT_FALSE(cleared->expires_at);
    EXPECT_FALSE(stored_event(id).contains("expires_at"));

    // Another studio: neither read, change, publish nor unpublish.
    const Document before = stored_event(id);
    const std::string missing = "Not found: event " + hex;
    EXPECT_EQ(events::publish_event(*db_, *b_, hex).error().display(), missing);
    EXPECT_EQ(events::unpublish_event(*db_, *b_, hex).error().display(), missing);
    EXPECT_EQ(events::set_view_all_password(*db_, *b_, hex, std::string("x")).error().display(), missing);
    EXPECT_EQ(events::set_event_expiry(*db_, *b_, hex, 1).error().display(), missing);
    // The event is published by now, yet the other user gets the same wording as an owner who has
    // not published. The answer therefore does not reveal that the event exists.
    EXPECT_EQ(events::regenerate_share_tokens(*db_, *b_, hex).error().display(),
              missing + " (must be published first)");
    EXPECT_EQ(events::find_user_event(*db_, *b_, hex).error().display(), missing);
    EXPECT_EQ(stored_event(id), before);

    // The id is malformed on purpose: the answer is "unauthorized" and not a complaint about the
    // id, so the sign-in is checked first.
    a_->logout();
    EXPECT_EQ(events::unpublish_event(*db_, *a_, "bad").error().kind(), "unauthorized");
}

// Runs `act(i)` for i in 0..n-1 on n threads released together.
template <typename Act>
void in_parallel(int n, Act act) {
    // The latch count must equal the number of threads. Each thread counts down and waits for the
    // rest, so the calls overlap instead of running in the order the threads start; with a higher
    // count they would wait forever.
    std::latch start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        // i is captured by value because the loop goes on changing it. The latch and act are
        // captured by reference, which holds because all threads are joined before the function
        // returns.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            act(i);
        });
    }
    for (auto& t : threads) t.join();
}

// Racing calls each answer what they stored: a renewal its own tokens, and every
// first publish the one pair of tokens the event keeps.
TEST_F(Publishing, RacingCallsAnswerTheStoredTokens) {
    const ObjectId id = add_event(*a_, "Gala");
    const std::string hex = id.to_hex();
    constexpr int kCalls = 30;
    // All slots exist before the threads start and each thread writes only its own index, so the
    // vector needs no lock. A slot that was never written would still hold the "not run" error and
    // fail the check below.
    std::vector<Result<events::EventResponse>> published(kCalls, AppError::unknown("not run"));
    in_parallel(kCalls, [&](int i) { published[i] = events::publish_event(*db_, *a_, hex); });
    Document stored = stored_event(id);
    // All 30 answers must equal what the store holds after the race, so a call that lost must
    // answer the winner's tokens and not those it made itself. The slug stays "gala" without a
    // suffix, because the event does not collide with itself.
    for (const auto& r : published) {
        ASSERT_TRUE(r.ok()) << r.error().debug();
        EXPECT_EQ(r->share_token, stored.get("share_token")->as_string());
        EXPECT_EQ(r->view_all_token, stored.get("view_all_token")->as_string());
        EXPECT_EQ(r->public_slug, "gala");
    }

    std::vector<Result<events::EventResponse>> renewed(kCalls, AppError::unknown("not run"));
    in_parallel(kCalls, [&](int i) { renewed[i] = events::regenerate_share_tokens(*db_, *a_, hex); });
    std::set<std::string> answered;
    for (const auto& r : renewed) {
        ASSERT_TRUE(r.ok()) << r.error().debug();
        // The slash is not in the token alphabet, so two different pairs can never join into the
        // same string.
        answered.insert(*r->share_token + "/" + *r->view_all_token);
    }
    EXPECT_EQ(answered.size(), std::size_t{kCalls}) << "an answer carried another call's tokens";
    stored = stored_event(id);
    // The stored pair must be one that a single call answered. A share token from one renewal
    // stored beside the view-all token of another would not be found in the set.
    EXPECT_TRUE(
        answered.contains(stored.get("share_token")->as_string() + "/" + stored.get("view_all_token")->as_string()));
}

// Events of one name published at once, some of them older ones without a
// studio_id: no two of the studio share a slug.
TEST_F(Publishing, RacingFirstPublishesGetDistinctSlugs) {
    // The index comes first, so it is in place while the publishes race. It makes the store refuse
    // a second holder of a slug within one studio, as the repair test below shows.
    ASSERT_TRUE(db::slug_index::ensure(*db_).ok());
    constexpr int kEvents = 40;
    std::vector<ObjectId> ids;
    for (int i = 0; i < kEvents; ++i) {
        ids.push_back(add_event(*a_, "Party"));
        // Every second event loses its studio_id, so 20 of the 40 are scoped by their owner. Both
        // kinds must count as the same studio, or each half would hand out "party" once.
        if (i % 2 == 0) {
            ASSERT_TRUE(
                db_->collection("events")
                    .update_one(Document{{"_id", ids.back()}}, Document{{"$unset", Document{{"studio_id", ""}}}})
                    .ok());
        }
    }
    std::vector<Result<events::EventResponse>> answers(kEvents, AppError::unknown("not run"));
    in_parallel(kEvents, [&](int i) { answers[i] = events::publish_event(*db_, *a_, ids[i].to_hex()); });
    std::set<std::string> slugs;
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_TRUE(answers[i].ok()) << answers[i].error().debug();
        // The slug answered must be the one stored; a call that lost a slug in the race may not
        // report its first choice.
        EXPECT_EQ(stored_event(ids[i]).get("public_slug")->as_string(), *answers[i]->public_slug);
        slugs.insert(*answers[i]->public_slug);
    }
    EXPECT_EQ(slugs.size(), std::size_t{kEvents});
    // Forty events that take the lowest free suffix use "party" and "party-1" to "party-39", so
    // the two ends of that range are checked.
    EXPECT_TRUE(slugs.contains("party") && slugs.contains("party-" + std::to_string(kEvents - 1)));
}

// A store written before the slug index: the first publication keeps a shared
// slug, the later holders get free suffixes, and the index then refuses a copy.
TEST_F(Publishing, SlugIndexRepairsSharedSlugs) {
    // Four of a_'s events share "gala", and a fifth already holds "gala-1". The unpublished one is
    // added before the one published at 300, so the result can tell an order by publication time
    // from the order of insertion.
    const ObjectId first =
        add_event(*a_, "A", Document{{"public_slug", "gala"}, {"is_published", true}, {"published_at", DateTime{100}}});
    const ObjectId later =
        add_event(*a_, "B", Document{{"public_slug", "gala"}, {"is_published", true}, {"published_at", DateTime{200}}});
    const ObjectId unpublished = add_event(*a_, "C", Document{{"public_slug", "gala"}, {"is_published", false}});
    add_event(*a_, "D", Document{{"public_slug", "gala-1"}, {"is_published", true}});
    const ObjectId other_studio = add_event(*b_, "E", Document{{"public_slug", "gala"}, {"is_published", true}});
    // An older event without studio_id is scoped by its owner.
    const ObjectId older =
        add_event(*a_, "F", Document{{"public_slug", "gala"}, {"is_published", true}, {"published_at", DateTime{300}}});
    ASSERT_TRUE(db_->collection("events")
                    .update_one(Document{{"_id", older}}, Document{{"$unset", Document{{"studio_id", ""}}}})
                    .ok());

    auto repair = db::slug_index::ensure(*db_);
    ASSERT_TRUE(repair.ok()) << repair.error().debug();
    // The holder published at 100 keeps "gala" and the other three are renamed. Since "gala-1" is
    // taken, the one from 200 gets "gala-2", the one from 300 "gala-3", and the unpublished one
    // comes last with "gala-4". The other studio's "gala" is no conflict and stays.
    EXPECT_EQ(repair->renamed, 3u);
    EXPECT_EQ(stored_event(first).get("public_slug")->as_string(), "gala");
    EXPECT_EQ(stored_event(later).get("public_slug")->as_string(), "gala-2");
    EXPECT_EQ(stored_event(older).get("public_slug")->as_string(), "gala-3");
    EXPECT_EQ(stored_event(unpublished).get("public_slug")->as_string(), "gala-4");
    EXPECT_EQ(stored_event(other_studio).get("public_slug")->as_string(), "gala");

    // This writes to the collection directly, without publish_event, so the refusal comes from the
    // store and not from the search for a free slug.
    auto copy = db_->collection("events").update_one(Document{{"_id", later}},
                                                     Document{{"$set", Document{{"public_slug", "gala"}}}});
    ASSERT_FALSE(copy.ok());
    EXPECT_TRUE(db::is_duplicate_key(copy.error()));
    // Running it again changes nothing.
    auto again = db::slug_index::ensure(*db_);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->renamed, 0u);
    EXPECT_EQ(again->scoped, 0u);
}

// Another studio's event is "not found" for every publishing act, and none of
// them changes it.
TEST_F(Publishing, AnotherStudiosEventIsNeitherPublishedNorShared) {
    // The owner publishes the event first, so that a_ is refused because of the studio and not
    // because the event has yet to be published.
    const ObjectId theirs = add_event(*b_, "Theirs");
    const std::string hex = theirs.to_hex();
    ASSERT_TRUE(events::publish_event(*db_, *b_, hex).ok());
    const Document before = stored_event(theirs);
    // The calls are wrapped so that the loop can run them one by one and hold each to the same
    // checks, with the name telling which one failed.
    const std::pair<const char*, std::function<Result<events::EventResponse>()>> acts[] = {
        {"publish", [&] { return events::publish_event(*db_, *a_, hex); }},
        {"unpublish", [&] { return events::unpublish_event(*db_, *a_, hex); }},
        {"regenerate tokens", [&] { return events::regenerate_share_tokens(*db_, *a_, hex); }},
        {"view-all password", [&] { return events::set_view_all_password(*db_, *a_, hex, "guess"); }},
        {"expiry", [&] { return events::set_event_expiry(*db_, *a_, hex, std::int64_t{1}); }},
    };
    for (const auto& [name, act] : acts) {
        auto r = act();
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().kind(), "not_found") << name;
        EXPECT_EQ(r.error().display().find("Theirs"), std::string::npos) << name << ": names nothing of theirs";
    }
    // Comparing once at the end is enough: a change made by any of the five calls would still be
    // in the document.
    EXPECT_EQ(stored_event(theirs), before);
}

} // namespace
} // namespace veldana::test
