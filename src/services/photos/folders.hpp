#pragma once

#include "auth/service.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Folders inside an event: only the `folder_name` text of its photos. Each
// change is one update-many scoped to the event, answering the modified count.
namespace veldana::photos {

struct FolderSummary {
    std::string name;
    std::int64_t count = 0;
    nlohmann::ordered_json to_json() const { return {{"name", name}, {"count", count}}; }
};

// The event's non-empty folder names in byte order, with their photo counts.
Result<std::vector<FolderSummary>> get_event_folders(const db::Database& db, const auth::AuthService& auth,
                                                     std::string_view event_id);

// `new_name` trimmed of Unicode white space (empty: Validation); `old_name` as sent.
Result<std::uint64_t> rename_event_folder(const db::Database& db, const auth::AuthService& auth,
                                          std::string_view event_id, const std::string& old_name,
                                          std::string_view new_name);

// Takes the name off the folder's photos; the photos stay.
Result<std::uint64_t> delete_event_folder(const db::Database& db, const auth::AuthService& auth,
                                          std::string_view event_id, const std::string& folder_name);

// Puts the event's photos among `photo_ids` into the trimmed folder, or into no
// folder when none or blank.
Result<std::uint64_t> move_photos_to_folder(const db::Database& db, const auth::AuthService& auth,
                                            std::string_view event_id, const std::vector<std::string>& photo_ids,
                                            const std::optional<std::string>& folder_name);

} // namespace veldana::photos
