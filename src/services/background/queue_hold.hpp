#pragma once

#include "background/job.hpp"
#include "rt/cancellation.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

// Keeps the job queues from writing while their records are wiped.
namespace veldana::background {

class BackgroundManager;

// How long a hold waits for the running attempts to notice their cancellation.
inline constexpr std::chrono::seconds kHoldIdleLimit{30};

// Both queues paused, every job cancelled and the running attempts waited for
// while it lives. On release the jobs queued meanwhile (a folder walk, a
// finishing upload's face job) are cancelled too, the finished ones leave the
// tables and each queue is resumed unless it was paused before. Holds nothing
// without a manager.
class QueueHold {
public:
    QueueHold(std::shared_ptr<BackgroundManager> bg, const rt::CancellationToken& token,
              std::chrono::milliseconds limit = kHoldIdleLimit);
    ~QueueHold();
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;

    // The jobs the hold cancelled as it began.
    std::size_t cancelled() const { return cancelled_; }
    // False when an attempt was still running as the wipe began.
    bool idle() const { return idle_; }

private:
    static constexpr std::array kKinds{JobKind::Upload, JobKind::Face};

    std::shared_ptr<BackgroundManager> bg_;
    std::array<bool, kKinds.size()> was_paused_{};
    std::size_t cancelled_ = 0;
    bool idle_ = true;
};

} // namespace veldana::background
