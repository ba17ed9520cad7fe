/*
 * Collects figures on the database and on the vector store behind the Python sidecar. For the
 * database, one command supplies the sizes and separate queries count the documents, and only the
 * command can fail the call. The vector store takes two steps: one function fetches the raw status
 * JSON and maps each failure to an error, the other turns such JSON into five members with
 * defaults and reports no errors.
 */
#include "billing/stats.hpp"

#include "background/face_queue.hpp"
#include "billing/operation_counts.hpp"
#include "db/collections.hpp"
#include "python_server/client.hpp"

namespace veldana::billing::stats {

namespace {

using bson::Document;
using Json = nlohmann::ordered_json;

// A size or count of the dbStats answer in any numeric type (engines differ).
std::uint64_t figure(const Document& answer, std::string_view key) {
    // Going through double lets 32-bit, 64-bit and floating-point answers share one path; a
    // missing or non-numeric member gives 0.
    const bson::Value* v = answer.get(key);
    if (!v || !v->is_number()) return 0;
    return operation_counts::saturate_u64(v->number_as_double());
}

std::uint64_t count_or_zero(const db::Collection& c, const Document& filter = {}) {
    // A failed count and a negative one both become 0, so the caller cannot tell a failure from an
    // empty collection.
    auto n = c.count_documents(filter);
    return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// A JSON integer written without fraction or exponent, non-negative, within 64 bits.
std::optional<std::uint64_t> whole_member(const nlohmann::json& status, const char* key) {
    auto it = status.find(key);
    if (it == status.end()) return std::nullopt;
    // The unsigned test comes first because values above the int64 maximum exist only in that
    // form, and is_number_integer is true for both forms. So 7 is taken, while 7.0 and -7 give
    // nothing.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

} // namespace

Result<nlohmann::json> qdrant_status(const python_server::PythonServer& server, const rt::CancellationToken& token) {
    python_server::SidecarClient client(server.watch());
    if (!client.endpoint()) return AppError::unavailable("python server not running");
    auto response = client.qdrant_status(token);
    if (!response) {
        // Cancellation is passed on unchanged, so that callers can tell it from a sidecar that
        // cannot be reached.
        if (response.error().is(AppError::Variant::Cancelled)) return response.error();
        return AppError::unavailable("qdrant proxy: " + response.error().text());
    }
    if (!response->is_success())
        return AppError::unavailable("qdrant proxy returned " + background::status_line(response->status));
    // Parsed only after the status check. A successful reply whose body cannot be decoded is
    // Unknown, not Unavailable.
    auto json = response->json();
    if (!json) return AppError::unknown("decode qdrant: " + json.error().text());
    return std::move(*json);
}

Result<Json> mongo_stats(const db::Database& db, const bson::ObjectId& user_id) {
    // Runs before the counts, so a failure here returns without sending any of them. Scale 1 asks
    // for plain bytes, which the keys ending in _bytes rely on.
    VELDANA_TRY_ASSIGN(auto answer, db.run_command(Document{{"dbStats", std::int32_t{1}}, {"scale", std::int32_t{1}}}));
    const Json sizes = {{"data_size_bytes", figure(answer, "dataSize")},
                        {"storage_size_bytes", figure(answer, "storageSize")},
                        {"indexes", figure(answer, "indexes")},
                        {"index_size_bytes", figure(answer, "indexSize")},
                        {"collections", figure(answer, "collections")}};
    Json out = {
        {"events", count_or_zero(db.collection(db::kEventsCollection))},
        {"events_for_user", count_or_zero(db.collection(db::kEventsCollection), Document{{"user_id", user_id}})},
        {"photos", count_or_zero(db.collection(db::kPhotosCollection))},
        {"faces", count_or_zero(db.collection(db::kFacesCollection))},
        {"users", count_or_zero(db.collection(db::kUsersCollection))}};
    // ordered_json keeps insertion order, so the sizes follow the counts in the output.
    for (const auto& [k, v] : sizes.items()) out[k] = v;
    return out;
}

Json qdrant_stats_from(const nlohmann::json& status) {
    Json out = {{"points_count", std::uint64_t{0}},
                {"indexed_vectors_count", std::uint64_t{0}},
                {"segments_count", std::uint64_t{0}},
                {"vector_dimensions", std::uint32_t{512}},
                {"status", "unknown"}};
    if (!status.is_object()) return out;
    for (const char* key : {"points_count", "indexed_vectors_count", "segments_count"})
        if (auto n = whole_member(status, key)) out[key] = *n;
    // Kept out of the loop above because this member is held in 32 bits; the default of 512 stays
    // when the key is absent or not a whole number.
    if (auto n = whole_member(status, "vector_dimensions")) out["vector_dimensions"] = static_cast<std::uint32_t>(*n);
    if (auto it = status.find("status"); it != status.end() && it->is_string()) out["status"] = *it;
    return out;
}

} // namespace veldana::billing::stats
