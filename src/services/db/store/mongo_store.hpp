#pragma once

#include "db/store/backend.hpp"

#include <memory>
#include <string_view>

typedef struct _mongoc_client_pool_t mongoc_client_pool_t;

// The document store on a MongoDB server through libmongoc's client pool,
// which serves every thread. Errors keep the server's code, message and labels.
namespace veldana::db::store {

class MongoStore final : public Backend {
public:
    // Parses the URI and builds the pool; no connection is made until the first operation.
    static Result<std::shared_ptr<MongoStore>> open(std::string_view uri);
    ~MongoStore() override;

    Result<InsertOneResult> insert_one(std::string_view db, std::string_view coll, bson::Document doc) override;
    Result<InsertManyResult> insert_many(std::string_view db, std::string_view coll, std::vector<bson::Document> docs,
                                         const InsertManyOptions& options) override;
    Result<Cursor> find(std::string_view db, std::string_view coll, const bson::Document& filter,
                        const FindOptions& options) override;
    Result<std::optional<bson::Document>> find_one_and_update(std::string_view db, std::string_view coll,
                                                              const bson::Document& filter,
                                                              const bson::Document& update,
                                                              const FindOneAndUpdateOptions& options) override;
    Result<UpdateResult> update(std::string_view db, std::string_view coll, const bson::Document& filter,
                                const bson::Document& update, const UpdateOptions& options, bool many) override;
    Result<DeleteResult> remove(std::string_view db, std::string_view coll, const bson::Document& filter,
                                bool many) override;
    Result<std::int64_t> count_documents(std::string_view db, std::string_view coll, const bson::Document& filter,
                                         const CountOptions& options) override;
    Result<Cursor> aggregate(std::string_view db, std::string_view coll,
                             const std::vector<bson::Document>& pipeline) override;
    Result<std::vector<std::string>> create_indexes(std::string_view db, std::string_view coll,
                                                    const std::vector<IndexModel>& indexes) override;
    Result<std::vector<bson::Document>> list_indexes(std::string_view db, std::string_view coll) override;
    Status drop_collection(std::string_view db, std::string_view coll) override;
    Result<bson::Document> run_command(std::string_view db, const bson::Document& command) override;
    Result<std::vector<std::string>> list_collection_names(std::string_view db) override;
    Status drop_database(std::string_view db) override;

private:
    explicit MongoStore(mongoc_client_pool_t* pool) : pool_(pool) {}
    mongoc_client_pool_t* pool_;
};

// libmongoc initialises itself when loaded and keeps its counters in a
// shared-memory segment named after the process, removed only by a clean exit.
// The mapping outlives its name, so dropping the name first thing means no way
// of ending the process leaves the segment behind.
void release_driver_counters_name();

} // namespace veldana::db::store
