#include "photos/intake.hpp"

#include "db/collections.hpp"
#include "db/models/photo_insert.hpp"
#include "db/sort_key.hpp"
#include "logging/log.hpp"
#include "photos/image_probe.hpp"
#include "storage/photo_size.hpp"
#include "storage/thumbnail.hpp"

#include <utility>

namespace veldana::photos::intake {

namespace {

using bson::Document;

constexpr std::string_view kTarget = "veldana_lib::photos::intake";

Refusal refusal(Step step, AppError error = AppError::cancelled()) {
    Refusal r;
    r.step = step;
    r.error = std::move(error);
    return r;
}

void alive(const Steps& steps) {
    if (steps.alive) steps.alive();
}

// A turn of the upload locks, its wait told to the caller.
template <typename Wait>
auto turn(const Steps& steps, Wait wait) {
    if (steps.waiting) steps.waiting(true);
    auto got = wait();
    if (steps.waiting) steps.waiting(false);
    return got;
}

// The checks made in the photo's turns: its name (when it must be unique), its
// event, and the same bytes in that event. Only this event is searched: another
// studio's copy of the same bytes is no duplicate here, and its file name is
// not this caller's to see.
std::optional<Refusal> check(const Stores& stores, const Photo& photo, const same_content::Digests& digests) {
    if (photo.unique_name) {
        auto taken = name_taken(stores.db, photo.event, photo.file_name);
        if (!taken) return refusal(Step::NameLookup, std::move(taken).error());
        if (*taken) return refusal(Step::NameTaken, AppError::validation(photo.file_name));
    }
    auto owned = event_of_user(stores.db, photo.event, photo.user);
    if (!owned) return refusal(Step::EventLookup, std::move(owned).error());
    if (!*owned) return refusal(Step::EventGone, AppError::not_found("event " + photo.event.to_hex()));
    db::FindOneOptions id_and_name;
    id_and_name.projection = Document{{"_id", std::int32_t{1}}, {"filename", std::int32_t{1}}};
    auto same =
        db::photos_collection(stores.db).raw().find_one(same_content::filter(photo.event, digests), id_and_name);
    if (!same) return refusal(Step::ContentLookup, std::move(same).error());
    if (!*same) return std::nullopt;
    Refusal r = refusal(Step::SameContent, AppError::validation("same content"));
    const bson::Value* id = (*same)->get("_id");
    if (id && id->is<bson::ObjectId>()) r.existing = id->as_object_id();
    const bson::Value* name = (*same)->get("filename");
    r.existing_name = name && name->is_string() ? name->as_string() : photo.file_name;
    return r;
}

struct Decoded {
    std::vector<std::uint8_t> thumbnail;
    std::uint32_t width = 0, height = 0;
};

// A photo is stored with its thumbnail and size, or not at all.
Expected<Decoded, Refusal> decode(const Photo& photo) {
    auto thumb = storage::thumbnail::checked_thumbnail(photo.bytes);
    if (!thumb) return unexpected(refusal(Step::Undecodable, std::move(thumb).error()));
    Decoded d{std::move(*thumb)};
    if (photo.stored_sides) {
        if (auto stored = read_pixel_size(photo.bytes)) {
            d.width = stored->width;
            d.height = stored->height;
            return d;
        }
    }
    auto upright = storage::photo_size::read_size(photo.bytes);
    if (!upright) return unexpected(refusal(Step::Undecodable, AppError::validation("no pixel size")));
    d.width = upright->width;
    d.height = upright->height;
    return d;
}

struct Keys {
    bson::ObjectId photo_id;
    std::string photo, thumbnail;
};

// The two objects, the record and its place in the event, under a claim the
// caller settles or abandons.
Expected<bson::ObjectId, Refusal> store(const Stores& stores, Photo& photo, const std::string& type,
                                        const std::string& hash, Decoded decoded, const Keys& keys,
                                        const bson::ObjectId& claim, const Steps& steps,
                                        const rt::CancellationToken& token) {
    const std::uint64_t size = photo.bytes.size();
    if (steps.progress) steps.progress(0, size);
    const auto sending = std::chrono::steady_clock::now();
    auto url = stores.storage.upload_bytes(std::move(photo.bytes), keys.photo, type, token, steps.progress, false,
                                           stores.ledger.uploads_of(claim));
    if (token.is_cancelled()) return unexpected(refusal(Step::Cancelled));
    if (!url) return unexpected(refusal(Step::Send, std::move(url).error()));
    if (steps.sent) steps.sent(size, std::chrono::steady_clock::now() - sending, *url);
    alive(steps);
    auto thumb_url = stores.storage.upload_bytes(std::move(decoded.thumbnail), keys.thumbnail, "image/jpeg", token,
                                                 [&](std::uint64_t, std::uint64_t) { alive(steps); });
    if (token.is_cancelled()) return unexpected(refusal(Step::Cancelled));
    if (!thumb_url) return unexpected(refusal(Step::Thumbnail, std::move(thumb_url).error()));
    alive(steps);

    db::models::Photo record;
    record.id = keys.photo_id;
    record.event_id = photo.event;
    record.studio_id = photo.user;
    record.filename = photo.file_name;
    record.original_filename = photo.file_name;
    record.file_path = photo.file_path;
    record.r2_key = keys.photo;
    record.file_size = size;
    record.mime_type = type;
    record.width = decoded.width;
    record.height = decoded.height;
    record.hash = hash;
    record.uploaded_at = bson::DateTime::now().millis;
    record.is_processed = false;
    record.face_count = 0;
    record.s3_url = std::move(*url);
    record.folder_name = photo.folder_name;
    record.thumbnail_r2_key = keys.thumbnail;
    record.thumbnail_s3_url = std::move(*thumb_url);
    record.sort_name = db::natural_sort_key(photo.file_name);
    // The event may have gone while the objects went up.
    auto owned = event_of_user(stores.db, photo.event, photo.user);
    if (!owned) return unexpected(refusal(Step::EventLookup, std::move(owned).error()));
    if (!*owned) return unexpected(refusal(Step::EventGone, AppError::not_found("event " + photo.event.to_hex())));
    const auto photos = db::photos_collection(stores.db);
    // An insert whose answer was lost may have been written: then its record stays and its objects with it.
    auto id = db::models::insert_photo(photos, record);
    if (!id) return unexpected(refusal(Step::Record, std::move(id).error()));
    alive(steps);
    auto joined = join_event(stores.db, photo.event, photo.user, *id);
    // A failed write fails the attempt: a retry finds the photo stored and joins it then.
    if (!joined) return unexpected(refusal(Step::Join, std::move(joined).error()));
    if (!*joined) {
        // Deleted between the check and the insert: the record goes with the rest of the event.
        (void)photos.raw().delete_one(Document{{"_id", *id}});
        return unexpected(refusal(Step::EventGone, AppError::not_found("event " + photo.event.to_hex())));
    }
    return *id;
}

} // namespace

std::string photo_key(const bson::ObjectId& user, const bson::ObjectId& event, std::string_view photo_id,
                      std::string_view file_name) {
    return "studios/" + user.to_hex() + "/events/" + event.to_hex() + "/photos/" + std::string(photo_id) + "/" +
           std::string(file_name);
}

Result<bool> event_of_user(const db::Database& db, const bson::ObjectId& event, const bson::ObjectId& user) {
    db::FindOneOptions only_id;
    only_id.projection = Document{{"_id", std::int32_t{1}}};
    VELDANA_TRY_ASSIGN(
        auto doc, db.collection(db::kEventsCollection).find_one(Document{{"_id", event}, {"user_id", user}}, only_id));
    return doc.has_value();
}

Result<bool> name_taken(const db::Database& db, const bson::ObjectId& event, std::string_view file_name) {
    db::FindOneOptions only_id;
    only_id.projection = Document{{"_id", std::int32_t{1}}};
    VELDANA_TRY_ASSIGN(auto doc, db::photos_collection(db).raw().find_one(
                                     Document{{"event_id", event}, {"filename", std::string(file_name)}}, only_id));
    return doc.has_value();
}

Result<bool> join_event(const db::Database& db, const bson::ObjectId& event, const bson::ObjectId& user,
                        const bson::ObjectId& photo) {
    VELDANA_TRY_ASSIGN(auto listed,
                       db.collection(db::kEventsCollection)
                           .update_one(Document{{"_id", event}, {"user_id", user}},
                                       Document{{"$addToSet", Document{{"photos", photo}}},
                                                {"$set", Document{{"updated_at", bson::DateTime::now()}}}}));
    return listed.matched_count != 0;
}

Expected<bson::ObjectId, Refusal> take(const Stores& stores, Photo photo, const Steps& steps,
                                       const rt::CancellationToken& token) {
    if (token.is_cancelled()) return unexpected(refusal(Step::Cancelled));
    const same_content::Digests digests = same_content::digest_bytes(photo.bytes);
    if (digests.sha256.empty())
        return unexpected(
            refusal(Step::NoDigest, AppError::io({"digest unavailable", debug_quote("digest unavailable")})));
    alive(steps);

    // From the checks to the record, no other upload of these bytes (or of this
    // name, where it must be unique) to the event runs, queued or direct:
    // neither stores a twin nor writes over the object of the other. Whoever
    // takes both takes the name first, so no two uploads wait on each other
    // crosswise.
    std::optional<same_content::UploadLocks::Turn> name_turn;
    if (photo.unique_name) {
        name_turn = turn(steps, [&] { return stores.locks.name(photo.event, photo.file_name, token); });
        if (!name_turn) return unexpected(refusal(Step::Cancelled));
    }
    const auto content_turn = turn(steps, [&] { return stores.locks.content(photo.event, digests.sha256, token); });
    if (!content_turn) return unexpected(refusal(Step::Cancelled));
    if (auto refused = check(stores, photo, digests)) return unexpected(std::move(*refused));

    auto type = steps.prepare(photo.bytes, digests);
    if (!type) return unexpected(refusal(Step::Unfit, std::move(type).error()));
    alive(steps);
    if (token.is_cancelled()) return unexpected(refusal(Step::Cancelled));
    // Decoded before anything is sent.
    auto decoded = decode(photo);
    if (!decoded) return unexpected(std::move(decoded).error());
    alive(steps);
    if (token.is_cancelled()) return unexpected(refusal(Step::Cancelled));

    // The objects, under keys of this record alone, owned before they are written.
    const bson::ObjectId photo_id = bson::ObjectId::generate();
    Keys keys{photo_id, photo_key(photo.user, photo.event, photo_id.to_hex(), photo.file_name), {}};
    keys.thumbnail = storage::thumbnail::thumbnail_key(keys.photo);
    auto claim = stores.ledger.claim(photo.event, photo.user, {keys.photo, keys.thumbnail});
    if (!claim) {
        Refusal r = refusal(Step::Claim, std::move(claim).error());
        r.key = keys.photo;
        return unexpected(std::move(r));
    }
    const std::string hash = photo.md5_hash ? digests.md5 : digests.sha256;
    auto stored = store(stores, photo, *type, hash, std::move(*decoded), keys, *claim, steps, token);
    if (stored) {
        // A claim left behind only costs a check at the next start.
        if (auto settled = stores.ledger.settle(*claim); !settled)
            log::debug(kTarget, "object claim not settled", {{"error", settled.error().text()}});
        return stored;
    }
    Refusal r = std::move(stored).error();
    r.key = keys.photo;
    if (auto abandoned = stores.ledger.abandon(*claim); !abandoned) {
        r.left_claim = *claim;
        r.abandon_error = std::move(abandoned).error();
    }
    return unexpected(std::move(r));
}

} // namespace veldana::photos::intake
