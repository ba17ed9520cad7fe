/*
 * Holds uploads back by a limit that follows the measured speed of the line. An upload waits in
 * admit for a Ticket, reports its speed through record while holding it, and gives the place back
 * when the Ticket goes. The limit and the running count share one mutex, and a change that makes
 * room wakes the waiters.
 */
#include "background/upload_pacing.hpp"

#include "logging/log.hpp"
#include "rt/mutex.hpp"

#include <algorithm>
#include <condition_variable>

namespace veldana::background {

namespace {
constexpr std::string_view kTarget = "veldana_lib::background::upload_pacing";
} // namespace

// Shared with the tickets, so one that outlives its UploadPacing can still give its place back.
struct UploadPacing::State {
    // At least 1, as with a limit of 0 admit would wait until cancelled. this->most is the raised
    // value, not the parameter.
    explicit State(std::size_t most) : most(std::max<std::size_t>(1, most)), limit(this->most) {}
    const std::size_t most;
    rt::Mutex mutex;
    std::condition_variable_any cv;
    std::size_t limit VELDANA_GUARDED_BY(mutex);
    std::size_t running VELDANA_GUARDED_BY(mutex) = 0;
};

UploadPacing::UploadPacing(std::size_t most) : st_(std::make_shared<State>(most)) {}

UploadPacing::Ticket& UploadPacing::Ticket::operator=(Ticket&& o) noexcept {
    // The place held so far is given back before the other is taken over.
    if (this != &o) {
        release();
        st_ = std::move(o.st_);
    }
    return *this;
}

UploadPacing::Ticket::~Ticket() { release(); }

void UploadPacing::Ticket::release() {
    // A moved-from or released ticket holds no state, so a place is never given back twice.
    if (!st_) return;
    {
        rt::MutexLock lock(st_->mutex);
        --st_->running;
    }
    st_->cv.notify_all();
    st_.reset();
}

std::optional<UploadPacing::Ticket> UploadPacing::admit(const rt::CancellationToken& token) {
    rt::MutexLock lock(st_->mutex);
    const bool room = st_->cv.wait(lock, token.stop_token(),
                                   [&]() VELDANA_REQUIRES(st_->mutex) { return st_->running < st_->limit; });
    // Without room here, the token was cancelled; a cancelled token still gets a ticket if there
    // is room.
    if (!room) return std::nullopt;
    ++st_->running;
    return Ticket(st_);
}

void UploadPacing::record(std::uint64_t bytes, std::chrono::nanoseconds took) {
    if (bytes < kPacedUploadBytes) return;
    const double secs = std::max(std::chrono::duration<double>(took).count(), 1e-6);
    const double rate = static_cast<double>(bytes) / secs;
    std::size_t before, after;
    {
        rt::MutexLock lock(st_->mutex);
        before = st_->limit;
        if (rate < static_cast<double>(kSlowUploadBytesPerSecond)) {
            // From the uploads running now (this one among them), not from a limit never reached.
            const std::size_t now = std::min(st_->limit, st_->running);
            // Limit 8 with 3 running becomes 2; with 1 running it stays at 1. Uploads already
            // running go on.
            st_->limit = now > 1 ? now - 1 : 1;
        } else if (rate > static_cast<double>(kFastUploadBytesPerSecond)) {
            st_->limit = std::min(st_->most, st_->limit + 1);
        }
        after = st_->limit;
    }
    if (after > before) st_->cv.notify_all();
    if (after != before) {
        log::info(kTarget, after < before ? "uploads at once lowered: the line is the limit" : "uploads at once raised",
                  {{"limit", static_cast<std::uint64_t>(after)}, {"bytes_per_second", rate}});
    }
}

std::size_t UploadPacing::limit() const {
    rt::MutexLock lock(st_->mutex);
    return st_->limit;
}

} // namespace veldana::background
