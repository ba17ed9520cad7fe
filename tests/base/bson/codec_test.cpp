/*
 * Checks the BSON codec in both directions, against itself and against libbson as an independent
 * writer and reader. Values go through encode and decode and must come back equal, and bytes built
 * by libbson must survive the same trip unchanged. The partial readers decode_fields and split are
 * held to the same document order and, like decode, must return an error on damaged input. Further
 * tests cover the nesting limit and keys that the format cannot hold.
 */
#include "bson/codec.hpp"
#include "bson/json.hpp"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <limits>

namespace veldana::bson {
namespace {

// Copies the bytes out, so the result stays valid after the caller destroys b.
std::vector<std::uint8_t> bytes_of(const bson_t* b) {
    const uint8_t* d = bson_get_data(b);
    return {d, d + b->len};
}

struct RoundTripCase {
    const char* name;
    Value value;
    Type type;
};

// Each value sits between two plain fields. If the codec consumed too many or too few bytes for
// it, the field "last" would not come back as written.
TEST(Codec, EveryTypeRoundTripsThroughTheWireForm) {
    bson_decimal128_t dec;
    ASSERT_TRUE(bson_decimal128_from_string("-12.345E+6", &dec));
    // The text in the "string" row is split before its final e because a hex escape takes in every
    // hex digit that follows, and e is one. The row with an inner NUL passes its length, since a
    // bare literal would end at the NUL.
    const RoundTripCase cases[] = {
        {"double", 3.25, Type::Double},
        {"double_negative_zero", -0.0, Type::Double},
        {"double_max", std::numeric_limits<double>::max(), Type::Double},
        {"string",
         "gr\xC3\xBC\xC3\x9F"
         "e",
         Type::String},
        {"string_with_nul", std::string("a\0b", 3), Type::String},
        {"empty_string", "", Type::String},
        {"document", Document{{"b", 1}, {"a", Document{{"deep", Array{}}}}}, Type::Document},
        {"array", Array{1, "two", Array{3.0}, Document{{"k", null}}}, Type::Array},
        {"binary", Binary{0x00, {0, 1, 2, 255}}, Type::Binary},
        {"binary_uuid_empty", Binary{0x04, {}}, Type::Binary},
        {"object_id", *ObjectId::from_hex("0123456789abcdef01234567"), Type::ObjectId},
        {"bool", true, Type::Bool},
        {"datetime", DateTime{1700000000123}, Type::DateTime},
        {"datetime_before_1970", DateTime{-86400000}, Type::DateTime},
        {"null", null, Type::Null},
        {"regex", Regex{"^a.*b$", "i"}, Type::Regex},
        {"int32_min", std::numeric_limits<std::int32_t>::min(), Type::Int32},
        {"int64_max", std::numeric_limits<std::int64_t>::max(), Type::Int64},
        {"timestamp", Timestamp{1700000000, 7}, Type::Timestamp},
        {"decimal128", Decimal128{dec.high, dec.low}, Type::Decimal128},
        {"undefined", Undefined{}, Type::Undefined},
        {"db_pointer", DbPointer{"db.photos", *ObjectId::from_hex("0123456789abcdef01234567")}, Type::DbPointer},
        {"javascript", JavaScript{"function () { return 1; }"}, Type::JavaScript},
        {"symbol", Symbol{"gr\xC3\xBC\xC3\x9F"}, Type::Symbol},
        {"javascript_with_scope", JavaScriptWithScope{"x + y", Document{{"x", 1}, {"y", Symbol{"s"}}}},
         Type::JavaScriptWithScope},
        {"javascript_with_empty_scope", JavaScriptWithScope{"f()", Document{}}, Type::JavaScriptWithScope},
        {"min_key", MinKey{}, Type::MinKey},
        {"max_key", MaxKey{}, Type::MaxKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Document doc{{"first", 1}, {"v", c.value}, {"last", "end"}};
        auto bytes = encode(doc);
        ASSERT_TRUE(bytes) << bytes.error().debug();
        auto back = decode(*bytes);
        ASSERT_TRUE(back) << back.error().debug();
        EXPECT_EQ(*back, doc) << to_json_string(*back);
        // The stored type is checked separately from the value, so each row also pins down which
        // BSON type its C++ value turns into.
        EXPECT_EQ(back->get("v")->type(), c.type);
        EXPECT_EQ(back->at(0).key, "first");
        EXPECT_EQ(back->at(2).key, "last");
    }
}

// The decimal is written by libbson and not by encode, so a mistake shared by both halves of the
// codec, such as swapped high and low words, would not go unnoticed.
TEST(Codec, DecimalIsReadFromWhatLibbsonWrites) {
    bson_t b = BSON_INITIALIZER;
    bson_decimal128_t dec;
    ASSERT_TRUE(bson_decimal128_from_string("1234.5678", &dec));
    BSON_APPEND_DECIMAL128(&b, "price", &dec);
    auto doc = decode(bytes_of(&b));
    // Can be released before the checks because decode was given a copy of the bytes; a failing
    // ASSERT then leaks nothing.
    bson_destroy(&b);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->get("price")->get_if<Decimal128>()->to_string(), "1234.5678");
}

// Documents stored by other clients can hold the deprecated types: they are
// read, and written back byte for byte.
TEST(Codec, RareTypesWrittenByLibbsonAreReadAndWrittenBackUnchanged) {
    bson_t scope = BSON_INITIALIZER;
    BSON_APPEND_INT32(&scope, "n", 3);
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
    bson_t b = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&b, "name", "kept");
    BSON_APPEND_UNDEFINED(&b, "u");
    BSON_APPEND_DBPOINTER(&b, "p", "db.events", &oid);
    BSON_APPEND_CODE(&b, "c", "return 1");
    BSON_APPEND_SYMBOL(&b, "s", "sym");
    BSON_APPEND_CODE_WITH_SCOPE(&b, "w", "return n", &scope);
    BSON_APPEND_MINKEY(&b, "lo");
    BSON_APPEND_MAXKEY(&b, "hi");
    BSON_APPEND_INT32(&b, "after", 7);
    // Kept as the reference for the byte comparison below, and independent of b, which is
    // destroyed next.
    const auto wire = bytes_of(&b);
    bson_destroy(&b);
    bson_destroy(&scope);

    auto doc = decode(wire);
    ASSERT_TRUE(doc) << doc.error().display();
    ASSERT_EQ(doc->size(), 9u);
    EXPECT_EQ(*doc->get("p"), Value(DbPointer{"db.events", *ObjectId::from_hex("0123456789abcdef01234567")}));
    EXPECT_EQ(*doc->get("c"), Value(JavaScript{"return 1"}));
    EXPECT_EQ(*doc->get("s"), Value(Symbol{"sym"}));
    EXPECT_EQ(*doc->get("w"), Value(JavaScriptWithScope{"return n", Document{{"n", 3}}}));
    EXPECT_EQ(doc->get("u")->type(), Type::Undefined);
    EXPECT_EQ(doc->get("lo")->type(), Type::MinKey);
    EXPECT_EQ(doc->get("hi")->type(), Type::MaxKey);
    // The field written last is found only if the length of every rare type before it was worked
    // out correctly.
    EXPECT_EQ(*doc->get("after"), Value(7));
    auto again = encode(*doc);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, wire);
    // The JSON text leaves names, strings and 32-bit integers plain and gives the rare types a
    // $-key wrapper; the ObjectId inside the pointer is wrapped as well.
    EXPECT_EQ(to_json_string(*doc),
              R"({"name": "kept", "u": {"$undefined":true}, "p": {"$dbPointer":{"$ref":"db.events","$id":)"
              R"({"$oid":"0123456789abcdef01234567"}}}, "c": {"$code":"return 1"}, "s": {"$symbol":"sym"}, )"
              R"("w": {"$code":"return n","$scope":{"n":3}}, "lo": {"$minKey":1}, "hi": {"$maxKey":1}, "after": 7})");
}

// A document is an ordered list and not a map: "zeta" is stored twice, with 1 and then null, and
// both entries remain. Lookup by name returns the first, so get("zeta") is 1 while at(2) is null.
TEST(Codec, KeyOrderAndRepeatedKeysSurviveDecoding) {
    bson_t b = BSON_INITIALIZER;
    BSON_APPEND_INT32(&b, "zeta", 1);
    BSON_APPEND_UTF8(&b, "alpha", "x");
    BSON_APPEND_NULL(&b, "zeta");
    BSON_APPEND_INT64(&b, "mid", 9);
    auto doc = decode(bytes_of(&b));
    bson_destroy(&b);
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->size(), 4u);
    EXPECT_EQ(doc->at(0).key, "zeta");
    EXPECT_EQ(doc->at(1).key, "alpha");
    EXPECT_EQ(doc->at(2).key, "zeta");
    EXPECT_TRUE(doc->at(2).value.is_null());
    EXPECT_EQ(doc->count("zeta"), 2u);
    EXPECT_EQ(doc->get("zeta")->as_int32(), 1);
}

TEST(Codec, EncodedBytesAreWhatLibbsonReads) {
    Document doc{{"n", 42}, {"s", "hi"}, {"a", Array{1, 2}}};
    auto bytes = encode(doc);
    ASSERT_TRUE(bytes);
    bson_t b;
    // libbson only wraps the buffer here and copies nothing, so bytes has to outlive b, and b
    // needs no destroy.
    ASSERT_TRUE(bson_init_static(&b, bytes->data(), bytes->size()));
    char* json = bson_as_canonical_extended_json(&b, nullptr);
    EXPECT_STREQ(
        json,
        R"({ "n" : { "$numberInt" : "42" }, "s" : "hi", "a" : [ { "$numberInt" : "1" }, { "$numberInt" : "2" } ] })");
    // The string was allocated by libbson and has to go back through its own free function.
    bson_free(json);
}

TEST(Codec, MalformedBytesAreAnErrorNeverACrash) {
    // A valid document of 40 bytes: 4 of length, 20 for "a", 15 for "c" and 1 terminator. Most
    // cases below damage a copy of it in one place.
    auto good = *encode(Document{{"a", Document{{"b", "text"}}}, {"c", Array{1}}});
    std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"too_short", {5, 0, 0, 0}});
    {
        auto v = good;
        v.pop_back();
        cases.push_back({"truncated", v});
    }
    {
        auto v = good;
        // The prefix now announces 41 bytes while 40 are there.
        v[0] = static_cast<std::uint8_t>(v[0] + 1);
        cases.push_back({"length_prefix_too_big", v});
    }
    {
        auto v = good;
        v.at(v.size() - 1) = 1;
        cases.push_back({"missing_terminator", v});
    }
    {
        auto v = good;
        // The first four bytes are the length, so index 4 holds the type of the first element.
        v[4] = 0x7E; // element type that does not exist
        cases.push_back({"unknown_type", v});
    }
    {
        auto v = good;
        v[4 + 2] = 0xFF; // length of the embedded document "a"
        cases.push_back({"inner_length_wrong", v});
    }
    {
        // "s": string whose length runs past the end.
        std::vector<std::uint8_t> v = {0x12, 0, 0, 0, 0x02, 's', 0, 0x40, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0};
        cases.push_back({"string_length_past_end", v});
    }
    for (const auto& [name, bytes] : cases) {
        auto r = decode(bytes);
        EXPECT_FALSE(r) << name;
        if (!r) {
            EXPECT_TRUE(r.error().is(AppError::Variant::BsonDeserialize)) << name;
        }
        // The partial reader must refuse the same inputs. It is asked for the fields the samples
        // are built from: a and c in good, s in the last case.
        auto some = decode_fields(bytes, {"a", "c", "s"});
        EXPECT_FALSE(some) << name;
        if (!some) {
            EXPECT_TRUE(some.error().is(AppError::Variant::BsonDeserialize)) << name;
        }
    }
}

TEST(Codec, DecodingChosenFieldsKeepsThemInOrderAndStepsOverTheRest) {
    const Document doc{
        {"b", 1}, {"faces", Array{Value{Array{0.5, 0.25}}}}, {"a", "x"}, {"b", 2}, {"c", Document{{"d", 1}}}};
    const auto bytes = *encode(doc);
    struct Case {
        std::vector<std::string> fields;
        Document expected;
    };
    // Asking for a and then b still gives b, a, b: the stored order counts, not the order of the
    // request, and repeated keys all come back. "d" finds nothing because it exists only inside
    // "c", and an empty list gives an empty document.
    const Case cases[] = {
        {{"a", "b"}, {{"b", 1}, {"a", "x"}, {"b", 2}}},
        {{"c"}, {{"c", Document{{"d", 1}}}}},
        {{"d", "zz"}, {}},
        {{}, {}},
        {{"faces", "a", "b", "c"}, doc},
    };
    for (const auto& c : cases) {
        auto got = decode_fields(bytes, c.fields);
        ASSERT_TRUE(got) << got.error().debug();
        EXPECT_EQ(*got, c.expected) << c.fields.size();
    }
}

// A split reads some fields and keeps the stored form without others, which
// decodes as decode_except would; a field both read and dropped is read.
TEST(Codec, SplitReadsSomeFieldsAndKeepsTheRestEncoded) {
    const Document doc{
        {"b", 1}, {"faces", Array{Value{Array{0.5, 0.25}}}}, {"a", "x"}, {"faces", 3}, {"c", Document{{"d", 1}}}};
    const auto bytes = *encode(doc);
    struct Case {
        std::vector<std::string> read, drop;
    };
    // The document holds "faces" twice, so dropping it has to remove both. The second row reads
    // and drops it at once, and the third does neither, which keeps the document whole.
    const Case cases[] = {
        {{"a"}, {"faces"}},
        {{"faces", "b"}, {"faces"}},
        {{}, {}},
        {{"a", "b", "c"}, {"a", "b", "c", "faces"}},
    };
    for (const auto& c : cases) {
        auto got = split(bytes, c.read, c.drop);
        ASSERT_TRUE(got) << got.error().debug();
        // The two halves are compared with the single-purpose readers, so split must agree with
        // them for each row.
        EXPECT_EQ(got->read, *decode_fields(bytes, c.read));
        auto kept = decode(got->kept);
        ASSERT_TRUE(kept) << kept.error().debug();
        EXPECT_EQ(*kept, *decode_except(bytes, c.drop));
    }
    auto cut = bytes;
    cut.resize(cut.size() - 3);
    // The prefix is made to match the shortened buffer, so the refusal has to come from the
    // elements and not from the length. Setting one byte is enough because the document is under
    // 256 bytes long.
    cut[0] = static_cast<std::uint8_t>(cut.size());
    EXPECT_FALSE(split(cut, {"a"}, {"faces"}));
}

TEST(Codec, NestingBeyondTheLimitIsRefused) {
    Value v = 1;
    // Wraps the value five levels past the limit, moving it each time so that the growing tree is
    // not copied. encode accepts the result; the refusal comes from decode.
    for (int i = 0; i < max_depth + 5; ++i) v = Document{{"x", std::move(v)}};
    auto bytes = encode(v.as_document());
    ASSERT_TRUE(bytes);
    auto r = decode(*bytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("nested deeper"), std::string::npos);
}

// BSON ends a key at its first NUL, so this one would be read back as "a". A string value carries
// its length and may contain a NUL, as the round-trip table shows.
TEST(Codec, KeyWithNulCannotBeEncoded) {
    Document d;
    // The length 3 is passed because the literal alone would stop at the NUL and give a valid key.
    d.append(std::string("a\0b", 3), 1);
    auto r = encode(d);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(AppError::Variant::Bson));
}

} // namespace
} // namespace veldana::bson
