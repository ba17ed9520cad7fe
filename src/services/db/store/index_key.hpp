#pragma once

#include "bson/value.hpp"

#include <string>
#include <vector>

// Byte strings whose memcmp order follows BSON order, so SQLite can range-scan
// index tables. Values that compare equal encode equally, except int64 values
// beyond 2^53, which may share the encoding of a neighbour (callers re-check
// every candidate against the filter, so a shared key only widens the scan).
namespace veldana::db::store {

// Appends the encoding of one value (nullptr: missing, encoded as null).
void append_key(std::string& out, const bson::Value* v);

// The smallest string greater than every string that starts with `prefix`.
std::string prefix_successor(std::string prefix);

// The first byte of the encoding of values of this canonical rank.
char rank_byte(int rank);

} // namespace veldana::db::store
