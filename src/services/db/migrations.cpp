/*
 * Answers whether a migration id is recorded, records one, and fills in missing sort keys of
 * photos. The backfill works in two phases: it first reads the selected photos and computes their
 * keys in memory, then writes them in chunks, with one thread per update where threads can be had.
 * A failed write does not stop the others; the first such error is kept and returned once all
 * chunks are done.
 */
#include "db/migrations.hpp"

#include "db/collections.hpp"
#include "db/sort_key.hpp"
#include "logging/log.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace veldana::db {

namespace {

constexpr std::string_view kTarget = "veldana_lib::db::migrations";

// Owns its id and key, so it stays usable after the cursor has moved past the document it came
// from.
struct PendingKey {
    bson::ObjectId id;
    std::string key;
};

// The name a stored photo sorts by, or nullopt when it has none to offer: an
// empty `filename` counts as no name and does not fall back.
std::optional<std::string> sort_source(const bson::Document& doc) {
    const bson::Value* name = doc.get("filename");
    if (name == nullptr || !name->is_string()) name = doc.get("original_filename");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) return std::nullopt;
    return name->as_string();
}

} // namespace

Result<bool> is_migration_applied(const Database& db, std::string_view id) {
    VELDANA_TRY_ASSIGN(auto found, db.collection(kMigrationsCollection).find_one(bson::Document{{"_id", id}}));
    return found.has_value();
}

Status mark_migration_applied(const Database& db, std::string_view id) {
    // $setOnInsert takes effect only when the upsert inserts. For an id already recorded, the
    // filter matches that document and the update changes nothing.
    const bson::Document update{
        {"$setOnInsert", bson::Document{{"_id", id}, {"applied_at", bson::DateTime::now()}}},
    };
    UpdateOptions options;
    options.upsert = true;
    VELDANA_TRY(db.collection(kMigrationsCollection).update_one(bson::Document{{"_id", id}}, update, options));
    return {};
}

Result<std::uint64_t> backfill_sort_names(const Database& db, const bson::Document& scope, std::stop_token stop) {
    // Works on a copy of the scope and adds the condition that the key is missing or Null. Photos
    // that got a key in an earlier, unfinished run are thus not selected again.
    bson::Document filter = scope;
    filter.set("$or", bson::Array{bson::Document{{"sort_name", bson::Document{{"$exists", false}}}},
                                  bson::Document{{"sort_name", bson::null}}});
    FindOptions options;
    options.projection = bson::Document{{"_id", 1}, {"filename", 1}, {"original_filename", 1}};

    const Collection photos = db.collection(kPhotosCollection);
    VELDANA_TRY_ASSIGN(auto cursor, photos.find(filter, options));

    // Every read ends before the first write.
    std::vector<PendingKey> pending;
    std::optional<AppError> first_failure;
    for (;;) {
        auto next = cursor.next();
        // An error in place of one document skips only that document.
        if (!next) continue;
        if (!next->has_value()) break;
        const bson::Document& doc = **next;
        const bson::Value* id = doc.get("_id");
        if (id == nullptr || !id->is<bson::ObjectId>()) continue;
        auto name = sort_source(doc);
        // A photo without a usable name is passed over and keeps no sort_name, so later runs
        // select it again. It does not count as a failure.
        if (!name) continue;
        pending.push_back({id->as_object_id(), natural_sort_key(*name)});
    }

    std::uint64_t total = 0;
    std::size_t failed = 0;
    for (std::size_t begin = 0; begin < pending.size(); begin += kBackfillChunkSize) {
        // Chunks written before a cancellation stay written.
        if (stop.stop_requested()) return AppError::cancelled();
        // With 70 pending photos the chunks are 0..32, 32..64 and 64..70; the minimum keeps the
        // last one inside the vector.
        const std::size_t end = std::min(pending.size(), begin + kBackfillChunkSize);
        // One slot per writer, sized before any thread starts: each thread assigns only its own
        // slot, so no lock is needed.
        std::vector<std::optional<Result<UpdateResult>>> results(end - begin);
        {
            std::vector<std::jthread> writers;
            writers.reserve(end - begin);
            for (std::size_t i = begin; i < end; ++i) {
                // begin and i are captured by value because the loop advances i while the threads
                // run. The objects captured by reference outlive the threads, which the jthread
                // destructors join at the end of the block.
                auto write = [&photos, &pending, &results, begin, i] {
                    results[i - begin] =
                        photos.update_one(bson::Document{{"_id", pending[i].id}},
                                          bson::Document{{"$set", bson::Document{{"sort_name", pending[i].key}}}});
                };
                try {
                    writers.emplace_back(write);
                } catch (const std::system_error&) {
                    write(); // no thread to spare: this one waits its turn
                }
            }
        } // the chunk's writers have all finished here
        for (auto& result : results) {
            if (result->ok()) {
                total += static_cast<std::uint64_t>((*result)->modified_count);
                continue;
            }
            ++failed;
            log::warn(kTarget, "sort_name backfill write failed", {{"error", result->error().text()}});
            // Must follow the log line, since moving the error out leaves its text unspecified.
            if (!first_failure) first_failure = std::move(*result).error();
        }
    }

    if (first_failure) {
        log::warn(kTarget, "sort_name backfill incomplete",
                  {{"updated", total}, {"failed_writes", failed}, {"selected", pending.size()}});
        return std::move(*first_failure);
    }
    return total;
}

} // namespace veldana::db
