#pragma once

#include <cstddef>
#include <functional>

// A body that needs a deeper stack than the caller's (a large generated
// initialiser) runs on a short-lived thread of its own while the caller waits.
namespace veldana::rt::stack_thread {

// Runs `body` on a new thread with a stack of `stack_bytes` and joins it.
// False when no such thread could be created; the body has not run then.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

} // namespace veldana::rt::stack_thread
