#pragma once

#include "billing/datetime.hpp"
#include "billing/invoice_parts.hpp"
#include "billing/payment_record.hpp"
#include "bson/object_id.hpp"
#include "bson/value.hpp"
#include "error/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One document of "invoices", made outside this program and read here.
namespace veldana::billing {

// "pending", "paid", "overdue", "cancelled", or any other text kept as it is.
class InvoiceStatus {
public:
    enum class Kind { Pending, Paid, Overdue, Cancelled, Other };

    static InvoiceStatus from_text(std::string text);
    const std::string& text() const { return text_; }
    Kind kind() const { return kind_; }

private:
    Kind kind_ = Kind::Other;
    std::string text_;
};

struct Invoice {
    std::optional<bson::ObjectId> id;
    std::optional<bson::ObjectId> user_id;
    std::optional<bson::ObjectId> studio_id;
    std::string invoice_number;
    std::string month;
    std::int32_t year = 0;
    InvoicePeriod period;
    InvoiceUsage usage;
    InvoiceCosts costs;
    InvoiceStatus status;
    std::optional<datetime::UtcTime> paid_date;
    std::vector<PaymentRecord> payment_records;
    datetime::UtcTime created_at;
    datetime::UtcTime updated_at;
    datetime::UtcTime due_date;
    bool auto_generated = false;
    std::optional<std::string> payment_link_url;
};

// The strict reader: exact keys, unknown keys skipped, a repeated key or the
// first missing required field fails, Null only for the optional fields.
Result<Invoice> read_invoice(const bson::Value& value);

// ObjectIds as {"$oid": hex}; `paid_date` always written (null when absent).
nlohmann::ordered_json to_json(const Invoice& invoice);
nlohmann::ordered_json to_json(const std::vector<Invoice>& invoices);

// 1 to 12 for the English month name in any letter case; 1 for anything else.
int month_number(std::string_view month);

} // namespace veldana::billing
