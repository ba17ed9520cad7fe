#pragma once

#include <mutex>
#include <shared_mutex>

// Mutexes and locks the compiler checks: clang's thread-safety analysis (-Wthread-safety) proves
// that every member marked VELDANA_GUARDED_BY(m) is touched only with m held. Other compilers
// build the same code unchecked.
#if defined(__clang__)
#define VELDANA_TSA(x) __attribute__((x))
#else
#define VELDANA_TSA(x)
#endif

#define VELDANA_CAPABILITY(x) VELDANA_TSA(capability(x))
#define VELDANA_SCOPED_CAPABILITY VELDANA_TSA(scoped_lockable)
#define VELDANA_GUARDED_BY(x) VELDANA_TSA(guarded_by(x))
#define VELDANA_PT_GUARDED_BY(x) VELDANA_TSA(pt_guarded_by(x))
#define VELDANA_REQUIRES(...) VELDANA_TSA(requires_capability(__VA_ARGS__))
#define VELDANA_REQUIRES_SHARED(...) VELDANA_TSA(requires_shared_capability(__VA_ARGS__))
#define VELDANA_ACQUIRE(...) VELDANA_TSA(acquire_capability(__VA_ARGS__))
#define VELDANA_ACQUIRE_SHARED(...) VELDANA_TSA(acquire_shared_capability(__VA_ARGS__))
#define VELDANA_RELEASE(...) VELDANA_TSA(release_capability(__VA_ARGS__))
#define VELDANA_RELEASE_SHARED(...) VELDANA_TSA(release_shared_capability(__VA_ARGS__))
#define VELDANA_RELEASE_GENERIC(...) VELDANA_TSA(release_generic_capability(__VA_ARGS__))
#define VELDANA_EXCLUDES(...) VELDANA_TSA(locks_excluded(__VA_ARGS__))

namespace veldana::rt {

class VELDANA_CAPABILITY("mutex") Mutex {
public:
    void lock() VELDANA_ACQUIRE() { m_.lock(); }
    void unlock() VELDANA_RELEASE() { m_.unlock(); }

private:
    std::mutex m_;
};

class VELDANA_CAPABILITY("shared mutex") SharedMutex {
public:
    void lock() VELDANA_ACQUIRE() { m_.lock(); }
    void unlock() VELDANA_RELEASE() { m_.unlock(); }
    void lock_shared() VELDANA_ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() VELDANA_RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

// Holds a Mutex (or a SharedMutex alone) for its scope. It may be released and taken again inside
// it, which is what std::condition_variable_any does with it while it waits.
template <typename M>
class VELDANA_SCOPED_CAPABILITY BasicLock {
public:
    explicit BasicLock(M& m) VELDANA_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~BasicLock() VELDANA_RELEASE() {
        if (held_) m_.unlock();
    }
    BasicLock(const BasicLock&) = delete;
    BasicLock& operator=(const BasicLock&) = delete;

    void lock() VELDANA_ACQUIRE() {
        m_.lock();
        held_ = true;
    }
    void unlock() VELDANA_RELEASE() {
        held_ = false;
        m_.unlock();
    }

private:
    M& m_;
    bool held_ = true;
};

using MutexLock = BasicLock<Mutex>;
using WriteLock = BasicLock<SharedMutex>;

// Holds a SharedMutex shared, for readers, for its scope.
class VELDANA_SCOPED_CAPABILITY ReadLock {
public:
    explicit ReadLock(SharedMutex& m) VELDANA_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~ReadLock() VELDANA_RELEASE() { m_.unlock_shared(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    SharedMutex& m_;
};

} // namespace veldana::rt
