/*
 * Holds the parts of the typed handles that need no template: the wrapping of conversion failures,
 * the photo encoder and the two handle makers. The cursor and collection templates send their
 * codec errors through here, so callers see them as database errors.
 */
#include "db/collections.hpp"

#include "db/models/photo_writer.hpp"

namespace veldana::db {

namespace {

// Builds a display and a debug text. A writer failure "x" displays as "Kind: BSON serialization
// error: x, labels: {}". The debug text takes the cause's own lower-level form when it has one,
// else its quoted text.
AppError client_error(std::string_view kind, std::string_view kind_debug, const AppError& cause) {
    std::string display = "Kind: ";
    display += kind;
    display += ": " + cause.text() + ", labels: {}";
    std::string debug = "Error { kind: ";
    debug += kind_debug;
    debug += "(" + (cause.lower() ? cause.lower()->debug : debug_quote(cause.text())) + "), labels: {} }";
    return AppError::database(LowerError{std::move(display), std::move(debug)});
}

} // namespace

AppError decode_failure(const AppError& reader_error) {
    return client_error("BSON deserialization error", "BsonDeserialization", reader_error);
}

AppError encode_failure(const AppError& writer_error) {
    return client_error("BSON serialization error", "BsonSerialization", writer_error);
}

Result<bson::Document> RecordCodec<models::Photo>::encode(const models::Photo& photo) {
    return models::serialize_photo(photo);
}

PhotoCollection photos_collection(const Database& db) { return PhotoCollection(db.collection(kPhotosCollection)); }

EventCollection events_collection(const Database& db) { return EventCollection(db.collection(kEventsCollection)); }

} // namespace veldana::db
