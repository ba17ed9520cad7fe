#pragma once

#include "rt/mutex.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>

// Keeping the computer awake while background work is pending: a logind sleep
// inhibitor held over the system bus. Without a system bus (or without logind)
// the request is logged once and the program goes on.
namespace veldana::platform::power {

// What the job statistics drive: engaged while jobs wait or run.
class PowerRequest {
public:
    virtual ~PowerRequest() = default;
    virtual void set_system_required(bool required) = 0;
};

// The inhibitor is taken and dropped on one fixed thread of this object, so
// that a release always undoes the engage that went before it.
class KeepAwake : public PowerRequest {
public:
    KeepAwake();
    ~KeepAwake() override;
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // Queued for the object's thread; returns at once.
    void set_system_required(bool required) override;
    // Waits until the requests queued so far are carried out (for tests).
    void settle();
    bool holding() const;

private:
    void run(std::stop_token stop);
    void engage();
    void release();

    mutable rt::Mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<bool> requests_ VELDANA_GUARDED_BY(mutex_);
    bool busy_ VELDANA_GUARDED_BY(mutex_) = false;
    int inhibitor_fd_ = -1; // touched only by the thread
    bool warned_ = false;   // touched only by the thread
    std::jthread thread_;
};

} // namespace veldana::platform::power
