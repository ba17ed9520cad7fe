/*
 * Stores, replaces and removes the portrait and landscape covers of an event. Both upload
 * functions check access first, then identify and decode the bytes, build a fresh object key and
 * pass an upload callable to store_cover. That function claims the key in the ledger, runs the
 * upload, lets record_cover write the URL into the event, and then settles or abandons the claim.
 * Claiming comes before uploading so that the ledger knows of an object before it can exist.
 * Objects that an event stops naming are handed to the cleanup callback rather than deleted here.
 */
#include "photos/covers.hpp"

#include "auth/guard.hpp"
#include "db/collections.hpp"
#include "events/object_keys.hpp"
#include "logging/log.hpp"
#include "photos/file_name.hpp"
#include "photos/image_probe.hpp"
#include "storage/file_bytes.hpp"
#include "storage/thumbnail.hpp"

#include <array>
#include <span>

namespace veldana::photos {

namespace {

using bson::Document;

// JPEG needs its own case because the general rule, taking what follows the slash, would give
// "jpeg"; "image/png" becomes "png" by that rule.
std::string extension_for(std::string_view content_type) {
    if (content_type == "image/jpeg") return "jpg";
    if (content_type == "image/heic") return "heic";
    return std::string(content_type.substr(content_type.find('/') + 1)); // png, webp, gif, bmp, tiff
}

// A cover is published only when it decodes: a file that merely starts as an
// image is not one.
Status decodes_as_image(std::span<const std::uint8_t> bytes, const std::string& what) {
    // The thumbnail is made only to prove that the bytes decode, and is then dropped.
    if (auto thumb = storage::thumbnail::checked_thumbnail(bytes); !thumb)
        return AppError::validation(what + " cannot be decoded as an image: " + thumb.error().text());
    return ok_status();
}

// "studios/{user}/events/{event}/covers/{fresh id}/": a cover saved again never
// shares a key with the one it replaces, whose clean-up runs later.
std::string cover_folder(const bson::ObjectId& user, const bson::ObjectId& event) {
    return "studios/" + user.to_hex() + "/events/" + event.to_hex() + "/covers/" + bson::ObjectId::generate().to_hex() +
           "/";
}

// Sets the orientation's URL and queues the object of the cover it replaces;
// false when the event is not there (any more).
Result<bool> record_cover(const db::Database& db, const storage::R2Storage& storage, const bson::ObjectId& event,
                          const bson::ObjectId& user, const std::string& field, const std::string& url,
                          const std::string& key, const ObjectCleanup& cleanup) {
    db::FindOneAndUpdateOptions options;
    // The document as it was before the update carries the URL being replaced, so finding the old
    // cover needs no separate read. The projection limits the answer to that one field.
    options.return_document = db::ReturnDocument::Before;
    options.projection = Document{{field, std::int32_t{1}}};
    VELDANA_TRY_ASSIGN(
        auto before,
        db.collection(db::kEventsCollection)
            .find_one_and_update(Document{{"_id", event}, {"user_id", user}},
                                 Document{{"$set", Document{{field, url}, {"updated_at", bson::DateTime::now()}}}},
                                 options));
    // The filter names the owner as well as the event, so an event belonging to another user
    // counts as absent too.
    if (!before) return false;
    const bson::Value* old = before->get(field);
    // A first cover has no old URL to clean up, and an empty callback turns the clean-up off; both
    // still count as recorded.
    if (!old || !old->is_string() || !cleanup) return true;
    auto old_key = events::key_from_url(old->as_string(), storage.public_base_url());
    // Nothing is queued when no key can be derived from the old URL. The comparison with `key`
    // keeps the object just recorded from being queued for removal.
    if (old_key && *old_key != key) VELDANA_TRY(cleanup(event, user, {*old_key}));
    return true;
}

// The cover's bytes under a key of this write alone, claimed before they go,
// then the event's URL. An event gone meanwhile fails the call when
// `missing_is_error`, else the call answers the URL of an object nothing names,
// which the clean-up removes.
Result<std::string> store_cover(const db::Database& db, const storage::R2Storage& storage, const ObjectLedger& ledger,
                                const bson::ObjectId& event, const bson::ObjectId& user, const std::string& field,
                                const std::string& key, const std::function<Result<std::string>()>& upload,
                                bool missing_is_error, std::string_view event_text, const ObjectCleanup& cleanup) {
    // Without a ledger nothing could track the object, so the call is refused before any bytes are
    // sent.
    if (!ledger) return AppError::unavailable("no object ledger");
    VELDANA_TRY_ASSIGN(auto claim, ledger.claim(event, user, {key}));
    // Turns true only once the event holds the new URL. A failed upload, a failed record or a
    // vanished event leaves it false, and that decides the fate of the claim below.
    bool named = false;
    // The lambda is invoked at once so that an early return from one of its steps leaves only the
    // lambda. Control then still reaches the code that settles or abandons the claim; returning
    // straight from store_cover would leave it open.
    auto url = [&]() -> Result<std::string> {
        VELDANA_TRY_ASSIGN(auto stored, upload());
        VELDANA_TRY_ASSIGN(named, record_cover(db, storage, event, user, field, stored, key, cleanup));
        if (!named && missing_is_error) return AppError::not_found("event " + std::string(event_text));
        return stored;
    }();
    // Neither outcome of the ledger call changes the answer: a failure to settle is ignored and a
    // failure to abandon is only logged.
    if (named) {
        (void)ledger.settle(claim);
    } else if (auto abandoned = ledger.abandon(claim); !abandoned) {
        log::warn(covers_log_target, "cover object left to the next start",
                  {{"key", key}, {"error", abandoned.error().display()}});
    }
    return url;
}

} // namespace

// The returned name is used as a field name in update documents, so mapping from a fixed pair of
// words keeps the caller's text from choosing which field is written.
Result<std::string> cover_field(std::string_view orientation) {
    if (orientation == "portrait") return std::string("portrait_cover_url");
    if (orientation == "landscape") return std::string("landscape_cover_url");
    return AppError::validation("orientation must be 'portrait' or 'landscape'");
}

// Strict decoder for the standard alphabet: padding is required, and whitespace or line breaks are
// errors. Errors come back as plain text giving the byte value and its offset, which the caller
// wraps in a validation error.
Expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
    static const std::array<int, 256> table = [] {
        // Maps each byte value to its 6-bit number, with -1 for bytes outside the alphabet. Being
        // static, it is built once, on the first call.
        std::array<int, 256> t{};
        t.fill(-1);
        const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
        return t;
    }();
    // Past this check each group of four characters is complete, so the loop can index `text[i +
    // j]` freely. Empty text passes and gives an empty result.
    if (text.size() % 4 != 0) return std::string("Invalid input length");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding is accepted only as the third or fourth character of the last group.
            // Anywhere else '=' falls through to the table, where it is -1 and is reported as
            // invalid.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            // The first test rejects a character that follows padding: "QQ=A" fails with byte 65
            // at offset 3. The cast to unsigned char keeps bytes above 127 from becoming negative
            // indexes.
            if (pad > 0 || (v[j] = table[static_cast<unsigned char>(c)]) < 0) {
                return "Invalid byte " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                       std::to_string(i + j) + ".";
            }
        }
        // Packs four 6-bit values into 24 bits. "TWE=" has the values 19, 22, 4 and 0, giving
        // 0x4D6100, from which the two bytes 0x4D and 0x61 are written.
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                                std::uint32_t(v[3]);
        // With padding, the bits that belong to no output byte must be zero, so each byte sequence
        // has a single accepted spelling. "QQ==" gives 0x410000 and decodes to one byte, while
        // "QR==" gives 0x411000 and is refused.
        if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::string("Invalid last symbol");
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

Result<std::string> upload_cover_image(const db::Database& db, const auth::AuthService& auth,
                                       const storage::R2Storage& storage, std::string_view event_id,
                                       std::string_view image_data, std::string_view orientation,
                                       const ObjectLedger& ledger, const ObjectCleanup& cleanup,
                                       const rt::CancellationToken& token) {
    // Comes before any look at the image data, so a caller without access learns nothing about its
    // validity. It also yields the parsed event id and the user id that the key and the update
    // filter are built from.
    VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db, event_id));
    const auto& [user, event] = access;
    log::info(covers_log_target, "saving cover image for event " + std::string(event_id),
              {{"user", user.username}, {"orientation", orientation}});
    if (!image_data.starts_with("data:image/")) return AppError::validation("invalid image data format");
    VELDANA_TRY_ASSIGN(auto field, cover_field(orientation));
    // Everything after the first comma is taken as base64, and the header before it is not used
    // any further.
    const auto comma = image_data.find(',');
    if (comma == std::string_view::npos) return AppError::validation("invalid data URL: missing comma");
    auto decoded = decode_base64(image_data.substr(comma + 1));
    if (!decoded) return AppError::validation("base64 decode failed: " + decoded.error());
    // A reference, because the upload callable moves the buffer out. Checks and the size logged
    // below must therefore come before store_cover runs it.
    auto& bytes = *decoded;
    // The stored type is what the bytes are, whatever the header claimed.
    const auto content_type = sniff_content_type(bytes);
    if (!content_type) return AppError::validation("cover image data is not an image");
    VELDANA_TRY(decodes_as_image(bytes, "cover image data"));
    // Bytes go to the store from memory: no temporary file to name or leave behind.
    const std::string key =
        cover_folder(user.user_id, event) + std::string(orientation) + "." + extension_for(*content_type);
    log::info(covers_log_target, "uploading cover to R2",
              {{"bytes", bytes.size()}, {"s3_key", key}, {"mime_type", *content_type}});
    // May run only once, since it moves `bytes` away; store_cover calls it at most once. It
    // captures locals by reference, which is sound because it runs before this function returns.
    auto upload = [&]() -> Result<std::string> {
        auto url = storage.upload_bytes(std::move(bytes), key, *content_type, token);
        if (!url) {
            log::error(covers_log_target, "cover R2 upload failed", {{"error", url.error().display()}});
            return std::move(url).error();
        }
        log::info(covers_log_target, "cover uploaded", {{"s3_url", *url}});
        return url;
    };
    // Passing true makes an event that vanished during the upload an error; the file-based
    // function below passes false and still answers with the URL.
    return store_cover(db, storage, ledger, event, user.user_id, field, key, upload, true, event_id, cleanup);
}

Result<nlohmann::ordered_json> upload_cover_image_to_r2(const db::Database& db, const auth::AuthService& auth,
                                                        const storage::R2Storage& storage, std::string_view event_id,
                                                        const std::string& image_path, std::string_view image_type,
                                                        const ObjectLedger& ledger, const ObjectCleanup& cleanup,
                                                        const rt::CancellationToken& token) {
    VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db, event_id));
    const auto& [user, event] = access;
    log::info(covers_log_target, "uploading cover image for event " + std::string(event_id) + " to R2",
              {{"user", user.username}, {"image_type", image_type}});
    // Checked before anything is stored, so that the key holds checked values only.
    VELDANA_TRY_ASSIGN(auto field, cover_field(image_type));
    // Only the last component of the path goes into the key and the messages, so the local
    // directories do not show up in either.
    const auto name = last_component(image_path);
    if (!name) return AppError::validation("invalid file name");
    // Read once, as photos are: the file itself (no link, FIFO or device, so
    // the read ends), within the photo size limit, and the bytes sent are the
    // bytes decoded.
    std::vector<std::uint8_t> bytes;
    // An empty string means success; otherwise it is the reason for the failure.
    if (const std::string why = storage::file_bytes::read_regular_file(image_path, bytes); !why.empty()) {
        // Reasons that concern the file itself become validation errors, and the rest become I/O
        // errors. The choice is made by comparing text, so rewording a reason in the reader can
        // change which kind of error callers get.
        if (why == storage::file_bytes::kLinkRefused || why == "not a regular file" || why.starts_with("file "))
            return AppError::validation("cover file " + *name + ": " + why);
        return AppError::io(LowerError{"cannot read cover file " + *name + ": " + why, debug_quote(why)});
    }
    // The file read takes no token, so a cancellation that arrived during it is noticed here,
    // before the decoding starts.
    if (token.is_cancelled()) return AppError::cancelled();
    const auto content_type = sniff_content_type(bytes);
    if (!content_type) return AppError::validation("cover file is not an image: " + *name);
    VELDANA_TRY(decodes_as_image(bytes, "cover file " + *name));
    // The file keeps its own name and extension, as in "portrait_front.jpg", while the content
    // type sent with it still comes from the bytes.
    const std::string key = cover_folder(user.user_id, event) + std::string(image_type) + "_" + *name;
    auto upload = [&] { return storage.upload_bytes(std::move(bytes), key, *content_type, token); };
    VELDANA_TRY_ASSIGN(
        auto url, store_cover(db, storage, ledger, event, user.user_id, field, key, upload, false, event_id, cleanup));
    log::info(covers_log_target, "cover image uploaded: " + url);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["url"] = url;
    out["key"] = key;
    return out;
}

Result<bool> delete_cover_image(const db::Database& db, const auth::AuthService& auth,
                                const storage::R2Storage& storage, std::string_view event_id,
                                std::string_view orientation, const ObjectCleanup& cleanup) {
    VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db, event_id));
    const auto& [user, event] = access;
    log::info(covers_log_target, "deleting cover image for event " + std::string(event_id),
              {{"user", user.username}, {"orientation", orientation}});
    VELDANA_TRY_ASSIGN(auto field, cover_field(orientation));
    db::FindOneAndUpdateOptions options;
    // The URL is gone from the event once `$unset` has run, so the earlier state is the only place
    // left to learn which object to clean up.
    options.return_document = db::ReturnDocument::Before;
    options.projection = Document{{field, std::int32_t{1}}};
    VELDANA_TRY_ASSIGN(auto before,
                       db.collection(db::kEventsCollection)
                           .find_one_and_update(Document{{"_id", event}, {"user_id", user.user_id}},
                                                Document{{"$unset", Document{{field, ""}}},
                                                         {"$set", Document{{"updated_at", bson::DateTime::now()}}}},
                                                options));
    // Only a missing event is an error. An event that has no such cover passes and answers true,
    // so deleting twice is harmless.
    if (!before) return AppError::not_found("event " + std::string(event_id));
    const bson::Value* old = before->get(field);
    if (old && old->is_string() && cleanup) {
        // Runs after the event has stopped naming the object, so a queued object is no longer
        // referenced by this field. A URL that yields no key is simply dropped from the event.
        if (auto key = events::key_from_url(old->as_string(), storage.public_base_url())) {
            VELDANA_TRY(cleanup(event, user.user_id, {*key}));
        }
    }
    return true;
}

} // namespace veldana::photos
