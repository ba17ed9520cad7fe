/*
 * Turns calls on a named collection or database into calls on the engine behind it, adding the
 * stored names to each. Results and errors pass through as the engine gives them, except that
 * find_one reads one document from a cursor and create_index takes one name from a list.
 * default_index_name stands apart: it builds text from a key document and calls no engine.
 */
#include "db/store/database.hpp"

namespace veldana::db {

Result<InsertOneResult> Collection::insert_one(bson::Document doc) const {
    return backend_->insert_one(db_, name_, std::move(doc));
}

Result<InsertManyResult> Collection::insert_many(std::vector<bson::Document> docs,
                                                 const InsertManyOptions& options) const {
    return backend_->insert_many(db_, name_, std::move(docs), options);
}

Result<Cursor> Collection::find(const bson::Document& filter, const FindOptions& options) const {
    return backend_->find(db_, name_, filter, options);
}

Result<std::optional<bson::Document>> Collection::find_one(const bson::Document& filter,
                                                           const FindOneOptions& options) const {
    // The options are copied field by field, so a field added to FindOneOptions has no effect
    // until it is copied here too.
    FindOptions find_options;
    find_options.sort = options.sort;
    find_options.projection = options.projection;
    find_options.skip = options.skip;
    find_options.limit = 1;
    VELDANA_TRY_ASSIGN(auto cursor, backend_->find(db_, name_, filter, find_options));
    // No match gives nullopt, and a document that fails to decode becomes the error of the whole
    // call. The cursor ends with this function.
    return cursor.next();
}

Result<std::optional<bson::Document>> Collection::find_one_and_update(const bson::Document& filter,
                                                                      const bson::Document& update,
                                                                      const FindOneAndUpdateOptions& options) const {
    return backend_->find_one_and_update(db_, name_, filter, update, options);
}

Result<UpdateResult> Collection::update_one(const bson::Document& filter, const bson::Document& update,
                                            const UpdateOptions& options) const {
    // The last argument is the engine's many flag: update_one and update_many share one engine
    // call and differ only in it, as delete_one and delete_many do with remove.
    return backend_->update(db_, name_, filter, update, options, false);
}

Result<UpdateResult> Collection::update_many(const bson::Document& filter, const bson::Document& update,
                                             const UpdateOptions& options) const {
    return backend_->update(db_, name_, filter, update, options, true);
}

Result<DeleteResult> Collection::delete_one(const bson::Document& filter) const {
    return backend_->remove(db_, name_, filter, false);
}

Result<DeleteResult> Collection::delete_many(const bson::Document& filter) const {
    return backend_->remove(db_, name_, filter, true);
}

Result<std::int64_t> Collection::count_documents(const bson::Document& filter, const CountOptions& options) const {
    return backend_->count_documents(db_, name_, filter, options);
}

Result<Cursor> Collection::aggregate(const std::vector<bson::Document>& pipeline) const {
    return backend_->aggregate(db_, name_, pipeline);
}

Result<std::string> Collection::create_index(const IndexModel& index) const {
    VELDANA_TRY_ASSIGN(auto names, backend_->create_indexes(db_, name_, {index}));
    // Relies on the engine returning at least one name on success for the one index passed; at()
    // throws on an empty list.
    return names.at(0);
}

Result<std::vector<std::string>> Collection::create_indexes(const std::vector<IndexModel>& indexes) const {
    return backend_->create_indexes(db_, name_, indexes);
}

Result<std::vector<bson::Document>> Collection::list_indexes() const { return backend_->list_indexes(db_, name_); }

Status Collection::drop() const { return backend_->drop_collection(db_, name_); }

Result<bson::Document> Database::run_command(const bson::Document& command) const {
    return backend_->run_command(name_, command);
}

Result<std::vector<std::string>> Database::list_collection_names() const {
    return backend_->list_collection_names(name_);
}

Status Database::drop() const { return backend_->drop_database(name_); }

// Joins each key and its value with underscores, in the order of the fields: {a: 1, b: -1} gives
// "a_1_b_-1" and {loc: "2dsphere"} gives "loc_2dsphere". An empty document gives an empty name.
std::string default_index_name(const bson::Document& keys) {
    std::string name;
    for (const auto& e : keys) {
        if (!name.empty()) name += '_';
        name += e.key;
        name += '_';
        const auto& v = e.value;
        // The same direction gives the same name whichever numeric type holds it: a double loses
        // its fraction, so 1.0 adds "1" just as int32 1 does. A value of a type not tested here,
        // such as a bool, adds "1" whatever it holds.
        if (v.is_string())
            name += v.as_string();
        else if (v.is<std::int32_t>())
            name += std::to_string(v.as_int32());
        else if (v.is<std::int64_t>())
            name += std::to_string(v.as_int64());
        else if (v.is<double>())
            name += std::to_string(static_cast<long long>(v.as_double()));
        else
            name += "1";
    }
    return name;
}

} // namespace veldana::db
