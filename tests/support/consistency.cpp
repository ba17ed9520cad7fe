/*
 * Compares what the database names with what the S3 peer's folder holds. check() lists the stored
 * keys first, then walks events, studio settings and photos, putting the keys they mention into
 * one set. A key that is named but not stored is reported during the walk; stored keys that nobody
 * named come out at the end. Events have to be read before photos, because the photo loop looks up
 * its event ids among them. The Report is plain data that ok() judges and describe() prints.
 */
#include "support/consistency.hpp"

#include "db/collections.hpp"
#include "events/object_keys.hpp"

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace veldana::test::consistency {

namespace {

// A file with this ending is an object, and the path before it is the key:
// "a/b.jpg._S3rver_object" stands for "a/b.jpg".
constexpr std::string_view kObjectSuffix = "._S3rver_object";

// A field that is absent, not a string or empty names nothing. That is normal for a cover or logo,
// but makes a photo record incomplete.
std::optional<std::string> key_of(const bson::Value* v, std::string_view base) {
    if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
    return events::key_from_url(v->as_string(), base);
}

// Loads the whole collection into memory. A find that fails gives an empty list, and a read error
// ends the list just as the end of the data does.
std::vector<bson::Document> all(const db::Database& db, std::string_view collection) {
    auto cursor = db.collection(collection).find(bson::Document{});
    if (!cursor) return {};
    std::vector<bson::Document> out;
    for (;;) {
        auto doc = cursor->next();
        if (!doc || !*doc) return out;
        out.push_back(std::move(**doc));
    }
}

} // namespace

std::vector<std::string> stored_keys(const std::filesystem::path& bucket_dir) {
    std::vector<std::string> keys;
    std::error_code ec;
    // The error_code forms do not throw, so a bucket folder that does not exist yet gives an empty
    // list.
    for (std::filesystem::recursive_directory_iterator it(bucket_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = std::filesystem::relative(it->path(), bucket_dir, ec).generic_string();
        if (rel.ends_with(kObjectSuffix)) keys.push_back(rel.substr(0, rel.size() - kObjectSuffix.size()));
    }
    return keys;
}

Report check(const db::Database& db, const std::filesystem::path& bucket_dir, std::string_view public_base_url,
             std::optional<std::int64_t> vectors) {
    Report r;
    const auto stored_list = stored_keys(bucket_dir);
    const std::set<std::string> stored(stored_list.begin(), stored_list.end());
    r.objects = stored.size();
    std::set<std::string> named, events;
    for (const auto& e : all(db, db::kEventsCollection)) {
        // Ids are held as hex text, the same form the photo loop looks up.
        if (const bson::Value* id = e.get("_id"); id && id->is<bson::ObjectId>())
            events.insert(id->as_object_id().to_hex());
        for (const char* field : {"portrait_cover_url", "landscape_cover_url"}) {
            if (auto key = key_of(e.get(field), public_base_url)) {
                named.insert(*key);
                // Reported once per mention, so two events sharing a lost cover give two lines.
                if (!stored.contains(*key)) r.missing_objects.push_back(*key + " (cover)");
            }
        }
    }
    for (const auto& settings : all(db, db::kStudioSettingsCollection)) {
        if (auto key = key_of(settings.get("studio_logo_url"), public_base_url)) {
            named.insert(*key);
            if (!stored.contains(*key)) r.missing_objects.push_back(*key + " (logo)");
        }
    }
    // The peer keeps each unfinished upload in a folder of its own that names its key.
    std::error_code ec;
    // Without an uploads folder the iterator sets ec and the loop is skipped.
    for (std::filesystem::directory_iterator it(bucket_dir / "._S3rver_uploads", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream key(it->path() / "key");
        if (key) r.open_uploads.emplace_back(std::istreambuf_iterator<char>(key), std::istreambuf_iterator<char>());
    }
    std::int64_t faces = 0;
    for (const auto& p : all(db, db::kPhotosCollection)) {
        ++r.records;
        const bson::Value* id = p.get("_id");
        const std::string name = id && id->is<bson::ObjectId>() ? id->as_object_id().to_hex() : "<no id>";
        const bson::Value* event = p.get("event_id");
        // An absent event_id, or one that is not an ObjectId, counts as an orphan too.
        if (!event || !event->is<bson::ObjectId>() || !events.contains(event->as_object_id().to_hex()))
            r.orphan_records.push_back(name);
        auto original = key_of(p.get("r2_key"), public_base_url);
        auto thumb = key_of(p.get("thumbnail_r2_key"), public_base_url);
        const bson::Value* w = p.get("width");
        const bool sized = w && w->is_number() && w->number_as_double() > 0;
        if (!original || !thumb || !sized) r.incomplete_records.push_back(name);
        // Keys of incomplete records are still checked and named, so a photo lacking only its
        // thumbnail does not also make its original an unnamed object.
        for (const auto& key : {original, thumb}) {
            if (!key) continue;
            named.insert(*key);
            if (!stored.contains(*key)) r.missing_objects.push_back(*key);
        }
        const bson::Value* processed = p.get("is_processed");
        const bson::Value* count = p.get("face_count");
        // Only processed photos add faces: with 2 faces on a processed photo and 3 on an
        // unprocessed one, 2 vectors are expected.
        if (processed && processed->is<bool>() && processed->as_bool() && count && count->is_number())
            faces += static_cast<std::int64_t>(count->number_as_double());
    }
    for (const auto& key : stored)
        if (!named.contains(key)) r.unnamed_objects.push_back(key);
    // A failed count becomes -1, which ok() rejects, where 0 would read as nothing left.
    r.pending_cleanup = db.collection(db::kDeletionJobsCollection).count_documents(bson::Document{}).value_or(-1);
    if (vectors) {
        r.vectors_expected = faces;
        r.vectors_found = *vectors;
    }
    return r;
}

// When no vector count was passed, both optionals are empty and compare equal, so that test
// passes.
bool Report::ok() const {
    return missing_objects.empty() && unnamed_objects.empty() && incomplete_records.empty() && orphan_records.empty() &&
           open_uploads.empty() && pending_cleanup == 0 && vectors_expected == vectors_found;
}

std::string Report::describe() const {
    std::ostringstream out;
    auto list = [&](const char* what, const std::vector<std::string>& items) {
        for (const auto& i : items) out << what << ": " << i << "\n";
    };
    list("missing object", missing_objects);
    list("object no record names", unnamed_objects);
    list("incomplete record", incomplete_records);
    list("record of a missing event", orphan_records);
    list("unfinished upload", open_uploads);
    if (pending_cleanup != 0) out << "deletion jobs left: " << pending_cleanup << "\n";
    if (vectors_expected != vectors_found)
        out << "vectors: " << vectors_found.value_or(-1) << " stored, " << vectors_expected.value_or(-1)
            << " faces on live photos\n";
    const std::string text = out.str();
    // The lines above test the same conditions as ok(), so the text is empty exactly when ok() is
    // true.
    return text.empty()
               ? "consistent (" + std::to_string(records) + " records, " + std::to_string(objects) + " objects)"
               : text;
}

} // namespace veldana::test::consistency
