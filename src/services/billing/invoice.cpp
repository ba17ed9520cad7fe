/*
 * Reads a stored invoice into an Invoice and writes it out again as JSON. Reading is driven by a
 * table: read_record is given kLayout and calls back with a field index and its value, and a
 * switch stores the value in the matching member. The period, usage, costs and payment records go
 * through readers and writers of their own. The key table, the masks and the switch share one
 * numbering, so a new or moved field has to change in all of them.
 */
#include "billing/invoice.hpp"

#include "billing/fields.hpp"
#include "db/models/decode.hpp"
#include "text/lower_case.hpp"

#include <array>

namespace veldana::billing {

namespace {

using db::models::assign_result;
using db::models::field_bits;
using db::models::read_nullable;
using db::models::read_object_id;

constexpr std::array<std::string_view, 17> kKeys = {
    "_id",        "user_id",    "studio_id", "invoice_number", "month",           "year",
    "period",     "usage",      "costs",     "status",         "paid_date",       "payment_records",
    "created_at", "updated_at", "due_date",  "auto_generated", "payment_link_url"};
// One bit for each of the 17 keys, bits 0 to 16. The shift count has to follow the size of kKeys.
constexpr std::uint32_t kAll = (std::uint32_t{1} << 17) - 1;
// The first mask clears bits 0, 1, 2, 10 and 16: the three ids, paid_date and payment_link_url.
// Those are the fields that read_invoice passes to read_nullable, so the two lists have to agree.
const db::models::RecordLayout kLayout{"struct Invoice", "struct Invoice with 17 elements", kKeys,
                                       kAll & ~field_bits({0, 1, 2, 10, 16}), kAll};

nlohmann::ordered_json oid_json(const bson::ObjectId& id) { return {{"$oid", id.to_hex()}}; }

} // namespace

// The match is exact in letter case: "paid" gives Kind::Paid, while "Paid" keeps the default
// Kind::Other and its own spelling.
InvoiceStatus InvoiceStatus::from_text(std::string text) {
    InvoiceStatus s;
    if (text == "pending")
        s.kind_ = Kind::Pending;
    else if (text == "paid")
        s.kind_ = Kind::Paid;
    else if (text == "overdue")
        s.kind_ = Kind::Overdue;
    else if (text == "cancelled")
        s.kind_ = Kind::Cancelled;
    // Moved only after the comparisons, which still need the text.
    s.text_ = std::move(text);
    return s;
}

Result<Invoice> read_invoice(const bson::Value& value) {
    Invoice inv;
    VELDANA_TRY(db::models::read_record(value, kLayout, [&](std::size_t i, const bson::Value& v) -> Status {
        // The case numbers are positions in kKeys. An error from any case leaves read_invoice
        // through VELDANA_TRY, so a half-filled Invoice is not returned.
        switch (i) {
        case 0: return read_nullable(v, inv.id, read_object_id);
        case 1: return read_nullable(v, inv.user_id, read_object_id);
        case 2: return read_nullable(v, inv.studio_id, read_object_id);
        case 3: return assign_result(inv.invoice_number, fields::read_text(v));
        case 4: return assign_result(inv.month, fields::read_text(v));
        case 5: return assign_result(inv.year, db::models::read_i32(v));
        case 6: return assign_result(inv.period, read_invoice_period(v));
        case 7: return assign_result(inv.usage, read_invoice_usage(v));
        case 8: return assign_result(inv.costs, read_invoice_costs(v));
        case 9: {
            VELDANA_TRY_ASSIGN(auto text, fields::read_text(v));
            inv.status = InvoiceStatus::from_text(std::move(text));
            return {};
        }
        case 10: return read_nullable(v, inv.paid_date, fields::read_datetime_text);
        case 11: return assign_result(inv.payment_records, read_payment_records(v));
        case 12: return assign_result(inv.created_at, fields::read_datetime_text(v));
        case 13: return assign_result(inv.updated_at, fields::read_datetime_text(v));
        case 14: return assign_result(inv.due_date, fields::read_datetime_text(v));
        case 15: return assign_result(inv.auto_generated, db::models::read_bool(v));
        // Stands for index 16, the last key. A further key needs its own case, or its value would
        // end up here.
        default: return read_nullable(v, inv.payment_link_url, fields::read_text);
        }
    }));
    return inv;
}

// The ordered JSON type keeps the keys in the order they are assigned. Absent ids and an absent
// payment link leave their key out altogether.
nlohmann::ordered_json to_json(const Invoice& inv) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (inv.id) out["_id"] = oid_json(*inv.id);
    if (inv.user_id) out["user_id"] = oid_json(*inv.user_id);
    if (inv.studio_id) out["studio_id"] = oid_json(*inv.studio_id);
    out["invoice_number"] = inv.invoice_number;
    out["month"] = inv.month;
    out["year"] = inv.year;
    out["period"] = to_json(inv.period);
    out["usage"] = to_json(inv.usage);
    out["costs"] = to_json(inv.costs);
    out["status"] = inv.status.text();
    // The explicit JSON value gives both arms of the conditional a common type; a string and
    // nullptr have none that fits.
    out["paid_date"] = inv.paid_date ? nlohmann::ordered_json(datetime::format(*inv.paid_date)) : nullptr;
    out["payment_records"] = to_json(inv.payment_records);
    out["created_at"] = datetime::format(inv.created_at);
    out["updated_at"] = datetime::format(inv.updated_at);
    out["due_date"] = datetime::format(inv.due_date);
    out["auto_generated"] = inv.auto_generated;
    if (inv.payment_link_url) out["payment_link_url"] = *inv.payment_link_url;
    return out;
}

nlohmann::ordered_json to_json(const std::vector<Invoice>& invoices) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& inv : invoices) out.push_back(to_json(inv));
    return out;
}

int month_number(std::string_view month) {
    static constexpr std::array<std::string_view, 12> kNames = {"january",   "february", "march",    "april",
                                                                "may",       "june",     "july",     "august",
                                                                "september", "october",  "november", "december"};
    // Lowered once before the search, as kNames holds lower case only: "March" becomes "march",
    // found at index 2, which gives 3.
    const std::string lower = text::lower_case_full(month);
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (lower == kNames[i]) return static_cast<int>(i) + 1;
    return 1;
}

} // namespace veldana::billing
