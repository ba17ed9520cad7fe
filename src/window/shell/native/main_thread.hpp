#pragma once

#include <functional>

// Runs work on the GTK main thread, the thread that called `bind_main_thread`.
namespace veldana::shell::native {

void bind_main_thread();
bool on_main_thread();

// Queued behind everything queued before it; never runs inline.
void post_to_main(std::function<void()> fn);

// Inline on the main thread; elsewhere queued and waited for. False when the
// main loop has ended, in which case `fn` does not run.
bool run_on_main(const std::function<void()>& fn);

// After the loop has ended no further work is waited for.
void main_loop_ended();

} // namespace veldana::shell::native
