/*
 * Builds the object ledger on the managed database, with a callback that wakes the deletion
 * sweeper.
 */
#include "commands/object_ledger.hpp"

#include "background/deletion_queue.hpp"
#include "db/connection.hpp"

namespace veldana::commands {

photos::ObjectLedger ledger_of(const Call& call) {
    auto db = call.app().state<db::DatabaseConnection>();
    if (!db) return {};
    // Held weakly so that a ledger does not keep the sweeper alive; once it is gone, or if none is
    // managed, the callback does nothing.
    std::weak_ptr<background::DeletionSweeper> sweeper = call.app().state<background::DeletionSweeper>();
    return background::object_ledger(db->db(), [sweeper] {
        if (auto s = sweeper.lock()) s->wake();
    });
}

} // namespace veldana::commands
