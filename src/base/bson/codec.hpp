#pragma once

#include "bson/value.hpp"
#include "error/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _bson_t bson_t;

// The BSON wire form of documents, through libbson.
namespace veldana::bson {

// Encoding fails (AppError::Bson) only for a key holding a NUL byte or a
// document beyond the BSON size limit.
Result<std::vector<std::uint8_t>> encode(const Document& doc);

// Decoding never trusts the bytes: a bad length, a truncated element, an unknown
// type or nesting deeper than `max_depth` is AppError::BsonDeserialize.
Result<Document> decode(std::span<const std::uint8_t> bytes);
// The same, keeping only the top-level elements named in `fields` (in their
// order in the bytes); the others are stepped over undecoded.
Result<Document> decode_fields(std::span<const std::uint8_t> bytes, const std::vector<std::string>& fields);
// The same, leaving out the top-level elements named in `fields` undecoded.
Result<Document> decode_except(std::span<const std::uint8_t> bytes, const std::vector<std::string>& fields);
// The top-level elements named in `read` decoded, beside the encoded
// document without those named in `drop`, copied as they are; one pass.
struct Split {
    Document read;
    std::vector<std::uint8_t> kept;
};
Result<Split> split(std::span<const std::uint8_t> bytes, const std::vector<std::string>& read,
                    const std::vector<std::string>& drop);

// Each top-level element decoded in turn and handed to `visit`, which may move
// from the value, without a document built around them; the first failure of
// `visit` ends the pass and is its result. A record read straight from its
// stored form (a gallery turns every row into a photo).
Status visit_top_level(std::span<const std::uint8_t> bytes,
                       const std::function<Status(std::string_view key, Value& value)>& visit);

// Interoperation with libbson's own values (the MongoDB client speaks bson_t).
// `out` must be initialised; the elements are appended to it.
Status append_to(bson_t* out, const Document& doc);
Result<Document> from_bson(const bson_t* doc);

inline constexpr int max_depth = 200;

} // namespace veldana::bson
