#pragma once

// libmongoc, loaded by the program and by every helper the suites run, keeps
// counters in a /dev/shm segment named after its pid. A process killed before
// it drops that name leaves the segment behind, and a later process given the
// same pid writes a warning about it to standard error. Processes the suites
// start keep their counters in memory, so no earlier run's leftovers reach
// what a test reads from them.
namespace veldana::test {

inline constexpr const char* kDriverCountersVar = "MONGOC_DISABLE_SHM";
inline constexpr const char* kDriverCountersInMemory = "1";

} // namespace veldana::test
