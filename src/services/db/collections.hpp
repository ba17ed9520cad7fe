#pragma once

#include "bson/value.hpp"
#include "db/models/event.hpp"
#include "db/models/photo.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Typed collection handles: a collection bound to a record type, decoding every
// document it reads with the record's reader and encoding every record it
// inserts with the record's writer. Making one does no input or output and
// cannot fail; callers make a fresh handle per operation.
namespace veldana::db {

// How a typed handle converts one record type. Other subsystems bind their own
// records by specialising this or by passing a codec of the same shape.
template <typename T>
struct RecordCodec;

template <>
struct RecordCodec<models::Event> {
    static Result<models::Event> decode(const bson::Document& doc) { return models::deserialize_event(doc); }
    static Result<bson::Document> encode(const models::Event& event) { return models::serialize_event(event); }
};

template <>
struct RecordCodec<models::Photo> {
    static Result<models::Photo> decode(const bson::Document& doc) { return models::deserialize_photo(doc); }
    static Result<bson::Document> encode(const models::Photo& photo);
};

// A record reader's failure as the store client reports it for the read step
// (AppError::Database, the reader's message inside the description).
AppError decode_failure(const AppError& reader_error);
// A record writer's failure as the store client reports it for the write step.
AppError encode_failure(const AppError& writer_error);

template <typename T, typename Codec = RecordCodec<T>>
class TypedCursor {
public:
    explicit TypedCursor(Cursor cursor) : cursor_(std::move(cursor)) {}

    // The next record, nullopt at the end. A document that does not decode is
    // an error for that step only; the following documents can still be read.
    Result<std::optional<T>> next() {
        VELDANA_TRY_ASSIGN(auto doc, cursor_.next());
        if (!doc) return std::optional<T>();
        auto record = Codec::decode(*doc);
        if (!record) return decode_failure(record.error());
        return std::optional<T>(std::move(record).value());
    }

    // Every remaining record; the first failure fails the whole read.
    Result<std::vector<T>> to_vector() {
        std::vector<T> out;
        for (;;) {
            VELDANA_TRY_ASSIGN(auto record, next());
            if (!record) return out;
            out.push_back(std::move(*record));
        }
    }

private:
    Cursor cursor_;
};

template <typename T, typename Codec = RecordCodec<T>>
class TypedCollection {
public:
    explicit TypedCollection(Collection collection) : collection_(std::move(collection)) {}

    const std::string& name() const { return collection_.name(); }
    // The same collection with plain documents, for partial updates and the like.
    const Collection& raw() const { return collection_; }

    Result<std::optional<T>> find_one(const bson::Document& filter, const FindOneOptions& options = {}) const {
        VELDANA_TRY_ASSIGN(auto doc, collection_.find_one(filter, options));
        if (!doc) return std::optional<T>();
        auto record = Codec::decode(*doc);
        if (!record) return decode_failure(record.error());
        return std::optional<T>(std::move(record).value());
    }

    Result<TypedCursor<T, Codec>> find(const bson::Document& filter, const FindOptions& options = {}) const {
        VELDANA_TRY_ASSIGN(auto cursor, collection_.find(filter, options));
        return TypedCursor<T, Codec>(std::move(cursor));
    }

    // The store gives a record without an id a new ObjectId, placed first.
    Result<InsertOneResult> insert_one(const T& record) const {
        auto doc = Codec::encode(record);
        if (!doc) return encode_failure(doc.error());
        return collection_.insert_one(std::move(doc).value());
    }

    Result<std::optional<T>> find_one_and_update(const bson::Document& filter, const bson::Document& update,
                                                 const FindOneAndUpdateOptions& options = {}) const {
        VELDANA_TRY_ASSIGN(auto doc, collection_.find_one_and_update(filter, update, options));
        if (!doc) return std::optional<T>();
        auto record = Codec::decode(*doc);
        if (!record) return decode_failure(record.error());
        return std::optional<T>(std::move(record).value());
    }

    Result<UpdateResult> update_one(const bson::Document& filter, const bson::Document& update,
                                    const UpdateOptions& options = {}) const {
        return collection_.update_one(filter, update, options);
    }
    Result<UpdateResult> update_many(const bson::Document& filter, const bson::Document& update,
                                     const UpdateOptions& options = {}) const {
        return collection_.update_many(filter, update, options);
    }
    Result<DeleteResult> delete_one(const bson::Document& filter) const { return collection_.delete_one(filter); }
    Result<DeleteResult> delete_many(const bson::Document& filter) const { return collection_.delete_many(filter); }
    Result<std::int64_t> count_documents(const bson::Document& filter, const CountOptions& options = {}) const {
        return collection_.count_documents(filter, options);
    }

private:
    Collection collection_;
};

using PhotoCollection = TypedCollection<models::Photo>;
using EventCollection = TypedCollection<models::Event>;

// The names of the system's collections.
inline constexpr std::string_view kEventsCollection = "events";
inline constexpr std::string_view kPhotosCollection = "photos";
inline constexpr std::string_view kPeopleCollection = "people";
inline constexpr std::string_view kFacesCollection = "faces";
inline constexpr std::string_view kUsersCollection = "users";
inline constexpr std::string_view kStudioSettingsCollection = "studio_settings";
inline constexpr std::string_view kInvoicesCollection = "invoices";
inline constexpr std::string_view kPricingConfigCollection = "pricing_config";
inline constexpr std::string_view kDeletionJobsCollection = "deletion_jobs";
inline constexpr std::string_view kMigrationsCollection = "migrations";

PhotoCollection photos_collection(const Database& db);
EventCollection events_collection(const Database& db);

} // namespace veldana::db
