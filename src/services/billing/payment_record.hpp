#pragma once

#include "billing/datetime.hpp"
#include "bson/value.hpp"
#include "error/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// One payment received against an invoice, kept inside the invoice document's
// `payment_records` array, oldest first.
namespace veldana::billing {

struct PaymentRecord {
    std::string id;
    double amount = 0;
    std::string currency;
    std::string payment_method;
    std::optional<std::string> transaction_id;
    datetime::UtcTime payment_date;
    std::string status;
    std::optional<std::string> notes;
};

Result<PaymentRecord> read_payment_record(const bson::Value& value);
// The array under `payment_records`; the first unreadable element fails it.
Result<std::vector<PaymentRecord>> read_payment_records(const bson::Value& value);

// All eight keys; absent texts as Null, the date as date-time text.
bson::Document to_bson(const PaymentRecord& record);
nlohmann::ordered_json to_json(const PaymentRecord& record);
nlohmann::ordered_json to_json(const std::vector<PaymentRecord>& records);

} // namespace veldana::billing
