/*
 * Pauses both job queues and settles them on construction, then on destruction clears what
 * gathered meanwhile and restores each queue's earlier pause state.
 */
#include "background/queue_hold.hpp"

#include "background/manager.hpp"
#include "logging/log.hpp"

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::commands::maintenance";

std::size_t cancelled_jobs(const BackgroundManager& bg) {
    const auto s = bg.compute_queue_stats();
    return s.upload.cancelled + s.face.cancelled;
}

} // namespace

QueueHold::QueueHold(std::shared_ptr<BackgroundManager> bg, const rt::CancellationToken& token,
                     std::chrono::milliseconds limit)
    : bg_(std::move(bg)) {
    if (!bg_) return;
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        // Read before the pause below overwrites it; the destructor resumes only queues that were
        // running here.
        was_paused_[i] = bg_->paused(kKinds[i]);
        bg_->set_paused(kKinds[i], true);
    }
    const std::size_t before = cancelled_jobs(*bg_);
    idle_ = bg_->settle(limit, token);
    const std::size_t after = cancelled_jobs(*bg_);
    // The counts are unsigned, so a total that shrank meanwhile must not be subtracted: 4 then 9
    // gives 5, 4 then 2 gives 0.
    cancelled_ = after > before ? after - before : 0;
    if (!idle_) {
        const auto s = bg_->compute_queue_stats();
        log::warn(kTarget, "job queues still busy when the wipe started",
                  {{"upload_running", s.upload.running}, {"face_running", s.face.running}});
    }
}

QueueHold::~QueueHold() {
    if (!bg_) return;
    // Jobs queued while the wipe ran name records that are gone now.
    bg_->cancel_all(Scope::all());
    bg_->clear_completed(Scope::all());
    // Resuming comes last, so no queue restarts before the leftover jobs are cancelled.
    for (std::size_t i = 0; i < kKinds.size(); ++i)
        if (!was_paused_[i]) bg_->set_paused(kKinds[i], false);
}

} // namespace veldana::background
