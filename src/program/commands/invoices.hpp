#pragma once

#include "commands/dispatch.hpp"

// The studio's invoices and payments: get_all_invoices, get_pending_invoices,
// get_invoice_by_id, get_payment_records and update_invoice_payment.
namespace veldana::commands {

Status register_invoices(Registry& r);

} // namespace veldana::commands
