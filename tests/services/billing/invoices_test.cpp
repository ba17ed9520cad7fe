/*
 * Checks the invoice commands from the caller's side: a test seeds the `invoices` collection
 * directly, logs a user in, invokes a command by name with JSON arguments and compares the JSON
 * reply. Seeding needs no session, so invoices of both studios can be in place before the login,
 * and a second login within a test switches the caller. Many refusals are compared as whole dumped
 * text, which pins the kind, the wording and the absence of further fields. What a payment changed
 * is read back through the commands, not from the collection.
 */
#include "support/studio_fixture.hpp"

#include "billing/invoices.hpp"
#include "commands/invoices.hpp"

namespace veldana::billing {
namespace {

using bson::Array;
using bson::Document;
using shell::testing::call;
using Json = nlohmann::ordered_json;

// `studio` is an administrator and `other` is not, so one fixture serves both the ownership checks
// and the permission checks. Nobody is logged in until a test calls `login`.
class Invoices : public test::StudioFixture {
protected:
    // The override replaces the base set-up, so the base has to be called by hand, and first,
    // before users are added and the app is built.
    void SetUp() override {
        StudioFixture::SetUp();
        studio_ = add_user("studio", true);
        other_ = add_user("other", false);
        app_ = app_with(commands::register_invoices);
    }

    // A readable invoice of `studio`; `extra` replaces or adds fields.
    bson::ObjectId add_invoice(const bson::ObjectId& studio, const char* month, std::int32_t year,
                               Document extra = {}) {
        // The costs add up: 1.0 + 0.0 + 0.0 + 999.0 gives the subtotal 1000.0, 18 percent of it is
        // 180.0, and the total is 1180.0, which the payment test expects back. The number keeps
        // the month as spelled, so "january" and 2025 give INV-january-2025.
        Document d{{"studio_id", studio},
                   {"invoice_number", std::string("INV-") + month + "-" + std::to_string(year)},
                   {"month", month},
                   {"year", year},
                   {"period", Document{{"start", "s"}, {"end", "e"}}},
                   {"usage", Document{{"storage_bytes", 1},
                                      {"bandwidth_bytes", 2},
                                      {"operations_class_a", 3},
                                      {"operations_class_b", 4}}},
                   {"costs", Document{{"storage_cost", 1.0},
                                      {"bandwidth_cost", 0.0},
                                      {"operations_cost", 0.0},
                                      {"hosting_cost", 999.0},
                                      {"subtotal", 1000.0},
                                      {"gst", 180.0},
                                      {"total", 1180.0},
                                      {"currency", "INR"}}},
                   {"status", "pending"},
                   {"payment_records", Array{}},
                   {"created_at", "2025-01-01T00:00:00Z"},
                   {"updated_at", "2025-01-01T00:00:00Z"},
                   {"due_date", "2025-01-15T00:00:00Z"},
                   {"auto_generated", false}};
        // Applied after the defaults, so that `extra` wins. The invoice number is already built by
        // then, so a test that needs a different one has to pass it in `extra`.
        for (const auto& e : extra) d.set(e.key, e.value);
        auto r = db().collection("invoices").insert_one(std::move(d));
        // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile
        // in a function that returns an id.
        EXPECT_TRUE(r.ok());
        return r->inserted_id.as_object_id();
    }

    // On failure `ok` is false and `value` holds the error: an object with `kind` and `message`,
    // or a plain string when the arguments could not be read.
    shell::Reply invoke(const std::string& name, const Json& args) {
        return call(*app_, name, shell::Payload(shell::Json(args)));
    }

    // Keeps the order of the list, so one comparison checks both which invoices came back and how
    // they were sorted.
    static std::vector<std::string> numbers(const Json& list) {
        std::vector<std::string> out;
        for (const auto& inv : list) out.push_back(inv["invoice_number"]);
        return out;
    }

    bson::ObjectId studio_, other_;
    std::unique_ptr<shell::App> app_;
};

// Runs without a login. The invoice is there so that a command that skipped the session check
// would have something to return.
TEST_F(Invoices, EveryCommandNeedsASession) {
    add_invoice(studio_, "January", 2025);
    // The arguments are well formed, with ids of 24 hexadecimal digits, so a refusal comes from
    // the absent session and not from argument checks.
    const std::pair<const char*, Json> calls[] = {
        {"get_all_invoices", Json::object()},
        {"get_pending_invoices", Json::object()},
        {"get_invoice_by_id", {{"invoiceId", "65a000000000000000000001"}}},
        {"get_payment_records", Json::object()},
        {"update_invoice_payment", {{"request", {{"invoice_id", "65a000000000000000000001"}}}}},
    };
    for (const auto& [name, args] : calls) {
        auto reply = invoke(name, args);
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.value.dump(), R"({"kind":"unauthorized","message":"Unauthorized"})") << name;
    }
}

// The full list sorts by year and then month number, both descending. January 2025 precedes
// December 2024, the two March invoices tie and stay in insertion order, and "Sept" comes last
// because an unknown month name counts as January. The other studio's June 2030 would lead the
// list if it leaked in.
TEST_F(Invoices, ListsAreTheStudiosNewestMonthFirstAndSkipUnreadableOnes) {
    add_invoice(studio_, "December", 2024);
    add_invoice(studio_, "january", 2025);
    add_invoice(studio_, "MARCH", 2024, Document{{"status", "paid"}});
    add_invoice(studio_, "Sept", 2024, Document{{"status", "Pending"}});
    add_invoice(studio_, "March", 2024, Document{{"invoice_number", "INV-March-2024-b"}});
    add_invoice(other_, "June", 2030);
    // The date is stored as a BSON date where the reader wants text, which makes this one invoice
    // unreadable.
    const auto broken = add_invoice(studio_, "May", 2025, Document{{"created_at", bson::DateTime{0}}});
    login("studio");

    auto all = invoke("get_all_invoices", Json::object());
    ASSERT_TRUE(all.ok) << all.value.dump();
    EXPECT_EQ(numbers(all.value), (std::vector<std::string>{"INV-january-2025", "INV-December-2024", "INV-MARCH-2024",
                                                            "INV-March-2024-b", "INV-Sept-2024"}));
    // Taken before the next command runs, so the count of one belongs to `get_all_invoices` alone.
    const auto skipped = test::log_lines().with_message("skipping unreadable invoice");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].fields.at("invoice"), broken.to_hex());
    EXPECT_NE(skipped[0].fields.at("error").find("expected an RFC 3339"), std::string::npos);

    // The pending list is not sorted by month: it comes back in insertion order, December 2024
    // before January 2025. "Pending" with a capital is left out, since the status has to match
    // exactly.
    auto pending = invoke("get_pending_invoices", Json::object());
    ASSERT_TRUE(pending.ok);
    EXPECT_EQ(numbers(pending.value),
              (std::vector<std::string>{"INV-December-2024", "INV-january-2025", "INV-March-2024-b"}));

    // Asked for by its id, the unreadable invoice is an error and is not skipped, so the caller
    // learns that it exists but cannot be read.
    auto one = invoke("get_invoice_by_id", {{"invoiceId", broken.to_hex()}});
    EXPECT_FALSE(one.ok);
    EXPECT_EQ(one.value["kind"], "database");
}

// The same record is used throughout, so the payment lists are told apart by size: one on `mine`,
// two on the February invoice and one on `theirs`.
TEST_F(Invoices, OneInvoiceAndItsPaymentsBelongToTheStudio) {
    const Document paid_record{{"id", "p1"},
                               {"amount", 5.0},
                               {"currency", "INR"},
                               {"payment_method", "UPI"},
                               {"transaction_id", "t"},
                               {"payment_date", "2025-01-02T00:00:00Z"},
                               {"status", "completed"},
                               {"notes", nullptr}};
    const auto mine = add_invoice(studio_, "January", 2025, Document{{"payment_records", Array{paid_record}}});
    add_invoice(studio_, "February", 2025, Document{{"payment_records", Array{paid_record, paid_record}}});
    const auto theirs = add_invoice(other_, "January", 2025, Document{{"payment_records", Array{paid_record}}});
    login("studio");

    auto got = invoke("get_invoice_by_id", {{"invoiceId", mine.to_hex()}});
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.value["_id"]["$oid"], mine.to_hex());
    // Another studio's invoice and an id that was never stored get identical answers, so a reply
    // does not reveal that a foreign invoice exists. The single lookup fails, while the payment
    // list succeeds and is empty.
    for (const auto& id : {theirs.to_hex(), bson::ObjectId::generate().to_hex()}) {
        auto missing = invoke("get_invoice_by_id", {{"invoiceId", id}});
        EXPECT_EQ(missing.value.dump(), R"({"kind":"unknown","message":"Unknown error: Invoice not found"})");
        auto none = invoke("get_payment_records", {{"invoiceId", id}});
        ASSERT_TRUE(none.ok);
        EXPECT_EQ(none.value, Json::array());
    }
    // A malformed id is the caller's mistake, named as such.
    const std::pair<const char*, Json> malformed[] = {
        {"get_payment_records", {{"invoiceId", "abc"}}},
        {"get_invoice_by_id", {{"invoiceId", "abc"}}},
    };
    for (const auto& [name, args] : malformed) {
        EXPECT_EQ(
            invoke(name, args).value.dump(),
            R"({"kind":"validation","message":"Validation error: invalid invoiceId: expected 24 hexadecimal digits, got 3 characters"})")
            << name;
    }
    // With an id the list covers that invoice. A null or absent id covers the caller's invoices
    // together, 1 + 2 = 3 records; a fourth would be the other studio's.
    EXPECT_EQ(invoke("get_payment_records", {{"invoiceId", mine.to_hex()}}).value.size(), 1u);
    EXPECT_EQ(invoke("get_payment_records", {{"invoiceId", nullptr}}).value.size(), 3u);
    EXPECT_EQ(invoke("get_payment_records", Json::object()).value.size(), 3u);
}

// The refused attempt comes first on the same invoice. Had it written anything, the
// administrator's payment below would fail as already paid.
TEST_F(Invoices, RecordingAPaymentPaysTheTotalOnceAndOnlyForAnAdministrator) {
    const auto id = add_invoice(studio_, "January", 2025);
    login("other");
    auto refused = invoke("update_invoice_payment", {{"request", {{"invoice_id", id.to_hex()}}}});
    EXPECT_EQ(refused.value.dump(), R"({"kind":"forbidden","message":"Forbidden"})");

    login("studio");
    const auto before = datetime::UtcTime::now();
    // The amount of 1 in the request is ignored: the record takes 1180.0 from the invoice's total.
    auto paid = invoke("update_invoice_payment", {{"request", {{"invoice_id", id.to_hex()}, {"amount", 1}}}});
    ASSERT_TRUE(paid.ok) << paid.value.dump();
    EXPECT_EQ(paid.value["success"], true);
    EXPECT_EQ(paid.value["message"], "Payment recorded successfully");
    const Json& record = paid.value["payment_record"];
    EXPECT_EQ(record["amount"], 1180.0);
    EXPECT_EQ(record["currency"], "INR");
    // The request names no method, transaction or notes, so the method falls back to "Online" and
    // the other two are written as null.
    EXPECT_EQ(record["payment_method"], "Online");
    EXPECT_EQ(record["transaction_id"], nullptr);
    EXPECT_EQ(record["notes"], nullptr);
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["id"].get<std::string>().size(), 24u);
    // The start time is cut to whole milliseconds, because a payment date kept to the millisecond
    // could otherwise seem earlier than a start taken within the same millisecond.
    EXPECT_GE(*datetime::parse(record["payment_date"].get<std::string>()),
              datetime::UtcTime::from_millis(before.millis()));
    const Json& invoice = paid.value["invoice"];
    EXPECT_EQ(invoice["status"], "paid");
    EXPECT_EQ(invoice["paid_date"], record["payment_date"]);
    EXPECT_EQ(invoice["payment_records"].back(), record);
    // Reading the invoice again must give what the payment reply showed, which proves that the
    // reply matches the stored state.
    EXPECT_EQ(invoke("get_invoice_by_id", {{"invoiceId", id.to_hex()}}).value, invoice);

    // Stored as text, so the invoice still reads; a repeat records nothing.
    auto again = invoke("update_invoice_payment", {{"request", {{"invoice_id", id.to_hex()}}}});
    EXPECT_EQ(again.value.dump(),
              R"({"kind":"validation","message":"Validation error: invoice INV-January-2025 is already paid"})");
    EXPECT_EQ(invoke("get_payment_records", {{"invoiceId", id.to_hex()}}).value.size(), 1u);
}

TEST_F(Invoices, PaymentRequestsAreReadAsTheyArrive) {
    const auto pending = add_invoice(studio_, "January", 2025);
    const auto cancelled = add_invoice(studio_, "February", 2025, Document{{"status", "cancelled"}});
    const auto theirs = add_invoice(other_, "March", 2025);
    login("studio");
    struct Case {
        const char* what;
        Json request;
        std::string rejection; // a plain text rejection, or the AppError JSON
    };
    // There are two kinds of refusal. A request that cannot be read into its structure gives a
    // plain string, quotes included in the dump; one that reads but fails a check gives an error
    // object. The malformed id has the full 24 characters, so it passes the length check and fails
    // at its last one, index 23 counted from zero.
    const Case cases[] = {
        {"cancelled",
         {{"invoice_id", cancelled.to_hex()}},
         R"({"kind":"validation","message":"Validation error: invoice INV-February-2025 is cancelled"})"},
        {"missing",
         {{"invoice_id", bson::ObjectId::generate().to_hex()}},
         R"({"kind":"unknown","message":"Unknown error: Invoice not found"})"},
        {"malformed id",
         {{"invoice_id", "65a00000000000000000000z"}},
         R"({"kind":"validation","message":"Validation error: invalid request.invoice_id: character at index 23 is not a hexadecimal digit"})"},
        {"bare date",
         {{"invoice_id", pending.to_hex()}, {"payment_date", "2025-03-01"}},
         R"({"kind":"validation","message":"Validation error: payment_date is no RFC 3339 date-time: premature end of input"})"},
        {"no id",
         {{"payment_date", nullptr}},
         R"("invalid args `request` for command `update_invoice_payment`: missing field `invoice_id`")"},
        {"number as method",
         {{"invoice_id", pending.to_hex()}, {"payment_method", 3}},
         R"("invalid args `request` for command `update_invoice_payment`: invalid type: number, expected a string")"},
        {"short array", Json::array({pending.to_hex()}),
         R"("invalid args `request` for command `update_invoice_payment`: invalid length 1, expected struct UpdatePaymentRequest with 5 elements")"},
    };
    for (const auto& c : cases) {
        auto reply = invoke("update_invoice_payment", {{"request", c.request}});
        EXPECT_FALSE(reply.ok) << c.what;
        EXPECT_EQ(reply.value.dump(), c.rejection) << c.what;
    }
    // None of the refused requests left a record, and `pending` is still unpaid for the last
    // payment of this test.
    EXPECT_EQ(invoke("get_payment_records", Json::object()).value.size(), 0u);

    // The administrator pays another studio's invoice on that studio, and is told whose it was.
    auto theirs_paid = invoke("update_invoice_payment", {{"request", {{"invoice_id", theirs.to_hex()}}}});
    ASSERT_TRUE(theirs_paid.ok) << theirs_paid.value.dump();
    EXPECT_EQ(theirs_paid.value["studio_id"], other_.to_hex());
    EXPECT_EQ(theirs_paid.value["invoice"]["status"], "paid");
    // Still zero: the record sits on the other studio's invoice, and this list covers the caller's
    // own.
    EXPECT_EQ(invoke("get_payment_records", Json::object()).value.size(), 0u);

    // An array is read by position: invoice id, payment date, transaction id, method, notes. The
    // date has a space in place of the T, and 15:50:30.25 at +05:30 becomes 10:20:30.250 in UTC.
    auto paid =
        invoke("update_invoice_payment",
               {{"request", Json::array({pending.to_hex(), "2025-03-01 15:50:30.25+05:30", "TX-9", "Bank", "n"})}});
    ASSERT_TRUE(paid.ok) << paid.value.dump();
    EXPECT_EQ(paid.value["payment_record"]["payment_date"], "2025-03-01T10:20:30.250Z");
    EXPECT_EQ(paid.value["payment_record"]["transaction_id"], "TX-9");
    EXPECT_EQ(paid.value["payment_record"]["payment_method"], "Bank");
    EXPECT_EQ(paid.value["invoice"]["paid_date"], "2025-03-01T10:20:30.250Z");
}

} // namespace
} // namespace veldana::billing
