/*
 * Works out what a studio owes for the month so far and renders it as JSON. compute_usage totals
 * the photos, loads the rates, prices storage and faces, fetches the operation counts, adds the
 * fixed charges from the newest recurring invoice, and applies the tax last. The order matters:
 * the stored bytes feed the operation query, and the rates feed each usage cost. A failed database
 * read made here fails the report, whereas missing rates or operation counts fall back to defaults
 * or zeros. The pricing and invoice helpers work on plain values and documents, without a
 * database.
 */
#include "billing/usage_report.hpp"

#include "logging/log.hpp"
#include "text/lower_case.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

namespace veldana::billing::usage_report {

namespace {

using bson::Document;
using operation_counts::kTarget;
using operation_counts::read_count;
using operation_counts::saturate_u64;

// 1024 * 1024 * 1024 bytes: the per-GB rates are applied to this binary unit, not to 10^9 bytes.
constexpr double kGiB = 1073741824.0;

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<double> number_of(const bson::Value* v) {
    if (v && v->is_number()) return v->number_as_double();
    return std::nullopt;
}

// Accepts text such as "2025-01-01..2025-01-31": 10 + 2 + 10 = 22 characters. The size test must
// come first, since the fixed offsets below depend on it. Only digits and dashes are checked, so
// month 99 would pass too.
bool is_date_range(std::string_view t) {
    if (t.size() != 22 || t.substr(10, 2) != "..") return false;
    auto is_date = [](std::string_view d) {
        for (std::size_t i = 0; i < 10; ++i) {
            const bool dash = i == 4 || i == 7;
            if (dash ? d[i] != '-' : (d[i] < '0' || d[i] > '9')) return false;
        }
        return true;
    };
    return is_date(t.substr(0, 10)) && is_date(t.substr(12, 10));
}

// The instant of a recurring invoice's `created_at` (text or BSON date); the
// earliest possible when it cannot be read.
datetime::UtcTime created_at_of(const Document& doc) {
    // Both stored forms end up as the same type, so text and BSON dates can be compared with each
    // other.
    const bson::Value* v = doc.get("created_at");
    if (v && v->is<bson::DateTime>()) return datetime::UtcTime::from_millis(v->as_datetime().millis);
    if (v && v->is_string())
        if (auto t = datetime::parse(v->as_string())) return *t;
    return datetime::UtcTime{std::numeric_limits<std::int64_t>::min(), 0};
}

// The studio's newest recurring invoice by year, then by the time of its creation.
Result<std::vector<FixedCharge>> fixed_charges(const db::Database& db, const bson::ObjectId& studio) {
    db::FindOptions options;
    // Fields read from these documents below must be named here; one left out would look missing.
    options.projection = Document{{"line_items", 1}, {"invoice_number", 1}, {"year", 1}, {"created_at", 1}};
    VELDANA_TRY_ASSIGN(
        auto cursor,
        db.collection("invoices").find(Document{{"studio_id", studio}, {"source", "admin_recurring"}}, options));
    VELDANA_TRY_ASSIGN(auto docs, cursor.to_vector());
    const Document* newest = nullptr;
    std::pair<double, datetime::UtcTime> newest_key{};
    for (const auto& doc : docs) {
        std::pair<double, datetime::UtcTime> key{number_of(doc.get("year")).value_or(-INFINITY), created_at_of(doc)};
        // Pairs compare the year first, so an invoice for 2025 beats one for 2024 that was created
        // later. The first document is taken whatever its key, because a missing year is -infinity
        // and would lose to the initial 0. On equal keys the document found earlier stays.
        if (!newest || key > newest_key) {
            newest = &doc;
            newest_key = key;
        }
    }
    if (!newest) return std::vector<FixedCharge>{};
    return fixed_charges_of(newest->get("line_items"));
}

} // namespace

PricingConfig read_pricing(const Document& doc) {
    PricingConfig p;
    const std::pair<const char*, double*> fields[] = {{"image_storage_per_gb_inr", &p.image_storage_per_gb_inr},
                                                      {"face_storage_per_gb_inr", &p.face_storage_per_gb_inr},
                                                      {"qdrant_bytes_per_face", &p.qdrant_bytes_per_face},
                                                      {"free_ops_per_month", &p.free_ops_per_month},
                                                      {"class_a_per_op_inr", &p.class_a_per_op_inr},
                                                      {"class_b_per_op_inr", &p.class_b_per_op_inr},
                                                      {"platform_fee_inr", &p.platform_fee_inr},
                                                      {"gst_percent", &p.gst_percent}};
    // Each rate is replaced on its own: a key that is missing or not a number leaves that field at
    // its default and does not affect the others.
    for (const auto& [key, field] : fields)
        if (auto n = number_of(doc.get(key))) *field = *n;
    return p;
}

bool is_fixed_charge(std::string_view description) {
    // Anywhere in the text, not as whole words: "ImageStorage" and "R2Storage"
    // are usage lines this report computes itself, and billing them again as
    // fixed charges costs more than the odd "surface" line left out.
    static constexpr std::array<std::string_view, 4> kUsageWords = {"face", "operation", "storage", "image"};
    // The words above are lower case, so the text must be as well for "Storage" to match.
    const std::string lower = text::lower_case_full(description);
    for (auto word : kUsageWords)
        if (lower.find(word) != std::string::npos) return false;
    return true;
}

std::string fixed_charge_label(std::string_view description) {
    constexpr std::string_view kDash = " \u2014 ";
    // The last dash is used, so a name may hold dashes itself: "Support — Gold —
    // 2025-01-01..2025-01-31" becomes "Support — Gold". "Support — Gold" alone stays whole,
    // because "Gold" is not a date range.
    const auto at = description.rfind(kDash);
    if (at == std::string_view::npos) return std::string(description);
    if (!is_date_range(trim(description.substr(at + kDash.size())))) return std::string(description);
    return std::string(trim(description.substr(0, at)));
}

std::vector<FixedCharge> fixed_charges_of(const bson::Value* line_items) {
    std::vector<FixedCharge> out;
    if (!line_items || !line_items->is_array()) return out;
    for (const auto& item : line_items->as_array()) {
        if (!item.is_document()) continue;
        const Document& d = item.as_document();
        const bson::Value* desc = d.get("description");
        // A missing or non-text description becomes empty and is dropped by the check below. The
        // view points into the item, which outlives this pass of the loop.
        const std::string_view description = trim(desc && desc->is_string() ? std::string_view(desc->as_string()) : "");
        const double amount = number_of(d.get("amount")).value_or(0.0);
        // Infinity and NaN are excluded because a single one would spoil the sum of all charges.
        // Zero and negative amounts are left out too, so credits do not lower the fixed cost.
        if (description.empty() || !std::isfinite(amount) || !(amount > 0)) continue;
        if (!is_fixed_charge(description)) continue;
        out.push_back(FixedCharge{fixed_charge_label(description), amount});
    }
    return out;
}

OperationsCost operations_cost(std::uint64_t class_a, std::uint64_t class_b, std::uint64_t free_per_month,
                               const PricingConfig& rates) {
    // Class A uses the free allowance first and class B gets what remains. With 600 A, 700 B and
    // 1000 free, free_a is 600 and free_b is 400, which leaves 0 A and 300 B to bill. Each min
    // also keeps the unsigned subtractions from wrapping below zero.
    const std::uint64_t free_a = std::min(free_per_month, class_a);
    const std::uint64_t free_b = std::min(free_per_month - free_a, class_b);
    const std::uint64_t billable_a = class_a - free_a;
    const std::uint64_t billable_b = class_b - free_b;
    return OperationsCost{free_a + free_b, billable_a + billable_b,
                          static_cast<double>(billable_a) * rates.class_a_per_op_inr +
                              static_cast<double>(billable_b) * rates.class_b_per_op_inr};
}

Result<UsageReport> compute_usage(const db::Database& db, const bson::ObjectId& studio, const datetime::UtcTime& now,
                                  const operation_counts::QuerySettings& settings) {
    UsageReport r;
    const Document match{{"studio_id", studio}};
    // Grouping on a null _id folds all the studio's photos into one document. $ifNull makes a
    // photo without a size or face count add 0 while still being counted. There is no date filter,
    // so these are current totals, not this month's uploads.
    const std::vector<Document> pipeline = {
        Document{{"$match", match}},
        Document{{"$group",
                  Document{{"_id", bson::null},
                           {"storage_bytes",
                            Document{{"$sum", Document{{"$ifNull", bson::Array{"$file_size", std::int32_t{0}}}}}}},
                           {"photo_count", Document{{"$sum", std::int32_t{1}}}},
                           {"face_count",
                            Document{{"$sum", Document{{"$ifNull", bson::Array{"$face_count", std::int32_t{0}}}}}}}}}}};
    VELDANA_TRY_ASSIGN(auto cursor, db.collection("photos").aggregate(pipeline));
    VELDANA_TRY_ASSIGN(auto totals, cursor.next());
    // With no matching photos the group stage returns no document, and the report keeps its
    // initial totals.
    if (totals) {
        r.storage_bytes = read_count(*totals, "storage_bytes");
        r.photo_count = read_count(*totals, "photo_count");
        r.face_count = read_count(*totals, "face_count");
    }

    VELDANA_TRY_ASSIGN(auto pricing, db.collection("pricing_config").find_one(Document{{"_id", "current"}}));
    if (!pricing) log::warn(kTarget, "pricing_config missing; usage tab falling back to default rates");
    r.rates = pricing ? read_pricing(*pricing) : PricingConfig{};

    // For example, 2684354560 bytes are 2.5 GiB, which at a rate of 2 cost 5.
    r.storage_cost = r.rates.image_storage_per_gb_inr * (static_cast<double>(r.storage_bytes) / kGiB);
    // Faces are priced by an estimated size, count times bytes per face. The cost uses the
    // unrounded double; the whole number stored in face_bytes is for the report only.
    const double face_bytes = r.rates.qdrant_bytes_per_face * static_cast<double>(r.face_count);
    r.face_storage_cost = (face_bytes / kGiB) * r.rates.face_storage_per_gb_inr;
    r.face_bytes = saturate_u64(face_bytes);

    const datetime::UtcTime start = datetime::month_start(now);
    // The rate is a double, so it is turned into a count before the integer arithmetic of
    // operations_cost: a negative allowance becomes 0 and a fraction is cut off.
    r.free_per_month = saturate_u64(r.rates.free_ops_per_month);
    // Needs storage_bytes from the totals above. When no counts are available both are 0, so
    // operations cost nothing and the available flag is what sets this apart from a month without
    // operations.
    r.operations = operation_counts::query_operation_counts(db, studio, r.storage_bytes, start, now, settings);
    r.ops = operations_cost(r.operations.class_a, r.operations.class_b, r.free_per_month, r.rates);

    VELDANA_TRY_ASSIGN(auto events, db.collection("events").count_documents(match));
    r.event_count = events > 0 ? static_cast<std::uint64_t>(events) : 0;

    VELDANA_TRY_ASSIGN(r.fixed_charges, fixed_charges(db, studio));
    double fixed_sum = 0;
    for (const auto& c : r.fixed_charges) fixed_sum += c.amount;
    // Rounded to two decimals, so 1250.456 becomes 1250.46. The other costs keep their full
    // precision.
    r.fixed_cost = r.fixed_charges.empty() ? 0.0 : std::round(fixed_sum * 100) / 100;

    // The tax is taken on the whole subtotal, platform fee and fixed charges included: at 18
    // percent, a subtotal of 1000 gives 180 tax and a total of 1180.
    r.subtotal = r.face_storage_cost + r.storage_cost + r.ops.cost + r.rates.platform_fee_inr + r.fixed_cost;
    r.gst = (r.rates.gst_percent / 100) * r.subtotal;
    r.total_cost = r.subtotal + r.gst;
    r.period_start = datetime::format_date(start);
    // The period ends at the current day, not at the end of the month.
    r.period_end = datetime::format_date(now);
    return r;
}

nlohmann::ordered_json to_json(const UsageReport& r) {
    using Json = nlohmann::ordered_json;
    // Starts as an array, so a studio without fixed charges gets [] and not null.
    Json charges = Json::array();
    for (const auto& c : r.fixed_charges) charges.push_back(Json{{"label", c.label}, {"amount", c.amount}});
    // Limits are null and percentages 0 because no quota is computed, and bandwidth is constant
    // zero. The subtotal also contains the platform fee, which has no member of its own here, so
    // the listed costs alone need not add up to it.
    return Json{{"storage",
                 {{"used", r.storage_bytes},
                  {"limit", nullptr},
                  {"percentage", 0.0},
                  {"face_count", r.face_count},
                  {"photo_count", r.photo_count},
                  {"face_bytes", r.face_bytes}}},
                {"bandwidth", {{"used", std::uint64_t{0}}, {"limit", nullptr}, {"percentage", 0.0}}},
                {"operations",
                 {{"class_a", r.operations.class_a},
                  {"class_b", r.operations.class_b},
                  {"free_per_month", r.free_per_month},
                  {"free_applied", r.ops.free_applied},
                  {"billable", r.ops.billable},
                  {"available", r.operations.available}}},
                {"costs",
                 {{"storage_cost", r.storage_cost},
                  {"face_storage_cost", r.face_storage_cost},
                  {"bandwidth_cost", 0.0},
                  {"operations_cost", r.ops.cost},
                  {"fixed_cost", r.fixed_cost},
                  {"subtotal", r.subtotal},
                  {"gst", r.gst},
                  {"total_cost", r.total_cost},
                  {"currency", "INR"}}},
                {"event_count", r.event_count},
                {"fixed_charges", std::move(charges)},
                {"rates",
                 {{"image_storage_per_gb_inr", r.rates.image_storage_per_gb_inr},
                  {"face_storage_per_gb_inr", r.rates.face_storage_per_gb_inr},
                  {"gst_percent", r.rates.gst_percent}}},
                {"period", {{"start", r.period_start}, {"end", r.period_end}}}};
}

} // namespace veldana::billing::usage_report
