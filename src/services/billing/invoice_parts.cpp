/*
 * Reads and writes the three embedded parts of an invoice: period, usage and costs. Each reader
 * starts from a default-filled struct, hands its layout to read_record, and stores the values by
 * the field index that the callback receives. A field error ends the read, and the caller gets the
 * error instead of a partly filled struct. The JSON writers use the same key names as the key
 * tables.
 */
#include "billing/invoice_parts.hpp"

#include "billing/fields.hpp"
#include "db/models/decode.hpp"

#include <array>

namespace veldana::billing {

namespace {

using db::models::assign_result;
using db::models::field_bits;
using db::models::read_f64;
using db::models::RecordLayout;
using fields::read_count_i32;
using fields::read_i64;
using fields::read_text;

// The position of a key in these tables is the index that the readers below branch on, and the bit
// number used in the layouts. Reordering a table without its reader would put values into the
// wrong members.
constexpr std::array<std::string_view, 2> kPeriodKeys = {"start", "end"};
constexpr std::array<std::string_view, 5> kUsageKeys = {"storage_bytes", "bandwidth_bytes", "operations_class_a",
                                                        "operations_class_b", "qdrant_bytes"};
constexpr std::array<std::string_view, 9> kCostKeys = {
    "storage_cost", "bandwidth_cost", "operations_cost", "hosting_cost", "face_storage_cost", "subtotal",
    "gst",          "total",          "currency"};

const RecordLayout kPeriod{"struct InvoicePeriod", "struct InvoicePeriod with 2 elements", kPeriodKeys,
                           field_bits({0, 1}), field_bits({0, 1})};
// Index 4, qdrant_bytes, is in neither mask, so a document without it is accepted and the member
// keeps its default of 0.
const RecordLayout kUsage{"struct InvoiceUsage", "struct InvoiceUsage with 5 elements", kUsageKeys,
                          field_bits({0, 1, 2, 3}), field_bits({0, 1, 2, 3})};
// Index 4 is left out here too: face_storage_cost stays 0 when the document lacks it.
const RecordLayout kCosts{"struct InvoiceCosts", "struct InvoiceCosts with 9 elements", kCostKeys,
                          field_bits({0, 1, 2, 3, 5, 6, 7, 8}), field_bits({0, 1, 2, 3, 5, 6, 7, 8})};

} // namespace

Result<InvoicePeriod> read_invoice_period(const bson::Value& value) {
    InvoicePeriod p;
    VELDANA_TRY(db::models::read_record(value, kPeriod, [&](std::size_t i, const bson::Value& v) -> Status {
        return assign_result(i == 0 ? p.start : p.end, read_text(v));
    }));
    return p;
}

Result<InvoiceUsage> read_invoice_usage(const bson::Value& value) {
    InvoiceUsage u;
    VELDANA_TRY(db::models::read_record(value, kUsage, [&](std::size_t i, const bson::Value& v) -> Status {
        switch (i) {
        // Byte totals are read as 64-bit, since 32 bits end at about 2 GB; the operation counts
        // are held to the 32-bit range and fail beyond it.
        case 0: return assign_result(u.storage_bytes, read_i64(v));
        case 1: return assign_result(u.bandwidth_bytes, read_i64(v));
        case 2: return assign_result(u.operations_class_a, read_count_i32(v));
        case 3: return assign_result(u.operations_class_b, read_count_i32(v));
        default: return assign_result(u.qdrant_bytes, read_i64(v));
        }
    }));
    return u;
}

Result<InvoiceCosts> read_invoice_costs(const bson::Value& value) {
    InvoiceCosts c;
    // Pointers to the members of c in the order of kCostKeys, so that index 5 reaches subtotal and
    // index 7 total. They have to follow any change to that order.
    double* amounts[] = {
        &c.storage_cost, &c.bandwidth_cost, &c.operations_cost, &c.hosting_cost, &c.face_storage_cost, &c.subtotal,
        &c.gst,          &c.total};
    VELDANA_TRY(db::models::read_record(value, kCosts, [&](std::size_t i, const bson::Value& v) -> Status {
        // Currency is the one text among the costs and has to be taken out first: amounts has
        // entries 0 to 7, and index 8 would run past its end.
        if (i == 8) return assign_result(c.currency, read_text(v));
        return assign_result(*amounts[i], read_f64(v));
    }));
    return c;
}

nlohmann::ordered_json to_json(const InvoicePeriod& period) { return {{"start", period.start}, {"end", period.end}}; }

nlohmann::ordered_json to_json(const InvoiceUsage& usage) {
    return {{"storage_bytes", usage.storage_bytes},
            {"bandwidth_bytes", usage.bandwidth_bytes},
            {"operations_class_a", usage.operations_class_a},
            {"operations_class_b", usage.operations_class_b},
            {"qdrant_bytes", usage.qdrant_bytes}};
}

// The amounts are written as the doubles that were read, with no rounding and no check that they
// add up to subtotal or total.
nlohmann::ordered_json to_json(const InvoiceCosts& costs) {
    return {{"storage_cost", costs.storage_cost},
            {"bandwidth_cost", costs.bandwidth_cost},
            {"operations_cost", costs.operations_cost},
            {"hosting_cost", costs.hosting_cost},
            {"face_storage_cost", costs.face_storage_cost},
            {"subtotal", costs.subtotal},
            {"gst", costs.gst},
            {"total", costs.total},
            {"currency", costs.currency}};
}

} // namespace veldana::billing
