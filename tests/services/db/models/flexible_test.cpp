/*
 * Checks the lenient readers that turn loosely typed stored values into timestamps and unsigned
 * integers. Date texts are tested first on parse_date_string alone; the date readers are then
 * tested with text, DateTime, integers and Null, and the two integer readers with numbers, text
 * and Null. The tables for these readers go through run_rows, which compares either the result or
 * the exact failure text. A Null date needs its own check because its result is the current time.
 */
#include "db/models/flexible.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

using namespace veldana;
using namespace veldana::db::models;

namespace {

// Midnight UTC on 2024-03-15, in milliseconds since the epoch.
constexpr std::int64_t k20240315 = 1710460800000;
// The same day at 08:30 UTC: 8.5 hours, or 30600000 ms, later.
constexpr std::int64_t k20240315_0830 = 1710491400000;

// Cuts the clock to whole milliseconds, the unit of the readers' results, so that values taken
// before and after a read can bound it.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One row: a date text and either its instant or the failure message.
struct DateTextRow {
    std::string text;
    // No value means that the text must be refused. The expected message is built from the text
    // itself, so the row does not hold it.
    std::optional<std::int64_t> millis;
};

// Two forms are accepted: a full timestamp with an offset, or a bare date, which means midnight
// UTC. The bare form is looser, allowing single digits, leading white space and a plus sign, but
// not trailing white space or a five-digit year without a sign. Both forms refuse days that do not
// exist, such as 30 February.
TEST(ParseDateString, Table) {
    const auto refused = std::nullopt;
    // Offsets are subtracted: 10:30 at +02:00 and 06:00 at -02:30 are both 08:30 UTC. Fractions
    // are cut, not rounded, so .1239 gives 123 ms, and before the epoch this goes down: 0.1 ms
    // before it gives -1, not 0. Second 60 runs into the next midnight. Two literals are split
    // after a \x escape because the escape would otherwise swallow the digits that follow it.
    const DateTextRow rows[] = {
        {"2024-03-15", k20240315},
        {"2024-03-15T10:30:00+02:00", k20240315_0830},
        {"2024-03-15 10:30:00+02:00", k20240315_0830},
        {"2024-03-15t10:30:00+02:00", k20240315_0830},
        {"2024-03-15T08:30:00Z", k20240315_0830},
        {"2024-03-15T08:30:00z", k20240315_0830},
        {"2024-03-15T06:00:00\xE2\x88\x92"
         "02:30",
         k20240315_0830},                      // U+2212 minus sign
        {"2024-03-15T10:30:00", refused},      // no offset
        {"2024-03-15T10:30:00+0200", refused}, // offset without colon
        {"2024-03-15T10:30:00+24:00", refused},
        {"2024-03-15T24:00:00Z", refused},
        {"2024-03-15T08:30:00.Z", refused},
        {"2024-02-30", refused},
        {"2024-02-30T00:00:00Z", refused},
        {"2024-02-29", 1709164800000},
        {"2023-02-29", refused},
        {"", refused},
        {"2024-3-5", 1709596800000},
        {"  2024-03-05", 1709596800000},
        {"2024-03-05 ", refused},
        {"\xE2\x80\x83"
         "2024-03-05",
         1709596800000}, // em space, Unicode white space
        {"2024- 3- 5", 1709596800000},
        {"+2024-03-05", 1709596800000},
        {"2024 -03-05", refused},
        {"12024-03-05", refused},
        {"1-01-01", -62135596800000},
        {"2024-13-01", refused},
        {"2024-03-15T08:30:00.1239Z", k20240315_0830 + 123},
        {"2024-03-15T08:30:00.123999999999Z", k20240315_0830 + 123},
        {"2024-03-15T23:59:60Z", 1710547200000},
        {"1969-12-31T23:59:59.9999Z", -1},
        {"not a date", refused},
    };
    for (const auto& row : rows) {
        auto r = parse_date_string(row.text);
        if (row.millis) {
            ASSERT_TRUE(r.ok()) << row.text << ": " << r.error().text();
            EXPECT_EQ(*r, *row.millis) << row.text;
        } else {
            ASSERT_FALSE(r.ok()) << row.text;
            // The quoting comes from debug_quote, so these rows check the wording around the text
            // but rely on that function for the escapes.
            EXPECT_EQ(r.error().text(), "could not parse " + debug_quote(row.text) + " as RFC3339 or YYYY-MM-DD");
            EXPECT_EQ(r.error().variant(), AppError::Variant::BsonDeserialize);
        }
    }
    // These two lines spell out the quoting without debug_quote: empty text still shows its
    // quotes, and a quote or backslash inside the text gets a backslash in front.
    EXPECT_EQ(parse_date_string("").error().text(), "could not parse \"\" as RFC3339 or YYYY-MM-DD");
    EXPECT_EQ(parse_date_string("a\"b\\").error().text(), R"(could not parse "a\"b\\" as RFC3339 or YYYY-MM-DD)");
}

// One row of a lenient reader: the stored value and the result or the message.
template <typename T>
struct Row {
    bson::Value value;
    // Read only when error is empty. Failure rows put nullopt here.
    std::optional<T> result;
    std::string error;
};

// Callers name T explicitly because it cannot be deduced from a braced list of rows. The function
// returns void, as fatal assertions require, and such a failure leaves only this function, so the
// calling test continues after it.
template <typename T, typename F>
void run_rows(const char* reader, F&& read, const std::vector<Row<T>>& rows) {
    // Rows have no description of their own, so failures are identified by the reader's name and a
    // zero-based index.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        auto r = read(row.value);
        if (row.error.empty()) {
            ASSERT_TRUE(r.ok()) << reader << " row " << i << ": " << r.error().text();
            EXPECT_EQ(*r, *row.result) << reader << " row " << i;
        } else {
            ASSERT_FALSE(r.ok()) << reader << " row " << i;
            EXPECT_EQ(r.error().text(), row.error) << reader << " row " << i;
        }
    }
}

TEST(FlexibleDate, Table) {
    // DateTime, Int64 and Int32 are all taken as milliseconds without scaling, negatives included.
    // A Double is refused even when it is whole, as 2.0 is. Unparsable text gives the message of
    // parse_date_string, while a wrong type gives one that prints the value with its type, down
    // through nested arrays and with strings escaped.
    run_rows<std::int64_t>(
        "date", deserialize_flexible_date,
        {
            {bson::DateTime{k20240315}, k20240315, ""},
            {bson::DateTime{-5}, -5, ""},
            {std::int64_t{-1}, -1, ""},
            {std::int32_t{1000}, 1000, ""},
            {std::int32_t{-1000}, -1000, ""},
            {"2024-03-15", k20240315, ""},
            {"2024-03-15T10:30:00", std::nullopt, R"(could not parse "2024-03-15T10:30:00" as RFC3339 or YYYY-MM-DD)"},
            {1.9, std::nullopt, "expected DateTime/String/Int for date field, got Double(1.9)"},
            {2.0, std::nullopt, "expected DateTime/String/Int for date field, got Double(2.0)"},
            {true, std::nullopt, "expected DateTime/String/Int for date field, got Boolean(true)"},
            {bson::Array{std::int32_t{1}, std::int32_t{2}}, std::nullopt,
             "expected DateTime/String/Int for date field, got Array([Int32(1), Int32(2)])"},
            {bson::Array{"a\"\\\n", bson::null, std::int64_t{-1}, bson::Document{}}, std::nullopt,
             R"(expected DateTime/String/Int for date field, got Array([String("a\"\\\n"), Null, Int64(-1), Document({})]))"},
        });
    // Null means the current time, which no fixed row can hold, so the result is bounded by clock
    // readings on both sides of the call.
    const auto before = now_ms();
    auto r = deserialize_flexible_date(bson::null);
    ASSERT_TRUE(r.ok());
    EXPECT_GE(*r, before);
    EXPECT_LE(*r, now_ms());
}

TEST(FlexibleOptionalDate, Table) {
    using Opt = std::optional<std::int64_t>;
    // The expected value is itself optional. Opt{} is a successful read that yields no date, while
    // the bare nullopt in failure rows means that there is no expected result at all. Unlike in
    // the required reader, Null here does not become the current time.
    run_rows<Opt>(
        "optional date", deserialize_flexible_optional_date,
        {
            {bson::null, Opt{}, ""},
            {bson::DateTime{k20240315}, Opt{k20240315}, ""},
            {std::int64_t{-1}, Opt{-1}, ""},
            {std::int32_t{1000}, Opt{1000}, ""},
            {"2024-03-15T10:30:00+02:00", Opt{k20240315_0830}, ""},
            {"2024-02-30", std::nullopt, R"(could not parse "2024-02-30" as RFC3339 or YYYY-MM-DD)"},
            {1.9, std::nullopt, "expected DateTime/String/Int/null for optional date field, got Double(1.9)"},
            {bson::Document{{"a", "x"}}, std::nullopt,
             "expected DateTime/String/Int/null for optional date field, got Document({\"a\": String(\"x\")})"},
        });
}

TEST(FlexibleU32, Table) {
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    const double inf = std::numeric_limits<double>::infinity();
    // Numbers are clamped and text is not: Int64 4294967296 gives the maximum, but the text
    // "4294967296" is an error. Doubles lose their fraction, so 4294967294.5 gives 4294967294, and
    // NaN gives 0. Text is scanned from the left and the first problem wins: "99999999999x"
    // overflows before the x is reached, while "12x99999999999" stops at the x. One leading plus
    // is allowed, but a sign alone is an invalid digit, not an empty string.
    run_rows<std::uint32_t>(
        "u32", deserialize_flexible_u32,
        {
            {bson::null, 0u, ""},
            {1.9, 1u, ""},
            {-3.0, 0u, ""},
            {1e20, max, ""},
            {4294967295.0, max, ""},
            {4294967294.5, 4294967294u, ""},
            {std::nan(""), 0u, ""},
            {inf, max, ""},
            {-inf, 0u, ""},
            {std::int32_t{-5}, 0u, ""},
            {std::int32_t{640}, 640u, ""},
            {std::int64_t{-1}, 0u, ""},
            {std::int64_t{4294967296}, max, ""},
            {std::int64_t{4294967295}, max, ""},
            {"42", 42u, ""},
            {"+42", 42u, ""},
            {"007", 7u, ""},
            {"4294967295", max, ""},
            {"4294967296", std::nullopt, "number too large to fit in target type"},
            {"99999999999x", std::nullopt, "number too large to fit in target type"},
            {"12x99999999999", std::nullopt, "invalid digit found in string"},
            {"", std::nullopt, "cannot parse integer from empty string"},
            {"+", std::nullopt, "invalid digit found in string"},
            {"-", std::nullopt, "invalid digit found in string"},
            {"-1", std::nullopt, "invalid digit found in string"},
            {" 42", std::nullopt, "invalid digit found in string"},
            {"42 ", std::nullopt, "invalid digit found in string"},
            {"1.5", std::nullopt, "invalid digit found in string"},
            {"++1", std::nullopt, "invalid digit found in string"},
            {true, std::nullopt, "expected number for u32 field, got Boolean(true)"},
            {false, std::nullopt, "expected number for u32 field, got Boolean(false)"},
            {bson::DateTime{0}, std::nullopt, "expected number for u32 field, got DateTime(1970-01-01T00:00:00.000Z)"},
            {bson::DateTime{-1}, std::nullopt, "expected number for u32 field, got DateTime(1969-12-31T23:59:59.999Z)"},
            {bson::DateTime{std::numeric_limits<std::int64_t>::min()}, std::nullopt,
             "expected number for u32 field, got DateTime(-292275055-05-16T16:47:04.192Z)"},
            {bson::DateTime{std::numeric_limits<std::int64_t>::max()}, std::nullopt,
             "expected number for u32 field, got DateTime(+292278994-08-17T07:12:55.807Z)"},
        });
}

TEST(FlexibleU64, Table) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Follows the u32 rules with a wider limit, so 4294967296 now passes both as a number and as
    // text. The literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold; it is already
    // 9007199254740992 when the reader gets it. The largest Int64 fits without clamping, and text
    // may go up to 18446744073709551615, with one more refused.
    run_rows<std::uint64_t>("u64", deserialize_flexible_u64,
                            {
                                {bson::null, 0u, ""},
                                {1.9, 1u, ""},
                                {-3.0, 0u, ""},
                                {1e20, max, ""},
                                {std::nan(""), 0u, ""},
                                {9007199254740993.0, 9007199254740992u, ""},
                                {std::int64_t{-1}, 0u, ""},
                                {std::int64_t{4294967296}, 4294967296u, ""},
                                {std::int64_t{std::numeric_limits<std::int64_t>::max()}, 9223372036854775807u, ""},
                                {"4294967296", 4294967296u, ""},
                                {"18446744073709551615", max, ""},
                                {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
                                {"", std::nullopt, "cannot parse integer from empty string"},
                                {"1.5", std::nullopt, "invalid digit found in string"},
                                {bson::ObjectId(), std::nullopt,
                                 "expected number for u64 field, got ObjectId(\"000000000000000000000000\")"},
                                {bson::Timestamp{1, 2}, std::nullopt,
                                 "expected number for u64 field, got Timestamp { time: 1, increment: 2 }"},
                            });
}

} // namespace
