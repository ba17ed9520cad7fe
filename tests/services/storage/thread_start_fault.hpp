#pragma once

// Makes thread starts fail as they do when the system has no threads left
// (pthread_create answers EAGAIN), for threads started by the calling thread
// only. The test executable that links thread_start_fault.cpp takes over
// pthread_create for this.
namespace thread_start_fault {

// The next `starts` threads this thread starts come up, every later one fails;
// a negative count lets all of them start again.
void allow(int starts);

} // namespace thread_start_fault
