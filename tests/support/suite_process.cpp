// What every suite's process sets up before its tests run.
#include "db/store/mongo_store.hpp"
#include "platform/signals.hpp"
#include "support/child_env.hpp"

#include <cstdlib>

namespace {

bool prepare_suite_process() {
    // A peer that went away is treated as the program treats it: a write to it
    // fails with EPIPE instead of ending the process (the HTTP library's clients
    // and servers in the suites send without MSG_NOSIGNAL).
    veldana::platform::signals::ignore_broken_pipes();
    // Children that inherit the environment keep their driver counters in
    // memory; the suite's own segment, made when the driver loaded, loses its
    // name as the program's does.
    ::setenv(veldana::test::kDriverCountersVar, veldana::test::kDriverCountersInMemory, 1);
    veldana::db::store::release_driver_counters_name();
    return true;
}

const bool suite_process_prepared = prepare_suite_process();

} // namespace
