/*
 * Records an attempt's start in the queue journal; a failed write is logged as a warning and the
 * attempt goes ahead regardless.
 */
#include "background/work_context.hpp"

#include "logging/log.hpp"

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::background::manager";

} // namespace

void WorkContext::record_attempt_start(JobStore& store) const {
    if (auto st = journal.record_changes(store, false); !st)
        log::warn(kTarget, "attempt start not recorded", {{"error", st.error().display()}});
}

} // namespace veldana::background
