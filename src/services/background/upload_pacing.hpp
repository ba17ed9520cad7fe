#pragma once

#include "rt/cancellation.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

// How many uploads the line takes at once. When photos cross it slowly while
// others run beside them, the line is the limit: more uploads at once only
// split it thinner, so that each photo stays longer on the wire. A slow photo
// gives one place up; a fast one takes one back. The queue's own concurrency
// stays the ceiling; this only holds uploads back below it.
namespace veldana::background {

// Below this per upload, the line is the limit; above the fast mark there is
// room again. Four times apart, so that a step down never makes the next
// photo count as fast by itself.
inline constexpr std::uint64_t kSlowUploadBytesPerSecond = 32 * 1024;
inline constexpr std::uint64_t kFastUploadBytesPerSecond = 128 * 1024;
// Smaller photos take as long as a round trip, whatever the line: not a measure.
inline constexpr std::uint64_t kPacedUploadBytes = 1024 * 1024;

class UploadPacing {
    struct State;

public:
    // One running upload; its place is given back when it goes.
    class Ticket {
    public:
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class UploadPacing;
        explicit Ticket(std::shared_ptr<State> st) : st_(std::move(st)) {}
        void release();
        std::shared_ptr<State> st_;
    };

    explicit UploadPacing(std::size_t most);

    // Waits while as many uploads run as the line takes; none when the token ends first.
    std::optional<Ticket> admit(const rt::CancellationToken& token);
    // One photo of `bytes` that took `took` to cross the line, measured while its ticket is held.
    void record(std::uint64_t bytes, std::chrono::nanoseconds took);
    // Uploads let run at once now.
    std::size_t limit() const;

private:
    std::shared_ptr<State> st_;
};

} // namespace veldana::background
