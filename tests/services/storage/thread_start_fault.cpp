#include "thread_start_fault.hpp"

#include <cerrno>
#include <dlfcn.h>
#include <pthread.h>

namespace thread_start_fault {

namespace {
thread_local int allowed = -1;
} // namespace

void allow(int starts) { allowed = starts; }

} // namespace thread_start_fault

// The executable's own definition comes first in symbol lookup, also for the
// C++ runtime's std::thread; the C library's is the next one.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    int& allowed = thread_start_fault::allowed;
    if (allowed == 0) return EAGAIN;
    if (allowed > 0) --allowed;
    return real(thread, attr, start, arg);
}
