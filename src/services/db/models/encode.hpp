#pragma once

#include "bson/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Small writing helpers shared by the record writers: the two rules for an
// absent optional value (key left out, or written as Null) and lists as arrays.
namespace veldana::db::models {

template <typename T>
void put_left_out(bson::Document& d, std::string key, const std::optional<T>& value) {
    if (value) d.append(std::move(key), bson::Value(*value));
}

template <typename T>
void put_or_null(bson::Document& d, std::string key, const std::optional<T>& value) {
    d.append(std::move(key), value ? bson::Value(*value) : bson::Value(bson::null));
}

inline void put_left_out_date(bson::Document& d, std::string key, const std::optional<std::int64_t>& millis) {
    if (millis) d.append(std::move(key), bson::DateTime{*millis});
}

inline void put_or_null_date(bson::Document& d, std::string key, const std::optional<std::int64_t>& millis) {
    d.append(std::move(key), millis ? bson::Value(bson::DateTime{*millis}) : bson::Value(bson::null));
}

template <typename T>
bson::Array to_array(const std::vector<T>& values) {
    bson::Array out;
    out.values().reserve(values.size());
    for (const auto& v : values) out.push_back(bson::Value(v));
    return out;
}

} // namespace veldana::db::models
