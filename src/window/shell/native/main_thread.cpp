#include "shell/native/main_thread.hpp"

#include "rt/mutex.hpp"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

namespace veldana::shell::native {

namespace {

// The one GTK main thread of the process; GTK itself has exactly one.
std::atomic<std::thread::id> g_main_id{};
std::atomic<bool> g_loop_ended{false};

struct Waiter {
    rt::Mutex mutex;
    std::condition_variable_any cv;
    bool done VELDANA_GUARDED_BY(mutex) = false;
};

} // namespace

void bind_main_thread() {
    g_main_id = std::this_thread::get_id();
    g_loop_ended = false;
}

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void main_loop_ended() { g_loop_ended = true; }

void post_to_main(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool run_on_main(const std::function<void()>& fn) {
    if (on_main_thread()) {
        fn();
        return true;
    }
    if (g_loop_ended) return false;
    auto waiter = std::make_shared<Waiter>();
    post_to_main([waiter, fn] {
        fn();
        {
            rt::MutexLock lock(waiter->mutex);
            waiter->done = true;
        }
        waiter->cv.notify_all();
    });
    rt::MutexLock lock(waiter->mutex);
    // Polls the end of the loop so that a caller is never left waiting on a
    // loop that will not run its task.
    while (!waiter->cv.wait_for(lock, std::chrono::milliseconds(100),
                                [&]() VELDANA_REQUIRES(waiter->mutex) { return waiter->done; })) {
        if (g_loop_ended) return false;
    }
    return true;
}

} // namespace veldana::shell::native
