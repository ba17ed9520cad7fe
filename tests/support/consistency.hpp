#pragma once

#include "db/store/database.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Whether the records, the objects in the S3 peer's data folder and the
// sidecar's vectors agree: every finished photo record names its photo and
// thumbnail and both exist, every object is named by a photo record, an
// event's cover or a studio's logo, no photo belongs to a missing event, no
// multipart upload is left unfinished, and the sidecar holds as many vectors
// as the live photos have faces. Suites call it once their queues
// and the deletion sweeper are idle.
namespace veldana::test::consistency {

struct Report {
    std::vector<std::string> missing_objects;    // named by a record, not stored
    std::vector<std::string> unnamed_objects;    // stored, named by no record
    std::vector<std::string> incomplete_records; // photo records without a thumbnail or a size
    std::vector<std::string> orphan_records;     // photo records of an event that is gone
    std::vector<std::string> open_uploads;       // keys of unfinished multipart uploads, billed for their parts
    std::int64_t pending_cleanup = 0;            // deletion jobs not done yet
    std::optional<std::int64_t> vectors_expected, vectors_found;
    std::size_t records = 0, objects = 0;

    bool ok() const;
    // Each disagreement on its own line; "consistent" when there is none.
    std::string describe() const;
};

// `bucket_dir` is the peer's data folder of the bucket; records may hold keys
// or URLs under `public_base_url`. `vectors`, when given, is the sidecar's
// count of stored vectors.
Report check(const db::Database& db, const std::filesystem::path& bucket_dir, std::string_view public_base_url = {},
             std::optional<std::int64_t> vectors = std::nullopt);

// The keys of the objects in the peer's data folder.
std::vector<std::string> stored_keys(const std::filesystem::path& bucket_dir);

} // namespace veldana::test::consistency
