#pragma once

#include "bson/value.hpp"
#include "db/store/cursor.hpp"
#include "db/store/types.hpp"
#include "error/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace veldana::db {

// One engine under `Database` / `Collection` (MongoDB or the embedded store).
// Every operation names its database and collection; implementations are
// shared by all threads at once.
class Backend {
public:
    virtual ~Backend() = default;

    virtual Result<InsertOneResult> insert_one(std::string_view db, std::string_view coll, bson::Document doc) = 0;
    virtual Result<InsertManyResult> insert_many(std::string_view db, std::string_view coll,
                                                 std::vector<bson::Document> docs,
                                                 const InsertManyOptions& options) = 0;
    virtual Result<Cursor> find(std::string_view db, std::string_view coll, const bson::Document& filter,
                                const FindOptions& options) = 0;
    virtual Result<std::optional<bson::Document>> find_one_and_update(std::string_view db, std::string_view coll,
                                                                      const bson::Document& filter,
                                                                      const bson::Document& update,
                                                                      const FindOneAndUpdateOptions& options) = 0;
    virtual Result<UpdateResult> update(std::string_view db, std::string_view coll, const bson::Document& filter,
                                        const bson::Document& update, const UpdateOptions& options, bool many) = 0;
    virtual Result<DeleteResult> remove(std::string_view db, std::string_view coll, const bson::Document& filter,
                                        bool many) = 0;
    virtual Result<std::int64_t> count_documents(std::string_view db, std::string_view coll,
                                                 const bson::Document& filter, const CountOptions& options) = 0;
    virtual Result<Cursor> aggregate(std::string_view db, std::string_view coll,
                                     const std::vector<bson::Document>& pipeline) = 0;
    virtual Result<std::vector<std::string>> create_indexes(std::string_view db, std::string_view coll,
                                                            const std::vector<IndexModel>& indexes) = 0;
    virtual Result<std::vector<bson::Document>> list_indexes(std::string_view db, std::string_view coll) = 0;
    virtual Status drop_collection(std::string_view db, std::string_view coll) = 0;

    virtual Result<bson::Document> run_command(std::string_view db, const bson::Document& command) = 0;
    virtual Result<std::vector<std::string>> list_collection_names(std::string_view db) = 0;
    virtual Status drop_database(std::string_view db) = 0;
    // Ends the engine's use of its files; calls after it fail. The embedded store
    // folds its write-ahead log into the main file first, so that the main file
    // alone holds every committed write (a copy of it is a whole backup).
    virtual Status close() { return ok_status(); }
};

} // namespace veldana::db
