#include "background/worker.hpp"

namespace veldana::background {

void run_worker(JobQueue& queue, JobStore& store, const WorkContext& ctx, AttemptFn attempt,
                const rt::CancellationToken& token) {
    for (;;) {
        auto id = queue.ids().recv(token);
        if (!id) return;
        // Read once per id, before the wait for a permit.
        if (queue.held()) {
            queue.park(std::move(*id));
            continue;
        }
        auto permit = queue.permits().acquire(token);
        if (!permit) {
            if (token.is_cancelled() || queue.permits().is_closed()) return;
            continue;
        }
        // Within the permits, as many uploads as the line takes.
        std::optional<UploadPacing::Ticket> paced;
        if (auto* pacing = queue.pacing(); pacing && !(paced = pacing->admit(token))) return;
        const std::uint64_t serial = queue.next_serial();
        // The entry goes in before the task starts, so that a quick attempt
        // that removes it leaves nothing behind.
        store.abort_handles.insert(*id, AttemptHandle{serial, {}});
        auto task = queue.attempts().spawn(
            [&queue, &store, &ctx, id = *id, serial, attempt, permit = std::move(*permit), paced = std::move(paced)](
                const rt::CancellationToken& t) mutable { attempt(queue, store, ctx, id, serial, t); });
        store.abort_handles.with(*id, [&](AttemptHandle* slot) {
            if (slot && slot->serial == serial) slot->task = task;
            return 0;
        });
    }
}

} // namespace veldana::background
