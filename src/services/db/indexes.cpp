/*
 * Keeps the index definitions of three collections as data and sends them to the database one
 * collection at a time. create_indexes walks the list from index_set and first asks for a
 * collection's whole set in one call. Only when the store refuses text indexes are those filtered
 * out and the others asked for again. Any other error ends the run and is returned, and the
 * collections handled before it keep their indexes.
 */
#include "db/indexes.hpp"

#include <vector>

namespace veldana::db::indexes {

namespace {

using bson::Document;

struct CollectionIndexes {
    const char* collection;
    std::vector<IndexModel> indexes;
};

std::vector<CollectionIndexes> index_set() {
    auto plain = [](Document keys) { return IndexModel{std::move(keys), {}}; };
    auto unique = [](Document keys, bool is_unique) {
        IndexModel m{std::move(keys), {}};
        m.options.unique = is_unique;
        return m;
    };
    // The partial filter keeps documents without the field out of the index. A plain unique index
    // would count each missing field as null and so admit just one such document. A field stored
    // as null does exist, so it is still held unique.
    auto unique_when_present = [](const char* field) {
        IndexModel m{Document{{field, 1}}, {}};
        m.options.unique = true;
        m.options.partial_filter_expression = Document{{field, Document{{"$exists", true}}}};
        return m;
    };
    return {
        {"people", {unique(Document{{"uuid", 1}}, true), plain(Document{{"name", "text"}})}},
        {"photos",
         {unique(Document{{"hash", 1}}, false), unique(Document{{"r2_key", 1}}, false),
          plain(Document{{"uploaded_at", -1}}), plain(Document{{"is_processed", 1}}), plain(Document{{"tags", 1}})}},
        {"events",
         {plain(Document{{"date", -1}}), plain(Document{{"name", "text"}, {"description", "text"}}),
          plain(Document{{"tags", 1}}), unique_when_present("share_token"), unique_when_present("view_all_token")}},
    };
}

// A text key carries the string "text" where an ordinary key carries 1 or -1, so one such key is
// enough to class the whole index.
bool is_text_index(const IndexModel& index) {
    for (const auto& key : index.keys)
        if (key.value.is_string() && key.value.as_string() == "text") return true;
    return false;
}

bool refuses_text_indexes(const AppError& e) {
    return e.text().find("unsupported by the embedded store") != std::string::npos &&
           e.text().find("text") != std::string::npos;
}

} // namespace

Status create_indexes(const db::DatabaseConnection& connection) {
    for (const auto& entry : index_set()) {
        auto collection = connection.database().collection(entry.collection);
        auto created = collection.create_indexes(entry.indexes);
        if (!created && refuses_text_indexes(created.error())) {
            // The embedded store has no text indexes and nothing queries them; the
            // rest of the set, the unique token indexes above all, must still exist.
            std::vector<IndexModel> rest;
            for (const auto& index : entry.indexes)
                if (!is_text_index(index)) rest.push_back(index);
            created = collection.create_indexes(rest);
        }
        if (!created) return std::move(created).error();
    }
    return ok_status();
}

} // namespace veldana::db::indexes
