#pragma once

#include "background/job.hpp"
#include "background/job_queue.hpp"
#include "background/job_store.hpp"
#include "background/journal.hpp"
#include "background/options.hpp"
#include "background/progress.hpp"
#include "error/result.hpp"
#include "rt/cancellation.hpp"

#include <functional>
#include <optional>
#include <string>

// What the workers, their attempts and the stuck detector share beside the
// queue and the job tables they work on: the peers, the options, the progress
// channel and the queue journal.
namespace veldana::background {

struct WorkContext {
    const ManagerDeps& deps;
    const ManagerOptions& options;
    ProgressSender& progress;
    QueueJournal& journal;
    rt::CancellationToken token; // the manager's: a call that must outlive an attempt ends with it
    // Queues the face job of a stored photo, on the disk with the next sync.
    std::function<Result<std::string>(FacePayload, std::optional<std::string>)> queue_face;

    // Never waits; dropped when nobody listens.
    void broadcast(ProgressEvent event) const { progress.send(std::move(event)); }
    // An attempt counts from its start: it is in the journal before it runs,
    // so that a process that dies during it does not give the job its
    // attempt back.
    void record_attempt_start(JobStore& store) const;
};

// The parts the manager hands the replay and the statistics loop when it
// starts them: the job tables, the two queues and the context (which holds
// the journal).
struct ManagerParts {
    JobStore& store;
    const Queues& queues;
    const WorkContext& context;
};

} // namespace veldana::background
