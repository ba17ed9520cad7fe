#pragma once

#include "bson/value.hpp"

#include <nlohmann/json.hpp>

#include <string>

// Relaxed Extended JSON renderings of BSON values, for logs, test failures and
// answers to the front end.
namespace veldana::bson {

// Numbers stay numbers; ObjectId as {"$oid": hex}; dates as {"$date": RFC 3339}
// (or {"$date": {"$numberLong": ms}} outside years 1970-9999); binary, regex,
// timestamp and decimal in their Extended JSON wrappers. Repeated keys keep the last value.
nlohmann::ordered_json to_json(const Value& value);
nlohmann::ordered_json to_json(const Document& doc);

// The same rendering as one line of text, every element kept (repeated keys too).
std::string to_json_string(const Value& value);
std::string to_json_string(const Document& doc);

} // namespace veldana::bson
