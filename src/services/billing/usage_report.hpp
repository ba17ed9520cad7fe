#pragma once

#include "billing/datetime.hpp"
#include "billing/operation_counts.hpp"
#include "db/store/database.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the studio's use of the object store and of face storage costs in the
// current UTC month, in INR. Computed afresh on every call; writes nothing.
namespace veldana::billing::usage_report {

// The rates of "pricing_config" {_id: "current"}; a field that is missing or
// not a number keeps its default.
struct PricingConfig {
    double image_storage_per_gb_inr = 1.8;
    double face_storage_per_gb_inr = 100.0;
    double qdrant_bytes_per_face = 4500.0;
    double free_ops_per_month = 500000.0;
    double class_a_per_op_inr = 0.00054;
    double class_b_per_op_inr = 0.000048;
    double platform_fee_inr = 0.0;
    double gst_percent = 18.0;
};

PricingConfig read_pricing(const bson::Document& doc);

struct FixedCharge {
    std::string label;
    double amount = 0;
};

// False when the lower-cased description contains face, operation, storage or
// image anywhere (a usage-based line, which the report computes itself); true
// for the charges billed every month.
bool is_fixed_charge(std::string_view description);
// The description without a trailing " — YYYY-MM-DD..YYYY-MM-DD" period.
std::string fixed_charge_label(std::string_view description);
// The qualifying line items of an invoice's `line_items`, in order.
std::vector<FixedCharge> fixed_charges_of(const bson::Value* line_items);

struct OperationsCost {
    std::uint64_t free_applied = 0;
    std::uint64_t billable = 0;
    double cost = 0;
};
// The monthly allowance goes to class A first, the rest to class B.
OperationsCost operations_cost(std::uint64_t class_a, std::uint64_t class_b, std::uint64_t free_per_month,
                               const PricingConfig& rates);

struct UsageReport {
    std::uint64_t storage_bytes = 0;
    std::uint64_t photo_count = 0;
    std::uint64_t face_count = 0;
    std::uint64_t face_bytes = 0;
    operation_counts::OperationCounts operations;
    std::uint64_t free_per_month = 0;
    OperationsCost ops;
    double storage_cost = 0;
    double face_storage_cost = 0;
    double fixed_cost = 0;
    double subtotal = 0;
    double gst = 0;
    double total_cost = 0;
    std::uint64_t event_count = 0;
    std::vector<FixedCharge> fixed_charges;
    PricingConfig rates;
    std::string period_start;
    std::string period_end;
};

// A database source that cannot be read fails the report with its error, so
// that no figure shows a false zero; operation counts that cannot be had are
// marked unavailable.
Result<UsageReport> compute_usage(const db::Database& db, const bson::ObjectId& studio, const datetime::UtcTime& now,
                                  const operation_counts::QuerySettings& settings);

nlohmann::ordered_json to_json(const UsageReport& report);

} // namespace veldana::billing::usage_report
