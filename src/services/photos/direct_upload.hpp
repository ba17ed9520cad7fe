#pragma once

#include "bson/object_id.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "photos/object_ledger.hpp"
#include "photos/same_content.hpp"
#include "rt/cancellation.hpp"
#include "storage/r2_simple.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Photos stored straight from a command, without the job queues: one file at a
// time, or every image of one folder with up to ten uploads at once.
namespace veldana::photos {

// Why one file was not stored. A duplicate is told apart by what went wrong
// (same name or same content in the event, or the store's duplicate key), never
// by the wording of the error.
struct UploadRefusal {
    bool duplicate = false;
    AppError error;
};

using UploadOutcome = Expected<std::string, UploadRefusal>; // the new photo's id, or why not

// The photo through the intake (photos/intake) into `user_id`'s event: its
// name unique within the event, its type from its bytes, the record with the
// MD5 digest and the size as stored. The caller has checked the session; an
// event that is not the user's is refused as a missing one.
UploadOutcome upload_single_photo(const db::Database& db, const storage::R2Storage& storage,
                                  same_content::UploadLocks& locks, const ObjectLedger& ledger,
                                  const bson::ObjectId& user_id, std::string_view event_id,
                                  const std::string& file_path, const rt::CancellationToken& token = {});

// What a list of files came to: the ids stored, in input order, and each file
// refused with its reason, duplicates apart from failures.
struct UploadPhotosResult {
    struct Refused {
        std::string file;
        AppError error;
    };
    std::vector<std::string> photo_ids;
    std::vector<Refused> failed;
    std::vector<Refused> duplicates;

    // {"photo_ids": [...], "failed": [{"file", "error": {kind, message}}], "duplicates": [...]}
    nlohmann::ordered_json to_json() const;
};

// The files one after another; a refused file costs only itself.
UploadPhotosResult upload_photos(const db::Database& db, const storage::R2Storage& storage,
                                 same_content::UploadLocks& locks, const ObjectLedger& ledger,
                                 const bson::ObjectId& user_id, std::string_view event_id,
                                 const std::vector<std::string>& file_paths, const rt::CancellationToken& token = {});

// One "upload-progress" payload of the folder upload (never a `type` key).
struct UploadProgressPayload {
    std::string file;
    std::string status;
    std::optional<std::uint32_t> progress;
    std::optional<std::string> error;
    std::uint64_t total_files = 0;
    std::uint64_t completed_files = 0;
    std::uint64_t failed_files = 0;
    std::uint64_t duplicate_files = 0;

    nlohmann::ordered_json to_json() const;
};

struct FolderUploadResult {
    std::vector<std::string> photo_ids;
    std::vector<std::string> failed_files;
    std::vector<std::string> duplicate_files;

    nlohmann::ordered_json to_json() const;
};

// Emits one progress payload; a failure of "scanning" or "pending" ends the call.
using ProgressSink = std::function<Status(const UploadProgressPayload&)>;

inline constexpr std::size_t kFolderUploadsAtOnce = 10;

// The folder's image files (one level, regular files only: a link is passed
// over, wherever it points; nine extensions in any letter case), in listing order.
Result<std::vector<std::string>> list_folder_images(const std::string& folder);

Result<FolderUploadResult> upload_photos_from_folder(const db::Database& db, const storage::R2Storage& storage,
                                                     same_content::UploadLocks& locks, const ObjectLedger& ledger,
                                                     const bson::ObjectId& user_id, std::string_view event_id,
                                                     const std::string& folder, const ProgressSink& emit,
                                                     const rt::CancellationToken& token = {});

} // namespace veldana::photos
