#include "background/worker.hpp"

namespace veldana::background {

void run_worker(BackgroundManager& m, JobKind kind, AttemptFn attempt, const rt::CancellationToken& token) {
    auto& queue = m.queue(kind);
    for (;;) {
        auto id = queue.recv(token);
        if (!id) return;
        // Read once per id, before the wait for a permit.
        if (m.held(kind)) {
            m.park(kind, std::move(*id));
            continue;
        }
        auto permit = m.permits(kind).acquire(token);
        if (!permit) {
            if (token.is_cancelled() || m.permits(kind).is_closed()) return;
            continue;
        }
        // Within the permits, as many uploads as the line takes.
        std::optional<UploadPacing::Ticket> paced;
        if (kind == JobKind::Upload && !(paced = m.upload_pacing().admit(token))) return;
        const std::uint64_t serial = m.next_serial();
        // The entry goes in before the task starts, so that a quick attempt
        // that removes it leaves nothing behind.
        m.store().abort_handles.insert(*id, AttemptHandle{serial, {}});
        auto task = m.attempts(kind).spawn(
            [&m, id = *id, serial, attempt, permit = std::move(*permit),
             paced = std::move(paced)](const rt::CancellationToken& t) mutable { attempt(m, id, serial, t); });
        m.store().abort_handles.with(*id, [&](AttemptHandle* slot) {
            if (slot && slot->serial == serial) slot->task = task;
            return 0;
        });
    }
}

} // namespace veldana::background
