#pragma once

#include "background/snapshot.hpp"
#include "rt/cancellation.hpp"

// The queues' state across starts: the snapshot and the journal replayed into
// the queues at a start, and the loop that keeps them on disk.
namespace veldana::background {

class BackgroundManager;

// One-shot: loads the snapshot and its journals, re-registers their jobs (jobs
// whose event is missing are kept aside, held), folds them into a new
// snapshot, starts the snapshot loop, re-queues the ids and resumes the folder
// walks a crash cut short.
void replay_snapshot(BackgroundManager& m);

// Every snapshot period until the token is cancelled, except after the exit
// flush: records what changed in the journal (nothing when nothing did), and
// folds the journal into the snapshot once it outgrows it.
void run_snapshot_loop(BackgroundManager& m, const rt::CancellationToken& token);

} // namespace veldana::background
