#pragma once

#include "bson/object_id.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "photos/object_ledger.hpp"
#include "rt/mutex.hpp"
#include "storage/r2_simple.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Studio branding settings, one document per user in "studio_settings", with a
// process-wide cache, and the studio logos in the object store.
namespace veldana::branding {

inline constexpr std::string_view kTarget = "veldana_lib::branding::service";
inline constexpr std::size_t kMaxLogoBytes = 10'485'760;

struct StudioSettings {
    std::string studio_name;
    std::optional<std::string> studio_logo_url;
    std::optional<std::string> primary_color;

    // Absent fields are left out, never written as null.
    nlohmann::ordered_json to_json() const;
    bool operator==(const StudioSettings&) const = default;
};

// What a save changes. The logo: absent keeps the stored one, an inner nullopt
// clears it. The colour: absent keeps the stored one.
struct SettingsUpdate {
    std::string studio_name;
    std::optional<std::optional<std::string>> studio_logo_url;
    std::optional<std::string> primary_color;
};

// The extension ("png" when the name has none) and its content type; Validation
// for a format other than jpg, jpeg, png and webp.
struct LogoFormat {
    std::string extension;
    std::string content_type;
};
Result<LogoFormat> logo_format(std::string_view file_name);

// The content type the bytes' leading signature names, when it is an allowed one.
std::optional<std::string_view> sniff_logo(std::span<const std::uint8_t> bytes);

class BrandingService {
public:
    BrandingService(db::Database db, storage::R2Storage object_store);

    // The unique index on studio_settings.user_id.
    Status init() const;

    // Logo objects are owned in `ledger` like every other object: a new one is
    // claimed before it is written and stays claimed until saved settings name
    // it (a kill in between leaves it to the next start's clean-up); an old one
    // that cannot be deleted now is left to the clean-up, which tries until the
    // store takes it. Without a ledger, deletions are tried once.
    Result<StudioSettings> get_settings(const bson::ObjectId& user_id) const;
    // The settings as stored after the save. A logo URL must be http or https.
    // A logo object of this user that the save replaces or clears is deleted.
    Result<StudioSettings> save_settings(const bson::ObjectId& user_id, const SettingsUpdate& update,
                                         const photos::ObjectLedger& ledger = {}) const;
    // Stores the bytes only when they decode as an image of the format the name
    // gives; returns the public URL of the new object.
    Result<std::string> upload_logo(const bson::ObjectId& user_id, std::span<const std::uint8_t> image,
                                    std::string_view file_name, const photos::ObjectLedger& ledger = {}) const;
    // Clears the stored logo URL and deletes its object.
    Status delete_logo(const bson::ObjectId& user_id, const photos::ObjectLedger& ledger = {}) const;
    // Deletes the document and the logo object; returns the default settings.
    Result<StudioSettings> reset_settings(const bson::ObjectId& user_id, const photos::ObjectLedger& ledger = {}) const;

    const db::Database& db() const { return db_; }

private:
    struct Cache {
        mutable rt::SharedMutex mu;
        std::map<bson::ObjectId, StudioSettings> entries VELDANA_GUARDED_BY(mu);
        std::uint64_t writes VELDANA_GUARDED_BY(mu) = 0;
    };

    db::Collection settings() const { return db_.collection("studio_settings"); }
    void cache_put(const bson::ObjectId& user_id, const StudioSettings& value) const;
    // Deletes the object behind a logo URL when it is one of this user's logos
    // in the bucket; other URLs are left alone.
    void delete_logo_object(const bson::ObjectId& user_id, const std::optional<std::string>& url,
                            const photos::ObjectLedger& ledger) const;
    // The key of a URL of one of this user's logos in the bucket; none for any other URL.
    std::optional<std::string> logo_key(const bson::ObjectId& user_id, const std::optional<std::string>& url) const;

    db::Database db_;
    storage::R2Storage object_store_;
    std::shared_ptr<Cache> cache_;
};

} // namespace veldana::branding
