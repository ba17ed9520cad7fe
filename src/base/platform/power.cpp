/*
 * Holds a logind sleep inhibitor while the latest request asks for it. Callers only push requests
 * onto a queue; run, on the object's own thread, takes them in order and calls engage or release,
 * so the slow bus call never holds up a caller. The mutex guards the queue, busy_ and writes to
 * the descriptor, and one condition variable serves both the worker and settle.
 */
#include "platform/power.hpp"

#include "logging/log.hpp"

#include <dbus/dbus.h>
#include <unistd.h>

namespace veldana::platform::power {

namespace {

constexpr std::string_view kTarget = "veldana_lib::platform";

// Inhibit("sleep", who, why, "block") on logind; the descriptor it answers
// holds the inhibitor until it is closed.
int take_inhibitor(std::string& error) {
    DBusError err;
    dbus_error_init(&err);
    // A private connection belongs to this call alone, so it must be closed as well as
    // unreferenced at the end.
    DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
    if (!conn) {
        error = err.message ? err.message : "no system bus";
        dbus_error_free(&err);
        return -1;
    }
    // libdbus by default ends the process when a bus connection drops.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    int fd = -1;
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "Inhibit");
    const char* what = "sleep";
    const char* who = "Veldana";
    const char* why = "Photos are uploading or being processed";
    const char* mode = "block";
    if (call && dbus_message_append_args(call, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                                         DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID)) {
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, 5000, &err);
        if (reply) {
            // libdbus hands out a duplicate of the descriptor, so it outlives the reply and the
            // connection, and the caller must close it.
            if (!dbus_message_get_args(reply, &err, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) fd = -1;
            dbus_message_unref(reply);
        }
        if (fd < 0) error = err.message ? err.message : "logind gave no inhibitor";
    } else {
        error = "out of memory";
    }
    if (call) dbus_message_unref(call);
    dbus_error_free(&err);
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return fd;
}

} // namespace

// thread_ is the last member declared, so all that run uses is built before the thread starts.
KeepAwake::KeepAwake() : thread_([this](std::stop_token stop) { run(stop); }) {}

KeepAwake::~KeepAwake() {
    thread_.request_stop();
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (inhibitor_fd_ >= 0) ::close(inhibitor_fd_);
}

void KeepAwake::set_system_required(bool required) {
    {
        rt::MutexLock lock(mutex_);
        requests_.push_back(required);
    }
    cv_.notify_all();
}

void KeepAwake::settle() {
    rt::MutexLock lock(mutex_);
    cv_.wait(lock, [&]() VELDANA_REQUIRES(mutex_) { return requests_.empty() && !busy_; });
}

bool KeepAwake::holding() const {
    rt::MutexLock lock(mutex_);
    return inhibitor_fd_ >= 0;
}

void KeepAwake::run(std::stop_token stop) {
    rt::MutexLock lock(mutex_);
    for (;;) {
        // After a stop request the wait still returns true while requests are queued, so they are
        // carried out before the thread ends.
        if (!cv_.wait(lock, stop, [&]() VELDANA_REQUIRES(mutex_) { return !requests_.empty(); })) return;
        const bool required = requests_.front();
        requests_.pop_front();
        // Set before the lock goes, or settle could see an empty queue while the request is still
        // under way.
        busy_ = true;
        lock.unlock();
        if (required)
            engage();
        else
            release();
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

void KeepAwake::engage() {
    // Requests are not counted: true, true, false takes one inhibitor and drops it. Only this
    // thread writes the descriptor while it runs, so this read needs no lock.
    if (inhibitor_fd_ >= 0) return;
    std::string error;
    const int fd = take_inhibitor(error);
    if (fd < 0) {
        if (!warned_) log::warn(kTarget, "power: keep-awake unavailable; the computer may sleep", {{"error", error}});
        warned_ = true;
        return;
    }
    rt::MutexLock lock(mutex_);
    inhibitor_fd_ = fd;
}

void KeepAwake::release() {
    rt::MutexLock lock(mutex_);
    if (inhibitor_fd_ < 0) return;
    ::close(inhibitor_fd_);
    inhibitor_fd_ = -1;
}

} // namespace veldana::platform::power
