#pragma once

#include "commands/dispatch.hpp"
#include "photos/object_ledger.hpp"

// The ledger the commands that store objects claim their keys in, with the
// deletion sweeper woken when a write leaves objects to clean up.
namespace veldana::commands {

// Empty (false) when the program has no database.
photos::ObjectLedger ledger_of(const Call& call);

} // namespace veldana::commands
