#pragma once

#include "db/store/backend.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

// The document store on SQLite: each collection a table of BSON documents,
// each declared index a table of order-preserving keys that equality and range
// filters on its leading fields scan instead of the collection. Readers run in
// parallel (WAL, a pool of connections); writes are serialised, each one a transaction.
namespace veldana::db::store {

class Connection;
struct CollectionInfo;

class EmbeddedStore final : public Backend {
public:
    // `folder` holds the database file (created when missing); nullopt: in memory.
    static Result<std::shared_ptr<EmbeddedStore>> open(const std::optional<std::filesystem::path>& folder);
    ~EmbeddedStore() override;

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
    Status close() override;

    // Documents read from collection tables since the store opened: a query
    // served by an index reads only its candidates.
    std::uint64_t documents_examined() const { return examined_.load(); }
    // SQLite steps spent scanning whole tables for queries; an indexed query adds none.
    std::uint64_t full_scan_steps() const { return full_scans_.load(); }

    struct Impl;

private:
    explicit EmbeddedStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::atomic<std::uint64_t> examined_{0};
    std::atomic<std::uint64_t> full_scans_{0};
};

} // namespace veldana::db::store
