#pragma once

#include "db/store/database.hpp"
#include "rt/cancellation.hpp"

#include <chrono>

// At start, one face job for every photo not yet marked processed.
namespace veldana::background {

class BackgroundManager;

inline constexpr std::chrono::seconds kFaceBootstrapDelay{3};

struct BootstrapCounts {
    std::uint32_t enqueued = 0;
    std::uint32_t skipped = 0;
    std::uint32_t unread = 0; // rows the cursor failed to give
    bool complete = true;     // false: the scan ended before the last photo
};

// Waits the delay, scans "photos" and queues; logs "face bootstrap done" or
// "face bootstrap scan failed", and a warning naming what it left out when rows
// could not be read or the scan ended early. Nothing when the token is
// cancelled first.
BootstrapCounts run_face_bootstrap(const db::Database& db, BackgroundManager& m, const rt::CancellationToken& token,
                                   std::chrono::milliseconds delay = kFaceBootstrapDelay);

} // namespace veldana::background
