#pragma once

#include "bson/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Options and results of the document-store operations, shaped as MongoDB's.
namespace veldana::db {

struct FindOptions {
    std::optional<bson::Document> sort;       // {field: 1 | -1, …}
    std::optional<bson::Document> projection; // inclusion or exclusion, `_id` may be excluded from an inclusion
    std::int64_t skip = 0;
    std::int64_t limit = 0; // 0: no limit
};

struct FindOneOptions {
    std::optional<bson::Document> sort;
    std::optional<bson::Document> projection;
    std::int64_t skip = 0;
};

enum class ReturnDocument { Before, After };

struct FindOneAndUpdateOptions {
    std::optional<bson::Document> sort;
    std::optional<bson::Document> projection;
    bool upsert = false;
    ReturnDocument return_document = ReturnDocument::After;
};

struct UpdateOptions {
    bool upsert = false;
};

struct InsertManyOptions {
    // Ordered: the first failure stops the rest; the documents before it stay.
    bool ordered = true;
};

struct CountOptions {
    std::int64_t skip = 0;
    std::int64_t limit = 0;
};

struct InsertOneResult {
    bson::Value inserted_id;
};

struct InsertManyResult {
    // The ids of the documents written, in input order.
    std::vector<bson::Value> inserted_ids;
};

struct UpdateResult {
    std::int64_t matched_count = 0;
    // Documents whose stored form changed; a `$set` to the value already there changes nothing.
    std::int64_t modified_count = 0;
    std::optional<bson::Value> upserted_id;
};

struct DeleteResult {
    std::int64_t deleted_count = 0;
};

struct IndexOptions {
    std::optional<std::string> name; // default: MongoDB's "field_1_other_-1"
    // Unset: not sent; false is sent as written ("unique: false").
    std::optional<bool> unique;
    std::optional<bson::Document> partial_filter_expression;
};

struct IndexModel {
    bson::Document keys; // {field: 1 | -1, …}
    IndexOptions options;
};

// MongoDB's default index name for a key pattern: "a_1_b_-1".
std::string default_index_name(const bson::Document& keys);

} // namespace veldana::db
