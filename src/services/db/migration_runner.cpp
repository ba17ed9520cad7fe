/*
 * Brings a database up to date by going through a fixed table of steps, each pairing an id with
 * its work. The loop in run_migrations asks whether the id is recorded, runs the work if it is
 * not, and records the id once the work has succeeded. An error from the check, the work or the
 * recording ends the run at once, so no later step runs ahead of a failed one. The next run passes
 * over the recorded steps and resumes there.
 */
#include "db/migration_runner.hpp"

#include "db/migrations.hpp"
#include "db/slug_index.hpp"
#include "logging/log.hpp"

#include <functional>

namespace veldana::db {

namespace {

constexpr std::string_view target = "veldana_lib::db::migrations";

IndexModel plain(bson::Document keys) { return IndexModel{std::move(keys), {}}; }

IndexModel unique_when_present(const char* field) {
    IndexModel m{bson::Document{{field, std::int32_t{1}}}, {}};
    m.options.unique = true;
    m.options.partial_filter_expression = bson::Document{{field, bson::Document{{"$exists", true}}}};
    return m;
}

// Creates the indexes one by one; a failure returns at once and leaves the earlier ones in place.
// The step then stays unrecorded, so the next run asks for all five again, which MongoDB accepts
// for an identical index that already exists.
Status gallery_indexes(const Database& db) {
    const std::int32_t up = 1;
    // The key order matters: entries sort by event, then folder, then name, and the closing _id
    // gives photos with equal sort_name a fixed order.
    VELDANA_TRY(db.collection("photos").create_index(
        plain({{"event_id", up}, {"folder_name", up}, {"sort_name", up}, {"_id", up}})));
    VELDANA_TRY(db.collection("photos").create_index(plain({{"event_id", up}, {"hash", up}})));
    VELDANA_TRY(db.collection("events").create_index(unique_when_present("share_token")));
    VELDANA_TRY(db.collection("events").create_index(unique_when_present("view_all_token")));
    VELDANA_TRY(db.collection("deletion_jobs")
                    .create_index(plain({{"status", up}, {"next_attempt_at", up}, {"created_at", up}})));
    return {};
}

} // namespace

Status run_migrations(const Database& db, const bson::ObjectId& default_user) {
    log::info(target, "migrations: running");

    // Each step returns its log line's writer; `log_first` says whether the
    // line comes before the record (counts known only after the work) or after.
    struct Migration {
        std::string_view id;
        bool log_first;
        std::function<Result<std::function<void()>>()> work;
    };
    const Migration migrations[] = {
        {kMigrationEventsUserIdIndex, false,
         [&]() -> Result<std::function<void()>> {
             VELDANA_TRY(db.collection("events").create_index(plain({{"user_id", std::int32_t{1}}})));
             return std::function<void()>([] { log::info(target, "migrations: events.user_id index ensured"); });
         }},
        {kMigrationEventsUserIdBackfill, true,
         [&]() -> Result<std::function<void()>> {
             // Selects only events that lack the field, so repeating the step leaves owners
             // already set alone.
             VELDANA_TRY_ASSIGN(auto r, db.collection("events").update_many(
                                            bson::Document{{"user_id", bson::Document{{"$exists", false}}}},
                                            bson::Document{{"$set", bson::Document{{"user_id", default_user}}}}));
             const auto modified = r.modified_count;
             // Captures the count by value, because this writer runs after the enclosing lambda
             // has returned and its locals are gone.
             return std::function<void()>([modified] {
                 log::info(target, "migrations: tagged events with default user_id", {{"modified", modified}});
             });
         }},
        {kMigrationGalleryIndexes, false,
         [&]() -> Result<std::function<void()>> {
             VELDANA_TRY(gallery_indexes(db));
             return std::function<void()>([] { log::info(target, "migrations: gallery indexes ensured"); });
         }},
        {kMigrationPhotosSortNameBackfill, true,
         [&]() -> Result<std::function<void()>> {
             VELDANA_TRY_ASSIGN(auto updated, backfill_sort_names(db, bson::Document{}));
             return std::function<void()>([updated] {
                 log::info(target, "migrations: sort_name backfilled", {{"updated", updated}});
             });
         }},
        {kMigrationEventsSlugIndex, true,
         [&]() -> Result<std::function<void()>> {
             VELDANA_TRY_ASSIGN(auto repair, slug_index::ensure(db));
             return std::function<void()>([repair] {
                 log::info(target, "migrations: gallery slug index ensured",
                           {{"scoped", repair.scoped}, {"renamed", repair.renamed}});
             });
         }},
    };

    for (const auto& m : migrations) {
        VELDANA_TRY_ASSIGN(bool applied, is_migration_applied(db, m.id));
        if (applied) continue;
        // The work comes before the record: an interruption between the two repeats the step on
        // the next run, while the reverse order could record work that was never done. Any step
        // added to the table must therefore bear being run twice.
        VELDANA_TRY_ASSIGN(auto log_line, m.work());
        if (m.log_first) log_line();
        VELDANA_TRY(mark_migration_applied(db, m.id));
        if (!m.log_first) log_line();
    }
    log::info(target, "migrations: complete");
    return {};
}

} // namespace veldana::db
