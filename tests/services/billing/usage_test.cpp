/*
 * Tests how a studio's monthly usage is measured and priced. The fixture points the operation
 * query at a local analytics peer and seeds photos, events, rates and invoices in the test
 * database. Some tests go through counts() to check the request sent, the share of the bucket's
 * operations given to the studio, and the warnings logged when no figure can be had. Others go
 * through report() to check the whole bill, mostly with the token unset so that operations add
 * nothing. The UsageRules tests call the pricing rules directly and need neither database nor
 * peer.
 */
#include "analytics_peer.hpp"
#include "support/studio_fixture.hpp"

#include "billing/usage_report.hpp"
#include "commands/r2_usage.hpp"
#include "platform/env.hpp"

#include <cmath>

namespace veldana::billing {
namespace {

using bson::Array;
using bson::Document;
using operation_counts::OperationCounts;
using operation_counts::QuerySettings;
using usage_report::UsageReport;
using Json = nlohmann::ordered_json;

constexpr const char* kToken = "tok-5ecret-123";
// A fixed clock makes the month window predictable: it runs from 2025-03-01T00:00:00.000Z to this
// very millisecond.
const datetime::UtcTime kNow = *datetime::parse("2025-03-17T12:34:56.789Z");

class Usage : public test::StudioFixture {
protected:
    void SetUp() override {
        StudioFixture::SetUp();
        // The padding is deliberate: the Authorization header is later expected to hold the bare
        // token, so the setting must be trimmed before use. A newline left in it would also break
        // the header.
        platform::env::set("CLOUDFLARE_API_TOKEN", std::string("  ") + kToken + "\n");
        platform::env::set("R2_ACCOUNT_ID", "acct-1");
        platform::env::set("R2_BUCKET_NAME", "photos-bucket");
        studio_ = bson::ObjectId::generate();
        // The extra slash checks that joining base and path does not double it; the peer must see
        // /client/v4/graphql.
        settings_.api_base = peer_.base_url() + "/";
    }
    void TearDown() override {
        // Environment variables belong to the whole process, so they are removed here to keep them
        // from reaching later tests.
        for (const char* v : {"CLOUDFLARE_API_TOKEN", "R2_ACCOUNT_ID", "R2_BUCKET_NAME"}) platform::env::unset(v);
        StudioFixture::TearDown();
    }

    // Size and face count are raw BSON values so that a test can store int32, int64, double or
    // null and check that each is read properly. The date text must parse, because the result is
    // dereferenced unchecked.
    void add_photo(const bson::ObjectId& studio, bson::Value size, bson::Value faces, const char* uploaded) {
        Document d{{"studio_id", studio}, {"file_size", std::move(size)}, {"face_count", std::move(faces)}};
        d.append("uploaded_at", bson::DateTime{datetime::parse(uploaded)->millis()});
        ASSERT_TRUE(db().collection("photos").insert_one(std::move(d)).ok());
    }

    // The studio's own byte count is handed in, not looked up, so a test that cares about class B
    // must pass the figure matching its photos.
    OperationCounts counts(std::uint64_t studio_bytes = 0) {
        return operation_counts::query_operation_counts(db(), studio_, studio_bytes, datetime::month_start(kNow), kNow,
                                                        settings_);
    }

    // A failure is recorded but does not end the test; the caller then goes on with an empty
    // report.
    UsageReport report() {
        auto r = usage_report::compute_usage(db(), studio_, kNow, settings_);
        EXPECT_TRUE(r.ok()) << r.error().display();
        return r.ok() ? *r : UsageReport{};
    }

    // Builds an answer in the shape of the GraphQL reply, one group for each action. Names and
    // counts are Json values so that fractions, negatives and null can be sent too. The explicit
    // Json::array keeps accounts a list even with its single entry.
    static std::string groups(const std::vector<std::pair<Json, Json>>& g) {
        Json list = Json::array();
        for (const auto& [name, n] : g)
            list.push_back({{"dimensions", {{"actionType", name}}}, {"sum", {{"requests", n}}}});
        return Json{{"data", {{"viewer", {{"accounts", Json::array({{{"r2OperationsAdaptiveGroups", list}}})}}}}}}
            .dump();
    }

    test::AnalyticsPeer peer_;
    QuerySettings settings_;
    bson::ObjectId studio_;
};

TEST_F(Usage, SendsTheQueryExactlyAndApportionsTheBucketCounts) {
    const auto other = bson::ObjectId::generate();
    // Sizes come to 250 + 700 + 50 + 0 = 1000, with null counting as nothing and last month's
    // photo still part of the stored bytes. Uploads are counted only inside the window, both ends
    // included, which leaves three, one of them this studio's.
    add_photo(studio_, std::int64_t{250}, std::int32_t{0}, "2025-03-02T00:00:00Z");
    add_photo(other, std::int32_t{700}, std::int32_t{0}, "2025-03-01T00:00:00Z"); // the first instant counts
    add_photo(other, 50.0, std::int32_t{0}, "2025-03-17T12:34:56.789Z");          // so does the last
    add_photo(other, nullptr, std::int32_t{0}, "2025-02-28T23:59:59.999Z");       // last month
    // Class A is PutObject and UploadPart: 120 + 12, the fraction of 12.7 being too small to
    // change the result. Class B is GetObject and HeadObject: 800 + 30. DeleteObject belongs to
    // neither class, action names are case sensitive, so putobject is ignored, and negative or
    // null counts add nothing.
    peer_.respond(200, groups({{"PutObject", 120},
                               {"GetObject", 800},
                               {"DeleteObject", 50},
                               {"HeadObject", 30},
                               {"putobject", 7},
                               {"UploadPart", 12.7},
                               {"ListObjects", -5},
                               {"CopyObject", nullptr}}));

    const auto c = counts(250);
    EXPECT_TRUE(c.available);
    // A = 132 bucket-wide, the studio made 1 of 3 uploads; B = 830, it holds 250 of 1000 bytes.
    EXPECT_EQ(c.class_a, 44u);
    // The studio's share is 830 * 250 / 1000.
    EXPECT_EQ(c.class_b, 208u); // 207.5 rounds away from zero

    const auto seen = peer_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/client/v4/graphql");
    EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);
    EXPECT_EQ(seen[0].content_type, "application/json");
    const Json body = Json::parse(seen[0].body);
    // Both sides are ordered JSON, so the dumps also compare member order. The times must carry
    // milliseconds, even when these are zero.
    EXPECT_EQ(body.dump(), Json({{"query", operation_counts::kQuery},
                                 {"variables",
                                  {{"accountTag", "acct-1"},
                                   {"bucket", "photos-bucket"},
                                   {"start", "2025-03-01T00:00:00.000Z"},
                                   {"end", "2025-03-17T12:34:56.789Z"}}}})
                               .dump());
    // Length, beginning and end together pin the query text, including its line breaks and
    // indentation.
    EXPECT_EQ(operation_counts::kQuery.size(), 371u);
    EXPECT_TRUE(operation_counts::kQuery.starts_with("\nquery R2Ops($accountTag: string!, $bucket: string!, "));
    EXPECT_TRUE(operation_counts::kQuery.ends_with("      }\n    }\n  }\n}"));
    EXPECT_FALSE(test::log_lines().mention(kToken));
}

TEST_F(Usage, EveryUnusableAnswerGivesUnavailableWithItsWarning) {
    // The only photo makes the studio's share of uploads 1 of 1, so a usable answer passes its
    // class A count on undivided: 9 requests stay 9.
    add_photo(studio_, std::int32_t{10}, std::int32_t{0}, "2025-03-02T00:00:00Z");
    struct Case {
        const char* what;
        int status;
        std::string body;
        const char* warning; // nullptr: counts available
        std::uint64_t a = 0, b = 0;
    };
    // An errors member spoils the answer only when it holds something; null and an empty list do
    // not. A JSON answer without the expected data still counts as available, with both figures
    // zero.
    const Case cases[] = {
        {"wrong token", 401, R"({"errors":[{"message":"auth"}]})", "cloudflare ops query returned non-success"},
        {"forbidden", 403, "{}", "cloudflare ops query returned non-success"},
        {"not JSON", 200, "<html>", "cloudflare ops response was not JSON"},
        {"GraphQL errors", 200, R"({"data":null,"errors":[{"message":"bad"}]})",
         "cloudflare ops query returned GraphQL errors"},
        {"empty errors and data", 200,
         R"({"errors":[],"data":{"viewer":{"accounts":[{"r2OperationsAdaptiveGroups":[{"dimensions":{"actionType":"PutObject"},"sum":{"requests":9}}]}]}}})",
         nullptr, 9, 0},
        {"null errors", 200, R"({"errors":null})", nullptr},
        {"no data", 200, "{}", nullptr},
        {"an array", 200, "[1]", nullptr},
    };
    for (const auto& c : cases) {
        // Each case expects exactly one line with its warning, and two cases share the same text,
        // so lines of earlier cases must go first.
        test::log_lines().clear();
        peer_.respond(c.status, c.body);
        const auto got = counts(10);
        EXPECT_EQ(got.available, c.warning == nullptr) << c.what;
        EXPECT_EQ(got.class_a, c.a) << c.what;
        EXPECT_EQ(got.class_b, c.b) << c.what;
        if (c.warning) {
            const auto lines = test::log_lines().with_message(c.warning);
            ASSERT_EQ(lines.size(), 1u) << c.what;
            EXPECT_EQ(lines[0].level, log::Level::Warn);
            EXPECT_EQ(lines[0].target, "veldana_lib::commands::r2_usage");
            // Only a refused status is logged with its number; the other warnings concern the body
            // of a 200 answer.
            if (c.status != 200) {
                EXPECT_EQ(lines[0].fields.at("status"), std::to_string(c.status));
            }
        }
        EXPECT_FALSE(test::log_lines().mention(kToken)) << c.what;
    }
}

TEST_F(Usage, ATimeOutIsAWarningWithoutTheToken) {
    peer_.hold();
    settings_.timeout = std::chrono::milliseconds(200);
    const auto got = counts();
    // The peer is released before any assertion, since a failing ASSERT returns at once and would
    // leave it held.
    peer_.release();
    EXPECT_FALSE(got.available);
    const auto lines = test::log_lines().with_message("cloudflare ops query failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].fields.at("error").find("timed out"), std::string::npos) << lines[0].fields.at("error");
    EXPECT_FALSE(test::log_lines().mention(kToken));
}

TEST_F(Usage, MissingSettingsOrAnUnsafeHostSendNothing) {
    // A setting of blanks alone counts as missing, just like one that is not set.
    platform::env::set("R2_BUCKET_NAME", "   ");
    EXPECT_FALSE(counts().available);
    EXPECT_EQ(test::log_lines()
                  .with_message("CLOUDFLARE_API_TOKEN / R2_ACCOUNT_ID / R2_BUCKET_NAME missing \u2014 operation counts "
                                "unavailable")
                  .size(),
              1u);
    // With all three settings present again, the check of the base URL is reached.
    platform::env::set("R2_BUCKET_NAME", "b");
    // Plain http to any host but this machine's, however the URL dresses it up.
    const char* refused[] = {
        "http://analytics.example.invalid",
        "http://127.0.0.1:@analytics.example.invalid",
        "http://localhost@analytics.example.invalid",
        "http://127.0.0.1.analytics.example.invalid",
        "http://[::1]@analytics.example.invalid",
        "ftp://127.0.0.1",
        "127.0.0.1:1",
    };
    // The log is not cleared between hosts, so the number of refusals must grow by exactly one
    // each time.
    std::size_t n = 0;
    for (const char* base : refused) {
        settings_.api_base = base;
        EXPECT_FALSE(counts().available) << base;
        EXPECT_EQ(test::log_lines()
                      .with_message("analytics API base URL refused: the token goes only over https or to this machine")
                      .size(),
                  ++n)
            << base;
    }
    EXPECT_TRUE(peer_.seen().empty());
    EXPECT_FALSE(test::log_lines().mention(kToken));
}

TEST(UsageRules, FixedChargesAreTheLinesThatNameNoUsage) {
    struct Case {
        const char* description;
        bool fixed;
        const char* label;
    };
    // Usage words are found in any letter case and inside longer words, which is why Imagery and
    // Operational do not count as fixed charges. The label loses one trailing date range at most,
    // and only a well-formed one: with two ranges the first stays, and 2025-1-01 is not recognised
    // as a date.
    const Case cases[] = {
        {"Hosting", true, "Hosting"},
        {"Surface prints", false, nullptr}, // "face" inside a longer word
        {"Image storage", false, nullptr},
        {"FACE storage \u2014 2025-01-01..2025-01-31", false, nullptr},
        {"Operations (class A)", false, nullptr},
        {"Operational support", false, nullptr},
        {"Images", false, nullptr},
        {"ImageStorage", false, nullptr},
        {"FaceStorage", false, nullptr},
        {"R2Storage", false, nullptr},
        {"Imagery retainer", false, nullptr},
        {"Hosting \u2014 2025-01-01..2025-01-31", true, "Hosting"},
        {"Hosting \u2014 2025-01-01..2025-01-31 \u2014 2025-02-01..2025-02-28", true,
         "Hosting \u2014 2025-01-01..2025-01-31"},
        {"Design \u2014 custom work", true, "Design \u2014 custom work"},
        {"Support \u2014 2025-1-01..2025-01-31", true, "Support \u2014 2025-1-01..2025-01-31"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usage_report::is_fixed_charge(c.description), c.fixed) << c.description;
        // A null label means that the case tests the classification alone.
        if (c.label) {
            EXPECT_EQ(usage_report::fixed_charge_label(c.description), c.label) << c.description;
        }
    }
}

TEST(UsageRules, TheAllowanceGoesToClassAFirst) {
    const usage_report::PricingConfig rates;
    struct Case {
        std::uint64_t a, b, free, applied, billable;
        double cost;
    };
    // In the first case the allowance covers all 400,000 class A operations and 100,000 of class
    // B, leaving 200,000 at the lower rate. Spending it on class B first would leave 200,000 of
    // class A instead and cost 108, not 9.6. The applied allowance never exceeds the usage, so no
    // usage gives zero.
    const Case cases[] = {
        {400'000, 300'000, 500'000, 500'000, 200'000, 200'000 * 0.000048},
        {600'000, 10, 500'000, 500'000, 100'010, 100'000 * 0.00054 + 10 * 0.000048},
        {0, 0, 500'000, 0, 0, 0.0},
        {5, 5, 0, 0, 10, 5 * 0.00054 + 5 * 0.000048},
    };
    for (const auto& c : cases) {
        const auto got = usage_report::operations_cost(c.a, c.b, c.free, rates);
        EXPECT_EQ(got.free_applied, c.applied);
        EXPECT_EQ(got.billable, c.billable);
        EXPECT_DOUBLE_EQ(got.cost, c.cost);
    }
    // A written-out amount ties down the default class B rate independently of the table's own
    // formula.
    EXPECT_DOUBLE_EQ(usage_report::operations_cost(400'000, 300'000, 500'000, rates).cost, 9.6);
}

TEST_F(Usage, AStudioWithoutPhotosOrRatesPaysTheFixedChargesAndTheirTax) {
    // Without the token no operation counts can be had, so the bill below rests on the invoice
    // alone.
    platform::env::unset("CLOUDFLARE_API_TOKEN");
    auto inv = db().collection("invoices");
    // The newer invoice by time has the smaller created_at text.
    ASSERT_TRUE(inv.insert_one(Document{{"studio_id", studio_},
                                        {"source", "admin_recurring"},
                                        {"year", std::int32_t{2025}},
                                        {"created_at", "2025-02-01T00:00:00+05:30"},
                                        {"line_items", Array{Document{{"description", "Old fee"}, {"amount", 5.0}}}}})
                    .ok());
    // This is the later invoice: 20:00Z against 18:30Z for the one above, once its +05:30 offset
    // is taken off. Of its lines only Hosting and Prints survive. The rest have a zero, negative
    // or textual amount, name a usage, have no description or are not documents. The year is int64
    // here and int32 above, and both must match alike.
    ASSERT_TRUE(inv.insert_one(Document{{"studio_id", studio_},
                                        {"source", "admin_recurring"},
                                        {"year", std::int64_t{2025}},
                                        {"created_at", "2025-01-31T20:00:00Z"},
                                        {"line_items",
                                         Array{Document{{"description", " Hosting \u2014 2025-01-01..2025-01-31 "},
                                                        {"amount", 499.999}},
                                               Document{{"description", "Support"}, {"amount", std::int32_t{0}}},
                                               Document{{"description", "Backup"}, {"amount", std::int64_t{-3}}},
                                               Document{{"description", "Domain"}, {"amount", "12"}},
                                               Document{{"description", "Prints"}, {"amount", 0.002}},
                                               Document{{"description", "Image storage"}, {"amount", 40.0}},
                                               Document{{"description", "ImageStorage"}, {"amount", 40.0}},
                                               Document{{"description", "Surface prints"}, {"amount", 9.0}},
                                               Document{{"description", ""}, {"amount", 7.0}}, "not a document"}}})
                    .ok());
    // Its later year would win if invoices were not limited to the studio.
    ASSERT_TRUE(
        inv.insert_one(Document{{"studio_id", bson::ObjectId::generate()},
                                {"source", "admin_recurring"},
                                {"year", std::int32_t{2030}},
                                {"line_items", Array{Document{{"description", "Other studio"}, {"amount", 1.0}}}}})
            .ok());

    const auto r = report();
    EXPECT_EQ(test::log_lines().with_message("pricing_config missing; usage tab falling back to default rates").size(),
              1u);
    const Json j = usage_report::to_json(r);
    // The label is trimmed and loses its date range, while each amount keeps its thousandths.
    EXPECT_EQ(j["fixed_charges"].dump(), R"([{"label":"Hosting","amount":499.999},{"label":"Prints","amount":0.002}])");
    // The two charges add up to 500.001, which reaches the costs as 500.0. Tax at the default 18
    // percent is then 90, giving 590.
    EXPECT_EQ(j["costs"]["fixed_cost"], 500.0);
    EXPECT_EQ(j["costs"]["subtotal"], 500.0);
    EXPECT_DOUBLE_EQ(j["costs"]["gst"].get<double>(), 90.0);
    EXPECT_DOUBLE_EQ(j["costs"]["total_cost"].get<double>(), 590.0);
    EXPECT_EQ(j["rates"].dump(),
              R"({"image_storage_per_gb_inr":1.8,"face_storage_per_gb_inr":100.0,"gst_percent":18.0})");
    EXPECT_EQ(j["storage"].dump(),
              R"({"used":0,"limit":null,"percentage":0.0,"face_count":0,"photo_count":0,"face_bytes":0})");
    EXPECT_EQ(j["operations"].dump(),
              R"({"class_a":0,"class_b":0,"free_per_month":500000,"free_applied":0,"billable":0,"available":false})");
    EXPECT_EQ(j["period"].dump(), R"({"start":"2025-03-01","end":"2025-03-17"})");
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"storage", "bandwidth", "operations", "costs", "event_count",
                                              "fixed_charges", "rates", "period"}));
}

TEST_F(Usage, StorageFacesAndRatesOfAnyNumberType) {
    platform::env::unset("CLOUDFLARE_API_TOKEN");
    // The two sizes add up to exactly 2^30 bytes, one GB at the default 1.8. They are stored as
    // int64 and int32 so that a sum over one type alone would fall short. The January dates show
    // that storage covers all photos, not just this month's.
    add_photo(studio_, std::int64_t{1073741824} - 1000, std::int32_t{600}, "2025-01-01T00:00:00Z");
    add_photo(studio_, std::int32_t{1000}, std::int64_t{400}, "2025-01-01T00:00:00Z");
    add_photo(bson::ObjectId::generate(), std::int32_t{5000}, std::int32_t{7}, "2025-01-01T00:00:00Z");
    ASSERT_TRUE(db().collection("events").insert_one(Document{{"studio_id", studio_}}).ok());
    // Rates are read one by one: integers of either width are accepted, while the text in
    // free_ops_per_month falls back to 500,000. The storage rates, absent here, keep their
    // defaults as well.
    ASSERT_TRUE(db().collection("pricing_config")
                    .insert_one(Document{{"_id", "current"},
                                         {"gst_percent", std::int32_t{12}},
                                         {"platform_fee_inr", std::int64_t{100}},
                                         {"free_ops_per_month", "lots"}})
                    .ok());
    const auto r = report();
    EXPECT_TRUE(
        test::log_lines().with_message("pricing_config missing; usage tab falling back to default rates").empty());
    EXPECT_EQ(r.storage_bytes, 1073741824u);
    EXPECT_EQ(r.photo_count, 2u);
    EXPECT_EQ(r.face_count, 1000u);
    // Each face is charged as 4500 bytes.
    EXPECT_EQ(r.face_bytes, 4'500'000u);
    EXPECT_EQ(r.event_count, 1u);
    EXPECT_DOUBLE_EQ(r.storage_cost, 1.8);
    EXPECT_DOUBLE_EQ(r.face_storage_cost, 4'500'000.0 / 1073741824.0 * 100.0);
    EXPECT_EQ(r.rates.gst_percent, 12.0);
    EXPECT_EQ(r.free_per_month, 500'000u);
    // The 100 is the platform fee, and operations add nothing without a token. Faces cost about
    // 0.42, so the subtotal is about 102.22, the tax at 12 percent 12.27 and the total 114.49. The
    // report keeps these amounts unrounded.
    EXPECT_DOUBLE_EQ(r.subtotal, r.face_storage_cost + 1.8 + 100.0);
    EXPECT_DOUBLE_EQ(r.gst, 0.12 * r.subtotal);
    EXPECT_DOUBLE_EQ(r.total_cost, r.subtotal + r.gst);
}

TEST_F(Usage, TheCommandsNeedASessionAndAnswerTheStudiosReport) {
    // The commands are not given settings_, so they would not be directed to the peer. Without a
    // token they send no query.
    platform::env::unset("CLOUDFLARE_API_TOKEN");
    auto app = app_with(commands::register_r2_usage);
    for (const char* name : {"get_r2_usage", "get_r2_usage_detailed"}) {
        auto denied = shell::testing::call(*app, name, "{}");
        EXPECT_FALSE(denied.ok);
        EXPECT_EQ(denied.value.dump(), R"({"kind":"unauthorized","message":"Unauthorized"})");
    }
    // The user's own id serves as the studio id. The second event belongs to another studio and
    // must not be counted, which shows that the report follows the session.
    const auto me = add_user("anna", false);
    login("anna");
    ASSERT_TRUE(db().collection("events").insert_one(Document{{"studio_id", me}}).ok());
    ASSERT_TRUE(db().collection("events").insert_one(Document{{"studio_id", studio_}}).ok());
    for (const char* name : {"get_r2_usage", "get_r2_usage_detailed"}) {
        auto reply = shell::testing::call(*app, name, "{}");
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        EXPECT_EQ(reply.value["event_count"], 1);
        EXPECT_EQ(reply.value["costs"]["currency"], "INR");
    }
}

} // namespace
} // namespace veldana::billing
