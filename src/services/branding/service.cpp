/*
 * Keeps each user's studio settings in the database behind a process-wide cache, and the logo
 * images in the object store. Saves, logo deletions and resets change the database first, then the
 * cache, and only then remove the old logo object, so a failed database step leaves that object in
 * place. An upload stores an object and returns its URL but leaves the settings alone; a later
 * save has to name the URL. Ledger claims cover the gaps between the two stores, and a write
 * counter in the cache keeps slow reads from putting back old values.
 */
#include "branding/service.hpp"

#include "logging/log.hpp"
#include "storage/thumbnail.hpp"
#include "text/lower_case.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <mutex>

namespace veldana::branding {

namespace {

using bson::Document;

// A stored text that is not empty; anything else reads as absent.
std::optional<std::string> stored_text(const Document& doc, std::string_view key) {
    // A logo cleared to null, one saved as "" and a missing field all come out as nullopt.
    const bson::Value* v = doc.get(key);
    if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
    return std::nullopt;
}

// Cannot fail: a field of the wrong type keeps its default, so one bad field does not hide the
// others.
StudioSettings from_document(const Document& doc) {
    StudioSettings s;
    if (const bson::Value* name = doc.get("studio_name"); name && name->is_string()) s.studio_name = name->as_string();
    s.studio_logo_url = stored_text(doc, "studio_logo_url");
    s.primary_color = stored_text(doc, "primary_color");
    return s;
}

std::string uuid_v4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        // The key only needs to be unique; the ObjectId generator is.
        const auto oid = bson::ObjectId::generate().bytes();
        // An ObjectId has 12 bytes, so bytes 12 to 15 reuse bytes 0 to 3. The XOR with i * 37, cut
        // to 8 bits, keeps the repeats from being equal: byte 0 is XORed with 0, byte 12 with 444
        // mod 256 = 188.
        for (std::size_t i = 0; i < sizeof b; ++i) b[i] = oid[i % oid.size()] ^ static_cast<unsigned char>(i * 37);
    }
    // Version 4 goes in the high half of byte 6 and the variant bits 10 at the top of byte 8: 0xFF
    // becomes 0x4F and 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating zero.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

bool is_web_url(std::string_view url) {
    const std::string lower = text::lower_case_full(url.substr(0, 8));
    std::string_view rest;
    if (lower.starts_with("https://"))
        rest = url.substr(8);
    else if (lower.starts_with("http://"))
        rest = url.substr(7);
    else
        return false;
    return !rest.empty() && rest.front() != '/';
}

// upload_logo builds keys from this prefix and logo_key recognises them by it, so a change here
// makes the logos already stored unrecognised and they are no longer deleted.
std::string logo_prefix(const bson::ObjectId& user_id) { return "branding/" + user_id.to_hex() + "/"; }

} // namespace

nlohmann::ordered_json StudioSettings::to_json() const {
    nlohmann::ordered_json out = {{"studio_name", studio_name}};
    if (studio_logo_url) out["studio_logo_url"] = *studio_logo_url;
    if (primary_color) out["primary_color"] = *primary_color;
    return out;
}

// Looks only at the part after the last slash of either kind. "a/b.JPG" gives "jpg"; "logo" and
// ".webp" count as having no extension and give "png"; "logo." has an empty extension and is
// refused.
Result<LogoFormat> logo_format(std::string_view file_name) {
    const auto slash = file_name.find_last_of("/\\");
    const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    std::string ext = "png";
    if (!last.empty() && last != "..") {
        const auto dot = last.rfind('.');
        if (dot != std::string_view::npos && dot != 0) ext = text::lower_case_full(last.substr(dot + 1));
    }
    if (ext == "jpg" || ext == "jpeg") return LogoFormat{ext, "image/jpeg"};
    if (ext == "png") return LogoFormat{ext, "image/png"};
    if (ext == "webp") return LogoFormat{ext, "image/webp"};
    return AppError::validation("unsupported logo format: " + ext);
}

// Each size test comes before the bytes it covers are read. In WebP, bytes 4 to 7 hold a length
// and are skipped. The views returned point to literals, so they outlive the image bytes.
std::optional<std::string_view> sniff_logo(std::span<const std::uint8_t> b) {
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (b.size() >= 8 && std::equal(std::begin(kPng), std::end(kPng), b.begin())) return "image/png";
    if (b.size() >= 12 && std::equal(b.begin(), b.begin() + 4, "RIFF") &&
        std::equal(b.begin() + 8, b.begin() + 12, "WEBP"))
        return "image/webp";
    return std::nullopt;
}

// The cache is held by shared pointer, so copies of the service see the same entries and lock.
BrandingService::BrandingService(db::Database db, storage::R2Storage object_store)
    : db_(std::move(db)), object_store_(std::move(object_store)), cache_(std::make_shared<Cache>()) {}

// Uniqueness keeps two simultaneous first saves, both upserting, from leaving two documents for
// one user.
Status BrandingService::init() const {
    db::IndexModel index{Document{{"user_id", std::int32_t{1}}}, {}};
    index.options.unique = true;
    VELDANA_TRY(settings().create_index(index));
    return {};
}

// Call only after the database has taken the value. Raising the counter makes a get_settings
// already under way drop what it read.
void BrandingService::cache_put(const bson::ObjectId& user_id, const StudioSettings& value) const {
    rt::WriteLock lock(cache_->mu);
    cache_->entries[user_id] = value;
    ++cache_->writes;
}

// A user without a document gets the defaults, and these are cached too. The shared lock is
// released before the database read, so a slow read does not hold up others; a failed read caches
// nothing.
Result<StudioSettings> BrandingService::get_settings(const bson::ObjectId& user_id) const {
    std::uint64_t writes_before = 0;
    {
        rt::ReadLock lock(cache_->mu);
        if (auto it = cache_->entries.find(user_id); it != cache_->entries.end()) return it->second;
        // One counter serves all users. If it goes from 7 to 8 during the read, the value is still
        // returned but not cached, even when the write was another user's; that costs only one
        // more read later.
        writes_before = cache_->writes;
    }
    VELDANA_TRY_ASSIGN(auto doc, settings().find_one(Document{{"user_id", user_id}}));
    StudioSettings value = doc ? from_document(*doc) : StudioSettings{};
    rt::WriteLock lock(cache_->mu);
    // A save or reset that finished during the read is newer than what was read.
    if (cache_->writes == writes_before) cache_->entries[user_id] = value;
    return value;
}

Result<StudioSettings> BrandingService::save_settings(const bson::ObjectId& user_id, const SettingsUpdate& update,
                                                      const photos::ObjectLedger& ledger) const {
    // The outer optional says whether the logo changes, the inner one whether there is a URL.
    // Clearing it or sending an empty text skips the URL check.
    if (update.studio_logo_url && *update.studio_logo_url && !update.studio_logo_url->value().empty() &&
        !is_web_url(update.studio_logo_url->value())) {
        return AppError::validation("studio logo URL must be an http or https URL");
    }
    // Only the fields the update carries go into the $set, so the others stay as stored.
    Document fields{{"user_id", user_id}, {"studio_name", update.studio_name}, {"updated_at", bson::DateTime::now()}};
    if (update.studio_logo_url) {
        fields.append("studio_logo_url",
                      *update.studio_logo_url ? bson::Value(**update.studio_logo_url) : bson::Value(bson::null));
    }
    if (update.primary_color) fields.append("primary_color", *update.primary_color);
    db::FindOneAndUpdateOptions options;
    options.upsert = true;
    // The previous document comes back from the same step as the write, so the logo deleted below
    // is the one this save replaced.
    options.return_document = db::ReturnDocument::Before;
    VELDANA_TRY_ASSIGN(auto before, settings().find_one_and_update(Document{{"user_id", user_id}},
                                                                   Document{{"$set", std::move(fields)}}, options));
    const StudioSettings old = before ? from_document(*before) : StudioSettings{};
    // Built from the update and the previous document, which spares a second read.
    StudioSettings saved{update.studio_name, update.studio_logo_url ? *update.studio_logo_url : old.studio_logo_url,
                         update.primary_color ? update.primary_color : old.primary_color};
    cache_put(user_id, saved);
    // The settings name the new logo now: its claim goes (left, it costs a check at the next start).
    if (auto key = logo_key(user_id, saved.studio_logo_url); key && ledger.settle_keys)
        if (auto settled = ledger.settle_keys({*key}); !settled)
            log::debug(kTarget, "logo claim not settled", {{"key", *key}, {"error", settled.error().text()}});
    // Saving the same URL again must not delete the object the settings still name.
    if (update.studio_logo_url && old.studio_logo_url != saved.studio_logo_url)
        delete_logo_object(user_id, old.studio_logo_url, ledger);
    return saved;
}

Result<std::string> BrandingService::upload_logo(const bson::ObjectId& user_id, std::span<const std::uint8_t> image,
                                                 std::string_view file_name, const photos::ObjectLedger& ledger) const {
    // Exactly 10,485,760 bytes still pass.
    if (image.size() > kMaxLogoBytes) return AppError::validation("logo > 10MB");
    VELDANA_TRY_ASSIGN(auto format, logo_format(file_name));
    const auto sniffed = sniff_logo(image);
    if (!sniffed || *sniffed != format.content_type)
        return AppError::validation("logo bytes are not a " + format.extension + " image");
    // Proved whole as photos are, through the sampled decode: a full decode of a
    // small file of 14000 × 14000 pixels would hold a gigabyte for a logo.
    if (auto decoded = storage::thumbnail::checked_thumbnail(image); !decoded)
        return AppError::validation("logo image cannot be decoded: " + decoded.error().text());
    // A fresh name for each upload keeps the logo now in use from being overwritten before a save
    // names the new one.
    const std::string key = logo_prefix(user_id) + "logo-" + uuid_v4() + "." + format.extension;
    if (!ledger) {
        return object_store_.upload_bytes(std::vector<std::uint8_t>(image.begin(), image.end()), key,
                                          format.content_type);
    }
    // Claimed before it is written, and until the settings name it: the page saves
    // right after, and a kill in between leaves the object to the clean-up.
    VELDANA_TRY_ASSIGN(auto claim, ledger.claim(user_id, user_id, {key}));
    auto url = object_store_.upload_bytes(std::vector<std::uint8_t>(image.begin(), image.end()), key,
                                          format.content_type, {}, {}, true, ledger.uploads_of(claim));
    // On success the claim stays open until save_settings settles the key; on failure it is given
    // up, and the caller gets the upload error whether or not that worked.
    if (!url) {
        if (auto abandoned = ledger.abandon(claim); !abandoned)
            log::warn(kTarget, "failed logo upload not yet handed to the clean-up",
                      {{"key", key}, {"error", abandoned.error().text()}});
    }
    return url;
}

// Does not upsert: for a user without a document nothing is stored and the call succeeds.
Status BrandingService::delete_logo(const bson::ObjectId& user_id, const photos::ObjectLedger& ledger) const {
    db::FindOneAndUpdateOptions options;
    options.return_document = db::ReturnDocument::Before;
    VELDANA_TRY_ASSIGN(auto before, settings().find_one_and_update(
                                        Document{{"user_id", user_id}},
                                        Document{{"$set", Document{{"studio_logo_url", bson::null}}}}, options));
    {
        rt::WriteLock lock(cache_->mu);
        if (auto it = cache_->entries.find(user_id); it != cache_->entries.end()) it->second.studio_logo_url.reset();
        // Counted even when no entry is cached, because a read in progress may hold the old URL.
        ++cache_->writes;
    }
    if (before) delete_logo_object(user_id, stored_text(*before, "studio_logo_url"), ledger);
    return {};
}

Result<StudioSettings> BrandingService::reset_settings(const bson::ObjectId& user_id,
                                                       const photos::ObjectLedger& ledger) const {
    const Document filter{{"user_id", user_id}};
    // Read before the delete, since the document is the only record of which logo object to
    // remove.
    VELDANA_TRY_ASSIGN(auto before, settings().find_one(filter));
    VELDANA_TRY(settings().delete_one(filter));
    {
        rt::WriteLock lock(cache_->mu);
        cache_->entries.erase(user_id);
        ++cache_->writes;
    }
    if (before) delete_logo_object(user_id, stored_text(*before, "studio_logo_url"), ledger);
    return StudioSettings{};
}

// Turns a public URL back into an object key. The rest after the user's prefix must be a single
// file name: the bare prefix, a further slash or another user's prefix gives nullopt, so nothing
// is deleted for it.
std::optional<std::string> BrandingService::logo_key(const bson::ObjectId& user_id,
                                                     const std::optional<std::string>& url) const {
    if (!url) return std::nullopt;
    const std::string prefix = object_store_.object_url(logo_prefix(user_id));
    if (!url->starts_with(prefix) || url->size() == prefix.size()) return std::nullopt;
    if (url->find('/', prefix.size()) != std::string::npos) return std::nullopt;
    return logo_prefix(user_id) + url->substr(prefix.size());
}

// Call once the settings no longer name the URL. Failures are logged and not returned, because the
// settings change already stands.
void BrandingService::delete_logo_object(const bson::ObjectId& user_id, const std::optional<std::string>& url,
                                         const photos::ObjectLedger& ledger) const {
    const auto key = logo_key(user_id, url);
    if (!key) return;
    // Owned before the store is asked: if it refuses, or the process ends first,
    // the clean-up deletes the object (unless a record names it again) once it can.
    std::optional<bson::ObjectId> claim;
    if (ledger) {
        auto claimed = ledger.claim(user_id, user_id, {*key});
        if (claimed)
            claim = *claimed;
        else
            log::warn(kTarget, "old logo object not owned", {{"key", *key}, {"error", claimed.error().text()}});
    }
    auto deleted = object_store_.r2_delete_keys({*key});
    // The call can succeed as a whole while the store refuses the key, so the failure count
    // matters too.
    const bool gone = deleted && deleted->failed == 0;
    if (!gone) {
        log::warn(
            kTarget, "old logo object not deleted",
            {{"key", *key}, {"error", deleted ? std::string("refused by the store") : deleted.error().display()}});
    }
    if (!claim) return;
    // A deleted object needs no owner any more; one that remains is passed to the clean-up.
    auto handed = gone ? ledger.settle(*claim) : ledger.abandon(*claim);
    if (!handed)
        log::warn(kTarget, "old logo object's claim not handed on", {{"key", *key}, {"error", handed.error().text()}});
}

} // namespace veldana::branding
