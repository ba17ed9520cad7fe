#pragma once

#include <signal.h>

// The process's stop signals (SIGINT, SIGTERM) and broken pipes. The stop
// signals are blocked in every thread and taken by one that waits for them.
namespace veldana::platform::signals {

// Blocks the stop signals in the calling thread, and so in every thread it
// starts later, then routes them (below). Call it before any thread exists.
sigset_t block_stop_signals();

// With the stop signals blocked: a thread that still takes them (one a library
// started before) hands them on instead of dying of them.
void route_stop_signals();

// A closed standard output or a peer that hung up must not end the process.
void ignore_broken_pipes();

} // namespace veldana::platform::signals
