/*
 * Pins the renderer's exact text, spacing included, by building documents in memory and comparing
 * whole strings.
 */
#include "bson/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace veldana::bson {
namespace {

TEST(Json, RelaxedRenderingOfEachType) {
    Document d{
        {"i", 1},
        {"l", std::int64_t{2}},
        {"d", 1.0},
        {"nan", std::nan("")},
        {"s", "q\"uote"},
        {"id", *ObjectId::from_hex("0123456789abcdef01234567")},
        {"t", DateTime{1700000000123}},
        {"old", DateTime{-1}},
        {"b", Binary{0, {'h', 'i', '!'}}},
        {"re", Regex{"^a", "i"}},
        {"ts", Timestamp{5, 6}},
        {"n", null},
        {"a", Array{true, Document{}}},
    };
    // Values plain JSON cannot carry get a `$` wrapper: NaN turns into $numberDouble, and -1 ms, a
    // moment before 1970, into $numberLong where later dates become ISO text.
    EXPECT_EQ(to_json_string(d),
              R"({"i": 1, "l": 2, "d": 1.0, "nan": {"$numberDouble":"NaN"}, "s": "q\"uote", )"
              R"("id": {"$oid":"0123456789abcdef01234567"}, "t": {"$date":"2023-11-14T22:13:20.123Z"}, )"
              R"("old": {"$date":{"$numberLong":"-1"}}, "b": {"$binary":{"base64":"aGkh","subType":"00"}}, )"
              R"("re": {"$regularExpression":{"pattern":"^a","options":"i"}}, "ts": {"$timestamp":{"t":5,"i":6}}, )"
              R"("n": null, "a": [true, {}]})");
    // A key-sorted object would begin with "a", so "i" in front shows that document order is kept.
    auto j = to_json(d);
    EXPECT_EQ(j.begin().key(), "i");
    EXPECT_EQ(j["id"]["$oid"], "0123456789abcdef01234567");
}

TEST(Json, RepeatedKeysAndInvalidUtf8StillRender) {
    Document d;
    d.append("k", 1).append("k", std::string("\xFF"));
    // The byte FF is not valid UTF-8 and is replaced by U+FFFD.
    EXPECT_EQ(to_json_string(d), "{\"k\": 1, \"k\": \"\xEF\xBF\xBD\"}");
}

} // namespace
} // namespace veldana::bson
