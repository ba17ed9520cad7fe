/*
 * Serves the invoice lists, single invoices and payment records, and records payments. The
 * studio's queries build a filter holding its id and run through collect for many documents or
 * find_one for one; both decode with read_invoice. A payment request is first turned from JSON
 * into an UpdatePaymentRequest, then record_payment looks the invoice up, builds the record and
 * writes it with a conditional update. The invoice is read back afterwards, both to return its new
 * state and to explain an update that matched nothing.
 */
#include "billing/invoices.hpp"

#include "logging/log.hpp"

#include <algorithm>

namespace veldana::billing::invoices {

namespace {

using bson::Document;
using Json = nlohmann::ordered_json;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A stored invoice that the reader refuses counts as a database failure.
AppError unreadable(const AppError& e) { return AppError::database(LowerError{e.text(), e.debug()}); }

Document studio_filter(const bson::ObjectId& studio) { return Document{{"studio_id", studio}}; }

// Both conditions sit in one query, so another studio's invoice looks the same to the caller as
// one that does not exist.
Document id_filter(const bson::ObjectId& id, const bson::ObjectId& studio) {
    return Document{{"_id", id}, {"studio_id", studio}};
}

// Works on the raw document, because it is needed just when read_invoice has failed. The id is
// preferred, then the invoice number, then a fixed marker.
std::string describe(const Document& doc) {
    const bson::Value* id = doc.get("_id");
    if (id && id->is<bson::ObjectId>()) return id->as_object_id().to_hex();
    if (const bson::Value* n = doc.get("invoice_number"); n && n->is_string()) return "number " + n->as_string();
    return "<no id>";
}

// Two kinds of failure are treated differently: an error from the query or the cursor ends the
// whole call, while a document that does not decode is logged and skipped, so one bad invoice does
// not hide the rest.
Result<std::vector<Invoice>> collect(const db::Database& db, const Document& filter) {
    VELDANA_TRY_ASSIGN(auto cursor, invoices_collection(db).find(filter));
    std::vector<Invoice> out;
    for (;;) {
        VELDANA_TRY_ASSIGN(auto doc, cursor.next());
        if (!doc) break;
        auto inv = read_invoice(bson::Value(*doc));
        if (!inv) {
            log::warn(kTarget, "skipping unreadable invoice",
                      {{"invoice", describe(*doc)}, {"error", inv.error().text()}});
            continue;
        }
        out.push_back(std::move(inv).value());
    }
    return out;
}

// Gives an empty optional when nothing matches. Unlike collect, it returns an error for an
// unreadable document, since the caller asked for that one and leaving it out would look like "not
// found".
Result<std::optional<Invoice>> find_one(const db::Database& db, const Document& filter) {
    VELDANA_TRY_ASSIGN(auto doc, invoices_collection(db).find_one(filter));
    if (!doc) return std::optional<Invoice>();
    auto inv = read_invoice(bson::Value(*doc));
    if (!inv) return unreadable(inv.error());
    return std::optional<Invoice>(std::move(inv).value());
}

// Returns the error text, or nothing on success. Null counts as success and leaves `out` as it
// was, so the field stays absent.
std::optional<std::string> text_field(const Json& f, std::optional<std::string>& out) {
    if (f.is_null()) return std::nullopt;
    if (!f.is_string()) return "invalid type: " + std::string(f.type_name()) + ", expected a string";
    out = f.get<std::string>();
    return std::nullopt;
}

} // namespace

db::Collection invoices_collection(const db::Database& db) { return db.collection("invoices"); }

Result<bson::ObjectId> parse_invoice_id(std::string_view text, std::string_view argument) {
    // The checks below run only after the conversion has failed, to find the reason. An id of 23
    // digits reports the length; one of 24 with a "g" in third place reports index 2, as counting
    // starts at 0.
    if (auto id = bson::ObjectId::from_hex(text)) return *id;
    const std::string prefix = "invalid " + std::string(argument) + ": ";
    if (text.size() != 24) {
        return AppError::validation(prefix + "expected 24 hexadecimal digits, got " + std::to_string(text.size()) +
                                    " characters");
    }
    auto bad = std::find_if(text.begin(), text.end(), [](char c) { return !is_hex(c); });
    return AppError::validation(prefix + "character at index " + std::to_string(bad - text.begin()) +
                                " is not a hexadecimal digit");
}

Result<std::vector<Invoice>> all_invoices(const db::Database& db, const bson::ObjectId& studio) {
    VELDANA_TRY_ASSIGN(auto list, collect(db, studio_filter(studio)));
    // Compares year, then month number, both descending: March 2025 comes before December 2024. A
    // month name that month_number does not know ranks as January. The stable sort is what keeps
    // equal months in database order.
    std::stable_sort(list.begin(), list.end(), [](const Invoice& a, const Invoice& b) {
        if (a.year != b.year) return a.year > b.year;
        return month_number(a.month) > month_number(b.month);
    });
    return list;
}

Result<std::vector<Invoice>> pending_invoices(const db::Database& db, const bson::ObjectId& studio) {
    return collect(db, Document{{"studio_id", studio}, {"status", "pending"}});
}

Result<Invoice> invoice_by_id(const db::Database& db, const bson::ObjectId& studio, std::string_view id_text) {
    VELDANA_TRY_ASSIGN(auto id, parse_invoice_id(id_text, "invoiceId"));
    VELDANA_TRY_ASSIGN(auto inv, find_one(db, id_filter(id, studio)));
    if (!inv) return AppError::unknown("Invoice not found");
    return std::move(*inv);
}

Result<std::vector<PaymentRecord>> payment_records(const db::Database& db, const bson::ObjectId& studio,
                                                   const std::optional<std::string>& id_text) {
    // Without an id the records of all readable invoices are joined into one list, invoice by
    // invoice. They are moved out, as the invoices are dropped afterwards.
    if (!id_text) {
        VELDANA_TRY_ASSIGN(auto list, collect(db, studio_filter(studio)));
        std::vector<PaymentRecord> out;
        for (auto& inv : list)
            for (auto& r : inv.payment_records) out.push_back(std::move(r));
        return out;
    }
    VELDANA_TRY_ASSIGN(auto id, parse_invoice_id(*id_text, "invoiceId"));
    VELDANA_TRY_ASSIGN(auto inv, find_one(db, id_filter(id, studio)));
    if (!inv) return std::vector<PaymentRecord>{};
    return std::move(inv->payment_records);
}

// The id is kept in an optional while reading, so that a key that never came can be told from one
// that did. Its 24-digit form is not checked here but in record_payment.
Expected<UpdatePaymentRequest, std::string> read_update_payment_request(const Json& v) {
    UpdatePaymentRequest req;
    std::optional<std::string> id;
    // Order matters: it matches kOptional and positions 1 to 4 of the array form, so the same
    // index serves both.
    std::optional<std::string>* optional_fields[] = {&req.payment_date, &req.transaction_id, &req.payment_method,
                                                     &req.notes};
    // Null is refused here, unlike in text_field, because it is no string.
    auto required_id = [&](const Json& f) -> std::optional<std::string> {
        if (!f.is_string()) return "invalid type: " + std::string(f.type_name()) + ", expected a string";
        id = f.get<std::string>();
        return std::nullopt;
    };
    if (v.is_array()) {
        if (v.size() != 5)
            return "invalid length " + std::to_string(v.size()) +
                   ", expected struct UpdatePaymentRequest with 5 elements";
        if (auto e = required_id(v[0])) return *e;
        for (std::size_t i = 0; i < 4; ++i)
            if (auto e = text_field(v[i + 1], *optional_fields[i])) return *e;
    } else if (v.is_object()) {
        static constexpr std::string_view kOptional[] = {"payment_date", "transaction_id", "payment_method", "notes"};
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "invoice_id") {
                if (auto e = required_id(*it)) return *e;
                continue;
            }
            for (std::size_t i = 0; i < 4; ++i)
                if (it.key() == kOptional[i])
                    if (auto e = text_field(*it, *optional_fields[i])) return *e;
        }
        if (!id) return std::string("missing field `invoice_id`");
    } else {
        return "invalid type: " + std::string(v.type_name()) + ", expected struct UpdatePaymentRequest";
    }
    // Both accepted forms have set the id by now: the array form through required_id, the object
    // form through the missing-field check.
    req.invoice_id = std::move(*id);
    return req;
}

Result<PaymentOutcome> record_payment(const db::Database& db, const UpdatePaymentRequest& request) {
    VELDANA_TRY_ASSIGN(auto id, parse_invoice_id(request.invoice_id, "request.invoice_id"));
    // An administrator records the payment of any studio's invoice, on that studio.
    const Document filter{{"_id", id}};
    VELDANA_TRY_ASSIGN(auto current, find_one(db, filter));
    if (!current) return AppError::unknown("Invoice not found");
    // Used twice, before the update and after one that matched nothing, so that both refusals read
    // alike. Pending, overdue and unknown statuses pass.
    auto refused = [&](const Invoice& inv) -> std::optional<AppError> {
        if (inv.status.kind() == InvoiceStatus::Kind::Paid)
            return AppError::validation("invoice " + inv.invoice_number + " is already paid");
        if (inv.status.kind() == InvoiceStatus::Kind::Cancelled)
            return AppError::validation("invoice " + inv.invoice_number + " is cancelled");
        return std::nullopt;
    };
    if (auto e = refused(*current)) return *e;

    PaymentRecord record;
    record.id = bson::ObjectId::generate().to_hex();
    // Amount and currency come from the stored invoice; the request has no field for either.
    record.amount = current->costs.total;
    record.currency = current->costs.currency;
    record.payment_method = request.payment_method.value_or("Online");
    record.transaction_id = request.transaction_id;
    if (request.payment_date) {
        // Parsed before anything is written, so an unreadable date leaves the invoice untouched.
        auto when = datetime::parse(*request.payment_date);
        if (!when) return AppError::validation("payment_date is no RFC 3339 date-time: " + when.error().text());
        record.payment_date = *when;
    } else {
        record.payment_date = datetime::UtcTime::now();
    }
    record.status = "completed";
    record.notes = request.notes;

    // The status condition makes the check and the update one step: of two
    // payments racing on one invoice, only the first one lands.
    Document guarded = filter;
    guarded.append("status", Document{{"$nin", bson::Array{"paid", "cancelled"}}});
    // Status, dates and the new record go into one update of one document, which MongoDB applies
    // as a whole. The dates are stored as text because read_datetime_text accepts only strings.
    const Document update{{"$set", Document{{"status", "paid"},
                                            {"paid_date", datetime::format(record.payment_date)},
                                            {"updated_at", datetime::format(datetime::UtcTime::now())}}},
                          {"$push", Document{{"payment_records", to_bson(record)}}}};
    VELDANA_TRY_ASSIGN(auto updated, invoices_collection(db).update_one(guarded, update));

    VELDANA_TRY_ASSIGN(auto after, find_one(db, filter));
    // No match means the invoice was paid, cancelled or removed since the first read. If two calls
    // both read "pending", the second finds "paid" here and is refused like a late caller.
    if (updated.matched_count == 0) {
        if (after)
            if (auto e = refused(*after)) return *e;
        return AppError::unknown("Invoice not found after update");
    }
    if (!after) return AppError::unknown("Invoice not found after update");
    return PaymentOutcome{std::move(*after), std::move(record)};
}

// The studio id at the top level is plain hex or null, whereas the ids inside the invoice are
// written as {"$oid": hex}.
Json to_json(const PaymentOutcome& outcome) {
    return {{"success", true},
            {"message", "Payment recorded successfully"},
            {"studio_id", outcome.invoice.studio_id ? Json(outcome.invoice.studio_id->to_hex()) : Json(nullptr)},
            {"invoice", billing::to_json(outcome.invoice)},
            {"payment_record", billing::to_json(outcome.record)}};
}

} // namespace veldana::billing::invoices
