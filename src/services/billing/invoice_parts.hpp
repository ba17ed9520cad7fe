#pragma once

#include "bson/value.hpp"
#include "error/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// The period, usage and costs that an invoice document embeds. Read as stored,
// never recomputed; written to the front end in field order.
namespace veldana::billing {

struct InvoicePeriod {
    std::string start;
    std::string end;
};

struct InvoiceUsage {
    std::int64_t storage_bytes = 0;
    std::int64_t bandwidth_bytes = 0;
    std::int32_t operations_class_a = 0;
    std::int32_t operations_class_b = 0;
    std::int64_t qdrant_bytes = 0;
};

struct InvoiceCosts {
    double storage_cost = 0;
    double bandwidth_cost = 0;
    double operations_cost = 0;
    double hosting_cost = 0;
    double face_storage_cost = 0;
    double subtotal = 0;
    double gst = 0;
    double total = 0;
    std::string currency;
};

Result<InvoicePeriod> read_invoice_period(const bson::Value& value);
Result<InvoiceUsage> read_invoice_usage(const bson::Value& value);
Result<InvoiceCosts> read_invoice_costs(const bson::Value& value);

nlohmann::ordered_json to_json(const InvoicePeriod& period);
nlohmann::ordered_json to_json(const InvoiceUsage& usage);
nlohmann::ordered_json to_json(const InvoiceCosts& costs);

} // namespace veldana::billing
