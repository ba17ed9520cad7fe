/*
 * Binds four commands that read invoices or payments and one that records a payment. The reads
 * take the user id from require_auth, not from the call's arguments, and pass it to every query.
 * Recording a payment needs an administrator instead and hands only the decoded request to the
 * billing code. Failures at any step become the command's error.
 */
#include "commands/invoices.hpp"

#include "auth/guard.hpp"
#include "billing/invoices.hpp"
#include "db/connection.hpp"

namespace veldana::commands {

namespace {

namespace inv = billing::invoices;
using auth::AuthService;
using db::DatabaseConnection;
using shell::Json;

// Serves the four reads, with the to_json overload chosen by T. The call is qualified, so
// argument-dependent lookup does not help: an overload for a new result type must be declared in
// billing by the headers included above.
template <typename T>
Outcome as_json(Result<T> r) {
    if (!r) return r.error();
    return Json(billing::to_json(*r));
}

} // namespace

Status register_invoices(Registry& r) {
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "get_all_invoices", [](DatabaseConnection& db, AuthService& auth, Call&) -> Outcome {
            auto user = auth::require_auth(auth);
            if (!user) return user.error();
            return as_json(inv::all_invoices(db.database(), user->user_id));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "get_pending_invoices", [](DatabaseConnection& db, AuthService& auth, Call&) -> Outcome {
            auto user = auth::require_auth(auth);
            if (!user) return user.error();
            return as_json(inv::pending_invoices(db.database(), user->user_id));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "get_invoice_by_id", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            auto user = auth::require_auth(auth);
            if (!user) return user.error();
            return as_json(inv::invoice_by_id(db.database(), user->user_id, call.args().text("invoiceId")));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "get_payment_records", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            auto user = auth::require_auth(auth);
            if (!user) return user.error();
            // The invoice id is optional here, unlike in get_invoice_by_id, and its absence is
            // passed on to the query.
            return as_json(inv::payment_records(db.database(), user->user_id, call.args().opt_text("invoiceId")));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "update_invoice_payment", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            // Decoding comes before the administrator check, so a malformed request is answered as
            // an invalid argument whoever sends it. Nothing has been recorded at that point.
            auto request = inv::read_update_payment_request(call.args().object("request"));
            if (!request) {
                return Outcome::rejection(invalid_args_text("request", "update_invoice_payment", request.error()));
            }
            // Recording money received is an administrator's act.
            auto user = auth::require_admin(auth);
            if (!user) return user.error();
            auto outcome = inv::record_payment(db.database(), *request);
            if (!outcome) return outcome.error();
            // Does not go through as_json, because this to_json belongs to billing::invoices and
            // not to billing.
            return Json(inv::to_json(*outcome));
        })));
    return ok_status();
}

} // namespace veldana::commands
