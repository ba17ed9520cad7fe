#pragma once

#include "billing/invoice.hpp"
#include "db/store/database.hpp"
#include "error/expected.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The studio's invoices: the queries and the recording of a payment. Every
// read is confined to the studio (`studio_id`).
namespace veldana::billing::invoices {

inline constexpr std::string_view kTarget = "veldana_lib::commands::invoices";

db::Collection invoices_collection(const db::Database& db);

// The 24-digit text form; Validation naming `argument` and what is wrong otherwise.
Result<bson::ObjectId> parse_invoice_id(std::string_view text, std::string_view argument);

// Newest billing month first (year, then month name); equal months keep the
// database's order. An unreadable invoice is left out with a warning naming it.
Result<std::vector<Invoice>> all_invoices(const db::Database& db, const bson::ObjectId& studio);
// Status exactly "pending", in database order.
Result<std::vector<Invoice>> pending_invoices(const db::Database& db, const bson::ObjectId& studio);
// "Invoice not found" (Unknown) for a missing id or another studio's invoice.
Result<Invoice> invoice_by_id(const db::Database& db, const bson::ObjectId& studio, std::string_view id);
// One invoice's records (none when it is not the studio's), or all of them.
Result<std::vector<PaymentRecord>> payment_records(const db::Database& db, const bson::ObjectId& studio,
                                                   const std::optional<std::string>& id);

struct UpdatePaymentRequest {
    std::string invoice_id;
    std::optional<std::string> payment_date;
    std::optional<std::string> transaction_id;
    std::optional<std::string> payment_method;
    std::optional<std::string> notes;
};

// An object (unknown keys ignored, null for absent) or an array of the five
// values in order; the cause text of the first problem otherwise.
Expected<UpdatePaymentRequest, std::string> read_update_payment_request(const nlohmann::ordered_json& v);

struct PaymentOutcome {
    Invoice invoice; // as read back after the update
    PaymentRecord record;
};

// Pays the invoice's total. An invoice already paid or cancelled is refused,
// also when another payment lands between the read and the update, so a
// repeated call never records a second payment. A payment_date that cannot be
// read is refused; without one the payment is dated now.
Result<PaymentOutcome> record_payment(const db::Database& db, const UpdatePaymentRequest& request);

// {success, message, studio_id (whose invoice was paid), invoice, payment_record}
nlohmann::ordered_json to_json(const PaymentOutcome& outcome);

} // namespace veldana::billing::invoices
