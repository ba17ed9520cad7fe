/*
 * Checks the in-memory value types without encoding anything: a document as an ordered list that
 * may repeat keys, the type each C++ argument selects, and object ids parsed from hex or generated
 * concurrently.
 */
#include "bson/value.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace veldana::bson {
namespace {

TEST(Document, KeepsInsertionOrderAndLooksUpFirstKey) {
    Document d{{"z", 1}, {"a", "x"}, {"m", Document{{"$gt", 3}}}};
    d.append("a", 2.5);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d.at(0).key, "z");
    EXPECT_EQ(d.at(3).key, "a");
    EXPECT_EQ(d.count("a"), 2u);
    EXPECT_EQ(d.get("a")->as_string(), "x");
    EXPECT_EQ(d.get("missing"), nullptr);
    EXPECT_EQ(d.get("m")->as_document().get("$gt")->as_int32(), 3);

    // Setting an existing key overwrites the entry that get finds, so the size stays 4; an unknown
    // key goes to the end, index 4.
    d.set("a", false);
    EXPECT_EQ(d.get("a")->as_bool(), false);
    EXPECT_EQ(d.size(), 4u);
    d.set("new", null);
    EXPECT_EQ(d.at(4).key, "new");
    // One erase removes both "a" entries, which is why the second call finds nothing.
    EXPECT_TRUE(d.erase("a"));
    EXPECT_FALSE(d.contains("a"));
    EXPECT_FALSE(d.erase("a"));
    d.prepend("_id", ObjectId::generate());
    EXPECT_EQ(d.at(0).key, "_id");
}

TEST(Value, ConstructorsPickTheBsonTypeTheRecordsExpect) {
    EXPECT_EQ(Value(1).type(), Type::Int32);
    EXPECT_EQ(Value(std::int64_t{1}).type(), Type::Int64);
    EXPECT_EQ(Value(1LL).type(), Type::Int64);
    EXPECT_EQ(Value(1.0).type(), Type::Double);
    EXPECT_EQ(Value(1.0f).type(), Type::Double);
    EXPECT_EQ(Value("s").type(), Type::String);
    EXPECT_EQ(Value(std::string_view("s")).type(), Type::String);
    EXPECT_EQ(Value(true).type(), Type::Bool);
    EXPECT_EQ(Value(nullptr).type(), Type::Null);
    EXPECT_EQ(Value().type(), Type::Null);
    EXPECT_EQ(Value(DateTime{5}).type(), Type::DateTime);
    EXPECT_EQ(Value(Array{1, "a"}).type(), Type::Array);
    // Same number, different types: not equal as values.
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_EQ(Value(1).number_as_double(), Value(1.0).number_as_double());
}

TEST(ObjectId, HexRoundTripAndRejectsMalformed) {
    auto id = ObjectId::from_hex("65A1b2C3d4e5f60718293a4B");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_hex(), "65a1b2c3d4e5f60718293a4b");
    // The first four bytes, 65a1b2c3, are read as a big-endian number.
    EXPECT_EQ(id->timestamp(), 0x65a1b2c3u);
    // In turn: empty, 23 digits, 25 digits, a non-hex letter, and a leading blank at the right
    // length.
    for (const char* bad : {"", "65a1b2c3d4e5f60718293a4", "65a1b2c3d4e5f60718293a4bc", "65a1b2c3d4e5f60718293a4g",
                            " 5a1b2c3d4e5f60718293a4b"})
        EXPECT_FALSE(ObjectId::from_hex(bad)) << bad;
}

TEST(ObjectId, GeneratedIdsAreUniqueAcrossThreads) {
    // Sized before the threads start: each thread holds a reference to its own inner vector, so no
    // lock is needed and nothing may resize the outer one.
    std::vector<std::vector<ObjectId>> per_thread(4);
    std::vector<std::thread> threads;
    for (auto& ids : per_thread)
        threads.emplace_back([&ids] {
            for (int i = 0; i < 5000; ++i) ids.push_back(ObjectId::generate());
        });
    for (auto& t : threads) t.join();
    std::set<ObjectId> all;
    for (auto& ids : per_thread) all.insert(ids.begin(), ids.end());
    // 4 threads times 5000 ids; a single duplicate would make the set smaller.
    EXPECT_EQ(all.size(), 20000u);
    auto now = static_cast<std::uint32_t>(DateTime::now().millis / 1000);
    EXPECT_LE(now - all.begin()->timestamp(), 5u);
}

} // namespace
} // namespace veldana::bson
