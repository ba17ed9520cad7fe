/*
 * Checks how billing values are read from BSON and written back as text, JSON or BSON, without a
 * database or an app. Small builders return valid documents, `with` and `without` change one field
 * of a copy, and `run_cases` feeds the results to a reader and compares the exact error text.
 * Those tables show just whether a value reads; what it reads as is checked separately through the
 * written form. The error wording is part of what is tested, so a reworded message fails here.
 */
#include "billing/datetime.hpp"
#include "billing/invoice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veldana::billing {
namespace {

using bson::Array;
using bson::Binary;
using bson::Document;
using bson::Value;
using Json = nlohmann::ordered_json;

// Offsets are taken off to reach UTC: 02:00 at +0530 on 1 March is 20:30 on 28 February. The
// offset may lack its colon, use the Unicode minus sign or be given as "utc", and trailing blanks
// are allowed, but other trailing text is not. A text without an offset does not read.
TEST(DateTimeText, ReadsTheRelaxedFormsAndWritesTheShortestFraction) {
    struct Case {
        const char* text;
        const char* written; // nullptr: the text does not read
    };
    // Fractions are written with no digits, three, six or nine, whichever is the fewest that loses
    // nothing: .5 becomes .500 and .1234567 becomes .123456700. A tenth digit is dropped. The
    // literal with the Unicode minus is split in two because a hex escape would otherwise take in
    // the digits 01 that follow it.
    const Case cases[] = {
        {"2025-03-01T10:20:30Z", "2025-03-01T10:20:30Z"},
        {"2025-03-01T10:20:30.000Z", "2025-03-01T10:20:30Z"},
        {"2025-03-01 10:20:30.5Z", "2025-03-01T10:20:30.500Z"},
        {"2025-03-01t10:20:30.120z", "2025-03-01T10:20:30.120Z"},
        {"2025-03-01T10:20:30.000120Z", "2025-03-01T10:20:30.000120Z"},
        {"2025-03-01T10:20:30.1234567Z", "2025-03-01T10:20:30.123456700Z"},
        {"2025-03-01T10:20:30.1234567891Z", "2025-03-01T10:20:30.123456789Z"},
        {"2025-03-01T10:20:30+05:30", "2025-03-01T04:50:30Z"},
        {"2025-03-01T02:00:00+0530", "2025-02-28T20:30:00Z"},
        {"2025-03-01T10:20:30\xE2\x88\x92"
         "01:00",
         "2025-03-01T11:20:30Z"},
        {"2025-03-01T10:20:30-01:00", "2025-03-01T11:20:30Z"},
        {"2025-03-01T10:20:30utc", "2025-03-01T10:20:30Z"},
        {"2025-03-01T10:20:30Z  \t", "2025-03-01T10:20:30Z"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
        {"2025-03-01", nullptr},
        {"2025-03-01T10:20:30", nullptr},
        {"2025-03-01T10:20Z", nullptr},
        {"2025-03-01T10:20:30Z later", nullptr},
        {"2025-03-01T10:20:30.Z", nullptr},
        {"2025-02-29T00:00:00Z", nullptr},
        {"2025-03-01T24:00:00Z", nullptr},
        {"2025-13-01T00:00:00Z", nullptr},
        {"2025-03-01T10:20:30+25:00", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto t = datetime::parse(c.text);
        if (c.written) {
            // ASSERT stops the test here, before the failed result is dereferenced on the next
            // line.
            ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().text();
            EXPECT_EQ(datetime::format(*t), c.written) << c.text;
        } else {
            EXPECT_FALSE(t.ok()) << c.text;
        }
    }
}

TEST(DateTimeText, MonthStartAndDayAreTheUtcOnes) {
    // The last millisecond of January must stay in January, and the month start must clear the
    // day, the time and the fraction.
    auto t = *datetime::parse("2025-01-31T23:59:59.999Z");
    EXPECT_EQ(datetime::format(datetime::month_start(t)), "2025-01-01T00:00:00Z");
    EXPECT_EQ(datetime::format_date(t), "2025-01-31");
    // Already February in India, still January in UTC.
    auto india = *datetime::parse("2025-02-01T05:00:00+05:30");
    EXPECT_EQ(datetime::format_date(datetime::month_start(india)), "2025-01-01");
    // Times before 1970 have to round down: -1 ms is second -1 plus 999 ms, not second 0 with a
    // negative fraction.
    EXPECT_EQ(datetime::format(datetime::UtcTime::from_millis(-1)), "1969-12-31T23:59:59.999Z");
}

// Mixes 64-bit and 32-bit integers, since both are accepted, and leaves out `qdrant_bytes`, which
// then reads as 0.
Document usage_doc() {
    return Document{{"storage_bytes", std::int64_t{1024}},
                    {"bandwidth_bytes", std::int32_t{0}},
                    {"operations_class_a", std::int32_t{5}},
                    {"operations_class_b", std::int32_t{6}}};
}

// The amounts agree: 1.5 + 0.0 + 0.25 + 999.0 = 1000.75, 18 percent of that is 180.135, and the
// total is 1180.885. `face_storage_cost` is left out and reads as 0.0.
Document costs_doc() {
    return Document{{"storage_cost", 1.5}, {"bandwidth_cost", 0.0}, {"operations_cost", 0.25}, {"hosting_cost", 999.0},
                    {"subtotal", 1000.75}, {"gst", 180.135},        {"total", 1180.885},       {"currency", "INR"}};
}

// The two optional fields are present as null, the form in which `to_bson` writes them, so the
// round trip can be compared with this document.
Document payment_doc() {
    return Document{{"id", "p1"},
                    {"amount", 250.0},
                    {"currency", "INR"},
                    {"payment_method", "UPI"},
                    {"transaction_id", nullptr},
                    {"payment_date", "2025-03-01T10:20:30Z"},
                    {"status", "completed"},
                    {"notes", nullptr}};
}

// Carries `line_items`, a key the reader ignores, and has no `paid_date`, which is optional. The
// due date has an offset, so that its conversion to UTC shows in the JSON.
Document invoice_doc() {
    return Document{{"_id", *bson::ObjectId::from_hex("65a000000000000000000001")},
                    {"studio_id", *bson::ObjectId::from_hex("65a0000000000000000000aa")},
                    {"invoice_number", "INV-1"},
                    {"month", "January"},
                    {"year", std::int32_t{2025}},
                    {"period", Document{{"start", "2025-01-01"}, {"end", "2025-01-31"}}},
                    {"usage", usage_doc()},
                    {"costs", costs_doc()},
                    {"status", "pending"},
                    {"payment_records", Array{}},
                    {"created_at", "2025-02-01T00:00:00Z"},
                    {"updated_at", "2025-02-01T00:00:00.120Z"},
                    {"due_date", "2025-02-15T00:00:00+05:30"},
                    {"auto_generated", true},
                    {"line_items", Array{Document{{"description", "Hosting"}, {"amount", 999.0}}}}};
}

// Takes the document by value, so calls can be nested and the caller's copy stays as it was. It
// replaces an existing key; a duplicate key has to be made with `append`.
Document with(Document d, std::string_view key, Value v) {
    d.set(key, std::move(v));
    return d;
}

// Also works on a copy. Combined with `with`, it renames a key, as in the cases that differ in
// capitals.
Document without(Document d, std::string_view key) {
    d.erase(key);
    return d;
}

// The value is a general BSON value and not a document, so that a case can also pass an array, a
// number or null.
struct ReadCase {
    const char* what;
    Value value;
    std::string error; // empty: reads
};

// `read` can be any callable that takes a value and returns a result with `ok()` and `error()`.
template <typename Reader>
void run_cases(const std::vector<ReadCase>& cases, Reader read) {
    for (const auto& c : cases) {
        auto r = read(c.value);
        if (c.error.empty()) {
            // The message after << is evaluated just when the check fails, so `error()` is not
            // called on a successful result.
            EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().text();
        } else {
            // A failure leaves this function and skips the remaining cases of the table, but the
            // calling test goes on to its next one.
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().text(), c.error) << c.what;
        }
    }
}

TEST(InvoiceParts, ReadStrictlyWithTheNumberFormsOfMoneyAndSizes) {
    // The byte 0xFF cannot occur in UTF-8, so this binary cannot be taken as text.
    const Binary bad_utf8{0, {0xFF, 0xFE}};
    // Text may arrive as binary if it is valid UTF-8, while a BSON date is reported as a map. A
    // repeated key fails even when both values are equal, and the first missing field is the one
    // named. An array is read by position: surplus elements are ignored, too few are an error.
    run_cases(
        {
            {"period as text", Document{{"start", "1 Jan"}, {"end", "31 Jan"}}, ""},
            {"period from UTF-8 binary", Document{{"start", Binary{0, {'a'}}}, {"end", "b"}}, ""},
            {"period binary not UTF-8", Document{{"start", bad_utf8}, {"end", "b"}},
             "invalid value: byte array, expected a string"},
            {"period start as date", Document{{"start", bson::DateTime{0}}, {"end", "b"}},
             "invalid type: map, expected a string"},
            {"period null start", Document{{"start", nullptr}, {"end", "b"}},
             "invalid type: unit value, expected a string"},
            {"period empty reports start", Document{}, "missing field `start`"},
            {"period twice", Document{{"start", "a"}, {"start", "a"}, {"end", "b"}}, "duplicate field `start`"},
            {"period positional", Array{"a", "b", "ignored"}, ""},
            {"period short array", Array{"a"}, "invalid length 1, expected struct InvoicePeriod with 2 elements"},
            {"period as text value", Value("x"), "invalid type: string \"x\", expected struct InvoicePeriod"},
        },
        read_invoice_period);

    // Sizes accept a double without a fraction, so 1024.0 reads and 1024.5 does not. The operation
    // counts must fit 32 bits: 1 << 40 is 1099511627776 and is refused. `qdrant_bytes` may be
    // absent, also as the fifth element of an array, but must not be null.
    run_cases(
        {
            {"usage without qdrant", usage_doc(), ""},
            {"usage integral double size", with(usage_doc(), "storage_bytes", 1024.0), ""},
            {"usage fractional size", with(usage_doc(), "storage_bytes", 1024.5),
             "invalid value: floating point `1024.5`, expected i64"},
            {"usage class a as Int64", with(usage_doc(), "operations_class_a", std::int64_t{5}), ""},
            {"usage class a beyond 32 bits", with(usage_doc(), "operations_class_a", std::int64_t{1} << 40),
             "invalid value: integer `1099511627776`, expected i32"},
            {"usage qdrant null", with(usage_doc(), "qdrant_bytes", nullptr), "invalid type: unit value, expected i64"},
            {"usage missing two reports the first",
             without(without(usage_doc(), "bandwidth_bytes"), "operations_class_a"), "missing field `bandwidth_bytes`"},
            {"usage case differs", without(with(usage_doc(), "Storage_bytes", 1), "storage_bytes"),
             "missing field `storage_bytes`"},
            {"usage four numbers", Array{std::int32_t{1}, std::int32_t{2}, std::int32_t{3}, std::int32_t{4}}, ""},
        },
        read_invoice_usage);

    // `face_storage_cost` is the fifth of nine elements and has a default. An array of four
    // therefore gets past it and fails on the next one, which is why the error says length 5. An
    // array of eight fails on the currency, its ninth element.
    run_cases(
        {
            {"costs", costs_doc(), ""},
            {"costs Int32 amount", with(costs_doc(), "storage_cost", std::int32_t{1200}), ""},
            {"costs without currency", without(costs_doc(), "currency"), "missing field `currency`"},
            {"costs decimal128", with(costs_doc(), "gst", bson::Decimal128{}), "invalid type: map, expected f64"},
            {"costs eight elements", Array{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0},
             "invalid length 8, expected struct InvoiceCosts with 9 elements"},
            {"costs four elements", Array{1.0, 2.0, 3.0, 4.0},
             "invalid length 5, expected struct InvoiceCosts with 9 elements"},
        },
        read_invoice_costs);

    // Sizes have no lower bound, so -1 is kept as it is.
    auto usage = *read_invoice_usage(Array{std::int32_t{-1}, std::int32_t{2}, std::int32_t{3}, std::int32_t{4}});
    EXPECT_EQ(
        to_json(usage).dump(),
        R"({"storage_bytes":-1,"bandwidth_bytes":2,"operations_class_a":3,"operations_class_b":4,"qdrant_bytes":0})");
    // An integer amount becomes a double and is written as 1200.0. JSON has no NaN, so a NaN
    // amount comes out as null.
    auto costs = *read_invoice_costs(
        with(with(costs_doc(), "storage_cost", std::int32_t{1200}), "gst", std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(to_json(costs).dump(),
              R"({"storage_cost":1200.0,"bandwidth_cost":0.0,"operations_cost":0.25,"hosting_cost":999.0,)"
              R"("face_storage_cost":0.0,"subtotal":1000.75,"gst":null,"total":1180.885,"currency":"INR"})");
}

// Keys are matched exactly, and an unknown key such as `x` is ignored.
TEST(PaymentRecords, ReadStrictlyAndWriteEveryKey) {
    // The optional fields may be missing from a document but not from an array: seven elements
    // fail although the eighth, the notes, is optional. A key given twice is an error even if both
    // values are null.
    run_cases(
        {
            {"record", payment_doc(), ""},
            {"without optional keys", without(without(payment_doc(), "transaction_id"), "notes"), ""},
            {"null twice", with(payment_doc(), "x", 1).append("transaction_id", nullptr),
             "duplicate field `transaction_id`"},
            {"amount as text", with(payment_doc(), "amount", "250"), "invalid type: string \"250\", expected f64"},
            {"amount case differs", without(with(payment_doc(), "Amount", 1.0), "amount"), "missing field `amount`"},
            {"date as BSON date", with(payment_doc(), "payment_date", bson::DateTime{0}),
             "invalid type: map, expected an RFC 3339 formatted date and time string"},
            {"bare date", with(payment_doc(), "payment_date", "2025-03-01"), "premature end of input"},
            {"positional", Array{"p", 1.0, "INR", "UPI", nullptr, "2025-03-01T10:20:30Z", "completed", "n"}, ""},
            {"positional seven", Array{"p", 1.0, "INR", "UPI", nullptr, "2025-03-01T10:20:30Z", "completed"},
             "invalid length 7, expected struct PaymentRecord with 8 elements"},
            {"a number", Value(std::int32_t{3}), "invalid type: integer `3`, expected struct PaymentRecord"},
        },
        read_payment_record);
    // A single record is not taken as a list of one, and one bad element fails the whole list.
    run_cases(
        {
            {"empty list", Array{}, ""},
            {"document in place of list", payment_doc(), "invalid type: map, expected a sequence"},
            {"null in place of list", Value(nullptr), "invalid type: unit value, expected a sequence"},
            {"null element", Array{payment_doc(), nullptr}, "invalid type: unit value, expected struct PaymentRecord"},
        },
        read_payment_records);

    // 15:50:30.5 at +05:30 is 10:20:30.500 in UTC, and the integer 250 becomes 250.0.
    auto r = *read_payment_record(
        with(with(payment_doc(), "amount", std::int32_t{250}), "payment_date", "2025-03-01 15:50:30.5+05:30"));
    EXPECT_EQ(to_json(r).dump(),
              R"({"id":"p1","amount":250.0,"currency":"INR","payment_method":"UPI","transaction_id":null,)"
              R"("payment_date":"2025-03-01T10:20:30.500Z","status":"completed","notes":null})");
    // Written back to BSON, the amount is a double, the date is UTC text and the empty optional
    // fields are explicit nulls, whatever form was read.
    EXPECT_EQ(to_bson(r), with(with(payment_doc(), "amount", 250.0), "payment_date", "2025-03-01T10:20:30.500Z"));
}

// The due date, midnight of 15 February at +05:30, is written as 18:30 on the 14th in UTC. The
// absent `paid_date` is written as null.
TEST(InvoiceDocument, ReadsAsStoredAndWritesItsJsonForm) {
    auto inv = read_invoice(invoice_doc());
    ASSERT_TRUE(inv.ok()) << inv.error().text();
    EXPECT_EQ(
        to_json(*inv).dump(),
        R"({"_id":{"$oid":"65a000000000000000000001"},"studio_id":{"$oid":"65a0000000000000000000aa"},)"
        R"("invoice_number":"INV-1","month":"January","year":2025,)"
        R"("period":{"start":"2025-01-01","end":"2025-01-31"},)"
        R"("usage":{"storage_bytes":1024,"bandwidth_bytes":0,"operations_class_a":5,"operations_class_b":6,"qdrant_bytes":0},)"
        R"("costs":{"storage_cost":1.5,"bandwidth_cost":0.0,"operations_cost":0.25,"hosting_cost":999.0,)"
        R"("face_storage_cost":0.0,"subtotal":1000.75,"gst":180.135,"total":1180.885,"currency":"INR"},)"
        R"("status":"pending","paid_date":null,"payment_records":[],"created_at":"2025-02-01T00:00:00Z",)"
        R"("updated_at":"2025-02-01T00:00:00.120Z","due_date":"2025-02-14T18:30:00Z","auto_generated":true})");

    // The year is stricter than the sizes: 2025.0 is refused although it has no fraction, while a
    // 64-bit integer reads if its value fits 32 bits, which 1 << 33 = 8589934592 does not. Ids may
    // be hexadecimal text, and a null studio reads. `payment_records` has to be present as a list,
    // even if empty.
    run_cases(
        {
            {"no payment_records", without(invoice_doc(), "payment_records"), "missing field `payment_records`"},
            {"null payment_records", with(invoice_doc(), "payment_records", nullptr),
             "invalid type: unit value, expected a sequence"},
            {"year as Int64", with(invoice_doc(), "year", std::int64_t{2025}), ""},
            {"year as double", with(invoice_doc(), "year", 2025.0),
             "invalid type: floating point `2025.0`, expected i32"},
            {"year beyond 32 bits", with(invoice_doc(), "year", std::int64_t{1} << 33),
             "invalid value: integer `8589934592`, expected i32"},
            {"created_at as date", with(invoice_doc(), "created_at", bson::DateTime{0}),
             "invalid type: map, expected an RFC 3339 formatted date and time string"},
            {"Status capitalised", without(with(invoice_doc(), "Status", "paid"), "status"), "missing field `status`"},
            {"id as hex text", with(invoice_doc(), "_id", "65a000000000000000000001"), ""},
            {"studio null", with(invoice_doc(), "studio_id", nullptr), ""},
            {"auto_generated as text", with(invoice_doc(), "auto_generated", "true"),
             "invalid type: string \"true\", expected a boolean"},
            {"invoice_number twice", with(invoice_doc(), "z", 1).append("invoice_number", "INV-1"),
             "duplicate field `invoice_number`"},
            {"positional short", Array{nullptr, nullptr, nullptr, "n"},
             "invalid length 4, expected struct Invoice with 17 elements"},
        },
        read_invoice);

    // A status that is not known, including an empty one or one with a capital letter, is kept as
    // its original text and does not fail the read.
    for (const char* status : {"Pending", "", "refunded"}) {
        auto other = *read_invoice(with(invoice_doc(), "status", status));
        EXPECT_EQ(other.status.kind(), InvoiceStatus::Kind::Other) << status;
        EXPECT_EQ(to_json(other)["status"], status);
    }
    auto paid = *read_invoice(with(with(invoice_doc(), "status", "paid"), "paid_date", "2025-03-01T10:20:30+05:30"));
    EXPECT_EQ(paid.status.kind(), InvoiceStatus::Kind::Paid);
    EXPECT_EQ(to_json(paid)["paid_date"], "2025-03-01T04:50:30Z");
    // A missing `_id` is left out of the JSON altogether, unlike `paid_date`, which becomes null.
    auto bare = *read_invoice(without(invoice_doc(), "_id"));
    EXPECT_FALSE(to_json(bare).contains("_id"));
    EXPECT_FALSE(to_json(bare).contains("line_items"));
}

// Only a full month name without surrounding blanks counts, in upper or lower case. Abbreviations,
// digits and empty text give 1 and no error, so "Sept" sorts with January when invoices are
// listed.
TEST(InvoiceDocument, MonthNumbersIgnoreCaseAndDefaultToJanuary) {
    const std::pair<const char*, int> cases[] = {{"March", 3}, {"MARCH", 3}, {"march", 3},  {"December", 12},
                                                 {"Sept", 1},  {"03", 1},    {" March", 1}, {"", 1}};
    for (const auto& [text, n] : cases) EXPECT_EQ(month_number(text), n) << text;
}

} // namespace
} // namespace veldana::billing
