#pragma once

#include "auth/service.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "photos/object_ledger.hpp"
#include "rt/cancellation.hpp"
#include "storage/r2_simple.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The event's portrait and landscape covers: objects under the event's
// "covers/" folder whose public URLs the event record holds.
namespace veldana::photos {

inline constexpr std::string_view covers_log_target = "veldana_lib::commands::covers";

// Queues object keys that no record names any more for the deletion sweeper.
using ObjectCleanup =
    std::function<Status(const bson::ObjectId& event_id, const bson::ObjectId& user_id, std::vector<std::string> keys)>;

// "portrait" → "portrait_cover_url", "landscape" → "landscape_cover_url"; Validation otherwise.
Result<std::string> cover_field(std::string_view orientation);

// A data URL "data:image/...,<base64>": the cover's content type and extension
// are those of the decoded bytes, which must be an image. Stored under
// "covers/{fresh id}/{orientation}.{extension}", claimed in `ledger` first.
// Answers the public URL.
Result<std::string> upload_cover_image(const db::Database& db, const auth::AuthService& auth,
                                       const storage::R2Storage& storage, std::string_view event_id,
                                       std::string_view image_data, std::string_view orientation,
                                       const ObjectLedger& ledger, const ObjectCleanup& cleanup,
                                       const rt::CancellationToken& token = {});

// A local image file under "covers/{fresh id}/{orientation}_{file name}",
// claimed likewise. Answers {url, key}.
Result<nlohmann::ordered_json> upload_cover_image_to_r2(const db::Database& db, const auth::AuthService& auth,
                                                        const storage::R2Storage& storage, std::string_view event_id,
                                                        const std::string& image_path, std::string_view image_type,
                                                        const ObjectLedger& ledger, const ObjectCleanup& cleanup,
                                                        const rt::CancellationToken& token = {});

// Clears the URL and queues the cover's object for deletion.
Result<bool> delete_cover_image(const db::Database& db, const auth::AuthService& auth,
                                const storage::R2Storage& storage, std::string_view event_id,
                                std::string_view orientation, const ObjectCleanup& cleanup);

// Strict standard base64 ("=" padding, zero trailing bits, no white space); the
// fault's description on failure.
Expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

} // namespace veldana::photos
