/*
 * Converts payment records between BSON, the in-memory struct and JSON. Reading goes through one
 * shared layout: the record reader hands over each value with its key's index, and a switch on
 * that index converts the value and fills the matching field. An array is read record by record
 * through the same function and stops at the first error. Both writers emit the same eight keys in
 * the same order.
 */
#include "billing/payment_record.hpp"

#include "billing/fields.hpp"
#include "db/models/decode.hpp"

#include <array>

namespace veldana::billing {

namespace {

using db::models::assign_result;
using db::models::field_bits;
using db::models::read_nullable;

// A key's position here is the index that read_payment_record switches on and that the bit sets in
// kLayout name, so moving or inserting a key means changing both of those too.
constexpr std::array<std::string_view, 8> kKeys = {
    "id", "amount", "currency", "payment_method", "transaction_id", "payment_date", "status", "notes"};
// The first set leaves out 4 and 7, transaction_id and notes, the two fields held as optional; the
// second names all eight.
const db::models::RecordLayout kLayout{"struct PaymentRecord", "struct PaymentRecord with 8 elements", kKeys,
                                       field_bits({0, 1, 2, 3, 5, 6}), field_bits({0, 1, 2, 3, 4, 5, 6, 7})};

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    // Both branches are built as JSON values because the conditional operator needs one common
    // type. An absent value becomes an explicit null, so the key stays in the output.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

} // namespace

Result<PaymentRecord> read_payment_record(const bson::Value& value) {
    PaymentRecord r;
    VELDANA_TRY(db::models::read_record(value, kLayout, [&](std::size_t i, const bson::Value& v) -> Status {
        switch (i) {
        case 0: return assign_result(r.id, fields::read_text(v));
        case 1: return assign_result(r.amount, db::models::read_f64(v));
        case 2: return assign_result(r.currency, fields::read_text(v));
        case 3: return assign_result(r.payment_method, fields::read_text(v));
        case 4: return read_nullable(v, r.transaction_id, fields::read_text);
        case 5: return assign_result(r.payment_date, fields::read_datetime_text(v));
        case 6: return assign_result(r.status, fields::read_text(v));
        // With eight keys the one index left is 7, notes. Having it as the default also gives the
        // lambda a return on every path.
        default: return read_nullable(v, r.notes, fields::read_text);
        }
    }));
    return r;
}

Result<std::vector<PaymentRecord>> read_payment_records(const bson::Value& value) {
    const auto* array = value.get_if<bson::Array>();
    // Any other BSON type is an error, null included, while an empty array gives an empty vector.
    if (array == nullptr) return db::models::invalid_type(value, "a sequence");
    std::vector<PaymentRecord> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        VELDANA_TRY_ASSIGN(auto record, read_payment_record(element));
        out.push_back(std::move(record));
    }
    return out;
}

bson::Document to_bson(const PaymentRecord& record) {
    auto text_or_null = [](const std::optional<std::string>& v) {
        return v ? bson::Value(*v) : bson::Value(bson::null);
    };
    return bson::Document{{"id", record.id},
                          {"amount", record.amount},
                          {"currency", record.currency},
                          {"payment_method", record.payment_method},
                          {"transaction_id", text_or_null(record.transaction_id)},
                          {"payment_date", datetime::format(record.payment_date)},
                          {"status", record.status},
                          {"notes", text_or_null(record.notes)}};
}

nlohmann::ordered_json to_json(const PaymentRecord& record) {
    return {{"id", record.id},
            {"amount", record.amount},
            {"currency", record.currency},
            {"payment_method", record.payment_method},
            {"transaction_id", or_null(record.transaction_id)},
            {"payment_date", datetime::format(record.payment_date)},
            {"status", record.status},
            {"notes", or_null(record.notes)}};
}

nlohmann::ordered_json to_json(const std::vector<PaymentRecord>& records) {
    // Created as an array up front, so that no records gives [] and not the null of an untouched
    // JSON value.
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : records) out.push_back(to_json(r));
    return out;
}

} // namespace veldana::billing
