/*
 * Checks the statistics replies of the billing service in two ways. The Mongo test sends the
 * registered command through a test app, first without a session, then as an ordinary user, then
 * as an administrator over seeded collections. The Qdrant test needs no database: it hands parsed
 * JSON straight to the converting function and compares the dumped text, so member order counts
 * there too.
 */
#include "support/studio_fixture.hpp"

#include "billing/stats.hpp"
#include "commands/stats.hpp"

namespace veldana::commands {
namespace {

using bson::Document;
using shell::testing::call;
using Json = nlohmann::ordered_json;

class Stats : public test::StudioFixture {};

TEST_F(Stats, MongoFiguresAreForAdministratorsAndCountEveryStudio) {
    auto app = app_with(register_stats);
    EXPECT_EQ(call(*app, "get_mongo_stats", "{}").value.dump(), R"({"kind":"unauthorized","message":"Unauthorized"})");
    const auto admin = add_user("admin", true);
    add_user("anna", false);
    login("anna");
    EXPECT_EQ(call(*app, "get_mongo_stats", "{}").value.dump(), R"({"kind":"forbidden","message":"Forbidden"})");

    // The three events belong to the administrator, to an unknown id and to nobody. The total
    // counts them all, while events_for_user counts just the one whose user_id is the caller's.
    auto events = db().collection("events");
    ASSERT_TRUE(events.insert_one(Document{{"user_id", admin}}).ok());
    ASSERT_TRUE(events.insert_one(Document{{"user_id", bson::ObjectId::generate()}}).ok());
    ASSERT_TRUE(events.insert_one(Document{{"name", "no owner"}}).ok());
    ASSERT_TRUE(db().collection("photos").insert_one(Document{{"n", 1}}).ok());
    login("admin");
    auto reply = call(*app, "get_mongo_stats", "{}");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : reply.value.items()) {
        keys.push_back(k);
        EXPECT_TRUE(v.is_number_unsigned()) << k;
    }
    // Order is part of the expectation. Figures not compared below are checked only for being
    // unsigned integers.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"events", "events_for_user", "photos", "faces", "users", "data_size_bytes",
                                        "storage_size_bytes", "indexes", "index_size_bytes", "collections"}));
    EXPECT_EQ(reply.value["events"], 3);
    EXPECT_EQ(reply.value["events_for_user"], 1);
    EXPECT_EQ(reply.value["photos"], 1);
    EXPECT_EQ(reply.value["faces"], 0);
    EXPECT_EQ(reply.value["users"], 2);
}

TEST(QdrantStats, PicksTheFiveMembersWithTheirDefaults) {
    // Only non-negative integers are taken: 3.5, 1e3 and 10.0 parse as floating point and give the
    // default, as does -1. The dimension keeps its low 32 bits, so 4294967809, which is 2^32 +
    // 513, gives 513. Input that is not an object gives the defaults throughout.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"points_count":10})",
         R"({"points_count":10,"indexed_vectors_count":0,"segments_count":0,"vector_dimensions":512,"status":"unknown"})"},
        {R"({"points_count":3.5,"vector_dimensions":-1,"segments_count":1e3,"status":7})",
         R"({"points_count":0,"indexed_vectors_count":0,"segments_count":0,"vector_dimensions":512,"status":"unknown"})"},
        {R"({"points_count":18446744073709551615,"indexed_vectors_count":2,"segments_count":10.0,"vector_dimensions":4294967809,"status":"green","x":1})",
         R"({"points_count":18446744073709551615,"indexed_vectors_count":2,"segments_count":0,"vector_dimensions":513,"status":"green"})"},
        {"[1,2]",
         R"({"points_count":0,"indexed_vectors_count":0,"segments_count":0,"vector_dimensions":512,"status":"unknown"})"},
        {"42",
         R"({"points_count":0,"indexed_vectors_count":0,"segments_count":0,"vector_dimensions":512,"status":"unknown"})"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(billing::stats::qdrant_stats_from(nlohmann::json::parse(in)).dump(), out) << in;
}

} // namespace
} // namespace veldana::commands
