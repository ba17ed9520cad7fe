#pragma once

#include "bson/value.hpp"

namespace veldana::db::store {

// The rank of a type in BSON's cross-type order: min key, then null (with
// undefined and missing) before numbers before strings (with symbols) before
// documents, arrays, binary, ObjectId, bool, date, timestamp, regex, DB
// pointer, code, code with scope and max key. The three numeric types (and
// decimal) share a rank.
int canonical_rank(const bson::Value& v);
inline constexpr int min_key_rank = -1;
inline constexpr int null_rank = 1;
inline constexpr int max_key_rank = 100;

// BSON comparison: negative, 0 or positive. Numbers compare by value across
// int32, int64, double and decimal; strings byte-wise; documents and arrays
// element by element.
int compare_values(const bson::Value& a, const bson::Value& b);
int compare_documents(const bson::Document& a, const bson::Document& b);

inline bool values_equal(const bson::Value& a, const bson::Value& b) { return compare_values(a, b) == 0; }

// A number's value as a long double (exact for every int64); decimal via its text.
long double numeric_value(const bson::Value& v);

} // namespace veldana::db::store
