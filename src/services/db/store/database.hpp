#pragma once

#include "bson/value.hpp"
#include "db/store/backend.hpp"
#include "db/store/cursor.hpp"
#include "db/store/types.hpp"
#include "error/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The document store as the program uses it: a database handle and the
// collection handles made from it. Both are cheap values sharing the engine;
// making them does no input or output and never fails, and a collection that
// does not exist yet reads as empty and is created by its first write.
namespace veldana::db {

class Collection {
public:
    Collection(std::shared_ptr<Backend> backend, std::string db, std::string name)
        : backend_(std::move(backend)), db_(std::move(db)), name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    const std::string& database_name() const { return db_; }

    // A document without `_id` gets a new ObjectId as its first element.
    Result<InsertOneResult> insert_one(bson::Document doc) const;
    Result<InsertManyResult> insert_many(std::vector<bson::Document> docs, const InsertManyOptions& options = {}) const;

    Result<Cursor> find(const bson::Document& filter, const FindOptions& options = {}) const;
    Result<std::optional<bson::Document>> find_one(const bson::Document& filter,
                                                   const FindOneOptions& options = {}) const;
    Result<std::optional<bson::Document>> find_one_and_update(const bson::Document& filter,
                                                              const bson::Document& update,
                                                              const FindOneAndUpdateOptions& options = {}) const;

    Result<UpdateResult> update_one(const bson::Document& filter, const bson::Document& update,
                                    const UpdateOptions& options = {}) const;
    Result<UpdateResult> update_many(const bson::Document& filter, const bson::Document& update,
                                     const UpdateOptions& options = {}) const;

    Result<DeleteResult> delete_one(const bson::Document& filter) const;
    Result<DeleteResult> delete_many(const bson::Document& filter) const;

    Result<std::int64_t> count_documents(const bson::Document& filter, const CountOptions& options = {}) const;
    Result<Cursor> aggregate(const std::vector<bson::Document>& pipeline) const;

    // Returns the index's name; creating an index that exists with the same keys and options succeeds.
    Result<std::string> create_index(const IndexModel& index) const;
    Result<std::vector<std::string>> create_indexes(const std::vector<IndexModel>& indexes) const;
    Result<std::vector<bson::Document>> list_indexes() const;

    Status drop() const;

private:
    std::shared_ptr<Backend> backend_;
    std::string db_;
    std::string name_;
};

class Database {
public:
    Database(std::shared_ptr<Backend> backend, std::string name)
        : backend_(std::move(backend)), name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    Collection collection(std::string_view name) const { return Collection(backend_, name_, std::string(name)); }

    // Database commands: {ping: 1} and {dbStats: 1, scale: 1} are served by every engine.
    Result<bson::Document> run_command(const bson::Document& command) const;
    Result<std::vector<std::string>> list_collection_names() const;
    Status drop() const;

    const std::shared_ptr<Backend>& backend() const { return backend_; }

private:
    std::shared_ptr<Backend> backend_;
    std::string name_;
};

} // namespace veldana::db
