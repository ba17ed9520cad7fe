#pragma once

#include "background/job_store.hpp"
#include "background/journal.hpp"
#include "background/options.hpp"
#include "background/snapshot.hpp"
#include "background/work_context.hpp"
#include "rt/cancellation.hpp"
#include "rt/notify.hpp"

#include <atomic>
#include <cstddef>

// The queues' state across starts: the snapshot and the journal replayed into
// the queues at a start, and the loop that keeps them on disk.
namespace veldana::background {

struct FolderWalks;

// One-shot: loads the snapshot and its journals, re-registers their jobs (jobs
// whose event is missing are kept aside, held), folds them into a new
// snapshot, starts the snapshot loop (notifies `replayed`), re-queues the ids
// and resumes the folder walks a crash cut short. Entries of the journal that
// damage took are added to `journal_lost`.
void replay_snapshot(const ManagerParts& parts, const FolderWalks& walks, std::atomic<std::size_t>& journal_lost,
                     rt::Notify& replayed);

// One tick, except after the exit flush (`frozen`): records what changed in the
// journal (nothing when nothing did), and folds the journal into the snapshot
// once it outgrows it.
void snapshot_tick(JobStore& store, QueueJournal& journal, const std::atomic<bool>& frozen);

// A tick every snapshot period until the token is cancelled.
void run_snapshot_loop(JobStore& store, QueueJournal& journal, const ManagerOptions& options,
                       const std::atomic<bool>& frozen, const rt::CancellationToken& token);

} // namespace veldana::background
