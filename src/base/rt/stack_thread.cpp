/*
 * Runs a body on a joinable POSIX thread of a chosen stack size, passing it through a captureless
 * lambda as the C entry point.
 */
#include "rt/stack_thread.hpp"

#include <pthread.h>

namespace veldana::rt::stack_thread {

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    // std::thread cannot set a stack size; a raw POSIX thread can.
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_t thread;
    bool created = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                   pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attr);
    // The new thread holds only a pointer to the caller's `body`, so this function must not return
    // before it ends.
    if (created) pthread_join(thread, nullptr);
    return created;
}

} // namespace veldana::rt::stack_thread
