#pragma once

#include "bson/codec.hpp"
#include "bson/value.hpp"
#include "error/result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Small builders for stored documents in the record tests.
namespace veldana::testing {

inline bson::ObjectId oid(const char* hex) { return *bson::ObjectId::from_hex(hex); }

inline const bson::ObjectId kOid1 = oid("65f1a2b3c4d5e6f708192a3b");
inline const bson::ObjectId kOid2 = oid("65f1a2b3c4d5e6f708192a3c");
inline const bson::ObjectId kOid3 = oid("65f1a2b3c4d5e6f708192a3d");

// `doc` with one more element at the end.
inline bson::Document with(bson::Document doc, std::string key, bson::Value value) {
    doc.append(std::move(key), std::move(value));
    return doc;
}

// `doc` with the first element under `key` replaced.
inline bson::Document set(bson::Document doc, std::string_view key, bson::Value value) {
    doc.set(key, std::move(value));
    return doc;
}

inline bson::Document without(bson::Document doc, std::string_view key) {
    doc.erase(key);
    return doc;
}

inline std::vector<std::string> keys_of(const bson::Document& doc) {
    std::vector<std::string> keys;
    for (const auto& e : doc) keys.push_back(e.key);
    return keys;
}

// The document after a trip through its wire form, as the store hands it back.
inline bson::Document through_wire(const bson::Document& doc) {
    auto bytes = bson::encode(doc);
    EXPECT_TRUE(bytes.ok());
    auto back = bson::decode(*bytes);
    EXPECT_TRUE(back.ok());
    return *back;
}

// Expects a reading failure with exactly `message`.
template <typename T>
void expect_failure(const Result<T>& r, const std::string& message, const std::string& context) {
    ASSERT_FALSE(r.ok()) << context << ": read unexpectedly";
    EXPECT_EQ(r.error().text(), message) << context;
    EXPECT_EQ(r.error().variant(), AppError::Variant::BsonDeserialize) << context;
}

} // namespace veldana::testing
