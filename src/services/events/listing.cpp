/*
 * Lists and searches the session user's events, both sorted by date descending. The listing reads
 * raw rows and decodes them one at a time, so a bad row costs only itself, then fetches photo and
 * face counts for the whole page in a single aggregation and merges them by event id. The search
 * reads typed events in one go, so a row that fails to decode fails the call, and it runs no
 * aggregation.
 */
#include "events/listing.hpp"

#include "auth/guard.hpp"
#include "db/collections.hpp"
#include "events/slug.hpp"
#include "logging/log.hpp"

#include <limits>
#include <unordered_map>

namespace veldana::events {

namespace {

using bson::Document;

// MongoDB's meaning of a negative limit: at most that many, in one batch. The
// embedded store reads a negative limit as none, so it gets the positive one.
std::int64_t mongo_limit(std::int64_t limit) {
    // Zero and positive limits pass through unchanged; -5 becomes 5. The smallest 64-bit value has
    // no positive counterpart and negating it would overflow, so it maps to the largest instead.
    if (limit >= 0) return limit;
    return limit == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -limit;
}

// Lets ObjectId serve as a key of the unordered map. Ids with equal hashes are still told apart by
// the map's equality comparison.
struct ObjectIdHash {
    std::size_t operator()(const bson::ObjectId& id) const noexcept {
        // The last eight bytes hold the random part and the counter.
        std::uint64_t h = 0;
        // Skips the four timestamp bytes. Eight shifts of eight bits fill the 64-bit value
        // exactly, so no byte used is pushed out.
        for (std::size_t i = 4; i < 12; ++i) h = (h << 8) | id.bytes()[i];
        return std::hash<std::uint64_t>{}(h);
    }
};

// Totals for one event, as summed over its photo records.
struct Counts {
    std::uint64_t photos = 0;
    std::uint64_t faces = 0;
};

using CountsMap = std::unordered_map<bson::ObjectId, Counts, ObjectIdHash>;

// Accepts both integer widths, since a sum may arrive as 32 or 64 bits. A missing field, another
// type or a negative value gives 0, so the conversion to unsigned can't wrap to a huge count.
std::uint64_t count_field(const Document& row, std::string_view key) {
    const bson::Value* v = row.get(key);
    std::int64_t n = 0;
    if (v && v->is<std::int64_t>())
        n = v->as_int64();
    else if (v && v->is<std::int32_t>())
        n = v->as_int32();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// The counts of the events' photos. Counts are a decoration of the list: a
// failed aggregation or a bad row of it only leaves the events it concerns with
// the counts of their own lists, logged, rather than costing the whole listing.
CountsMap photo_counts(const db::Database& db, const std::vector<bson::ObjectId>& ids) {
    CountsMap counts;
    if (ids.empty()) return counts;
    bson::Array in;
    for (const auto& id : ids) in.push_back(id);
    // Groups the matching photos by event: each photo adds 1 to `photo_count` and its own
    // `face_count` to the total, with `$ifNull` treating a missing or null value as 0. An event
    // without photo records produces no group, hence no entry in the map.
    std::vector<Document> pipeline{
        Document{{"$match", Document{{"event_id", Document{{"$in", std::move(in)}}}}}},
        Document{{"$group",
                  Document{{"_id", "$event_id"},
                           {"photo_count", Document{{"$sum", std::int32_t{1}}}},
                           {"face_count",
                            Document{{"$sum", Document{{"$ifNull", bson::Array{"$face_count", std::int32_t{0}}}}}}}}}}};
    auto cursor = db.collection(db::kPhotosCollection).aggregate(pipeline);
    if (!cursor) {
        log::warn(log_target, "event-counts aggregation failed", {{"error", cursor.error().display()}});
        return counts;
    }
    counts.reserve(ids.size());
    for (;;) {
        auto row = cursor->next();
        if (!row) {
            log::warn(log_target, "event-counts aggregation row error", {{"error", row.error().display()}});
            continue;
        }
        // An empty row marks the end of the cursor, as distinct from an error.
        if (!*row) return counts;
        const bson::Value* id = (*row)->get("_id");
        if (!id || !id->is<bson::ObjectId>()) continue;
        counts[id->as_object_id()] = Counts{count_field(**row, "photo_count"), count_field(**row, "face_count")};
    }
}

} // namespace

Result<std::vector<EventResponse>> list_user_events(const db::Database& db, const auth::AuthService& auth,
                                                    std::optional<std::int64_t> limit,
                                                    std::optional<std::int64_t> skip) {
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(auth));
    log::info(log_target, "events: get_events",
              {{"user", user.username},
               {"user_id", user.user_id.to_hex()},
               {"limit", limit ? std::to_string(*limit) : std::string("None")},
               {"skip", skip ? std::to_string(*skip) : std::string("None")}});

    // Sorting, skipping and limiting happen in the store, so the rows read below are already the
    // requested page. Rows that fail to decode aren't replaced, and the page may come back shorter
    // than the limit.
    db::FindOptions options;
    options.sort = Document{{"date", std::int32_t{-1}}};
    if (skip) options.skip = *skip;
    if (limit) options.limit = mongo_limit(*limit);
    // Uses the untyped collection so that decoding happens per row in the loop below.
    VELDANA_TRY_ASSIGN(auto cursor,
                       db.collection(db::kEventsCollection).find(Document{{"user_id", user.user_id}}, options));

    std::vector<db::models::Event> events;
    std::uint64_t skipped = 0;
    for (;;) {
        auto row = cursor.next();
        if (!row) {
            log::warn(log_target, "events: cursor row error; skipping", {{"error", row.error().display()}});
            ++skipped;
            continue;
        }
        if (!*row) break;
        auto event = db::models::deserialize_event(**row);
        if (!event) {
            ++skipped;
            const bson::Value* id = (*row)->get("_id");
            // The id is read from the raw document, because decoding failed and there is no event
            // to take it from.
            log::warn(log_target, "events: skipping row that failed to decode",
                      {{"event_id", id && id->is<bson::ObjectId>() ? id->as_object_id().to_hex() : "<no _id>"},
                       {"error", event.error().display()}});
            continue;
        }
        events.push_back(std::move(event).value());
    }

    // Gathers the ids of the decoded events so that one aggregation serves them all, instead of
    // one query per event.
    std::vector<bson::ObjectId> ids;
    ids.reserve(events.size());
    for (const auto& e : events)
        if (e.id) ids.push_back(*e.id);
    const CountsMap counts = photo_counts(db, ids);

    std::vector<EventResponse> out;
    out.reserve(events.size());
    for (auto& e : events) {
        // Stays null when the event has no id or no counted row; the sizes of its own `photos` and
        // `people` lists then stand in.
        const Counts* c = nullptr;
        if (e.id && !counts.empty()) {
            auto it = counts.find(*e.id);
            if (it != counts.end()) c = &it->second;
        }
        if (c) {
            out.push_back(to_event_response(std::move(e), c->photos, c->faces));
        } else {
            // The sizes are taken before the call because the event is moved into it, and the
            // order in which arguments are evaluated isn't fixed.
            const std::uint64_t photos = e.photos.size(), faces = e.people.size();
            out.push_back(to_event_response(std::move(e), photos, faces));
        }
    }
    log::info(log_target, "events: returning", {{"count", out.size()}, {"skipped", skipped}});
    return out;
}

Result<std::vector<EventResponse>> search_events(const db::Database& db, const auth::AuthService& auth,
                                                 std::string_view query, std::optional<std::int64_t> limit) {
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(auth));
    // Escaped so that characters such as "." or "*" in the query match themselves instead of
    // acting as regex operators.
    const std::string pattern = escape_regex(query);
    auto contains = [&] { return Document{{"$regex", pattern}, {"$options", "i"}}; };
    // One match in one field is enough. For `tags`, an array, MongoDB applies the pattern to each
    // element.
    bson::Array any{Document{{"name", contains()}}, Document{{"description", contains()}},
                    Document{{"location", contains()}}, Document{{"tags", contains()}}};
    db::FindOptions options;
    options.sort = Document{{"date", std::int32_t{-1}}};
    if (limit) options.limit = mongo_limit(*limit);
    // `user_id` stands beside `$or`, so both must hold and a text match can't bring in another
    // user's event.
    VELDANA_TRY_ASSIGN(auto cursor, db::events_collection(db).find(
                                        Document{{"user_id", user.user_id}, {"$or", std::move(any)}}, options));
    VELDANA_TRY_ASSIGN(auto events, cursor.to_vector());
    std::vector<EventResponse> out;
    out.reserve(events.size());
    for (auto& e : events) out.push_back(to_event_response(std::move(e)));
    return out;
}

} // namespace veldana::events
