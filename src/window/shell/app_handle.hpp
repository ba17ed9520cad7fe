#pragma once

#include "error/result.hpp"
#include "rt/mutex.hpp"
#include "shell/app_context.hpp"
#include "shell/command_runtime.hpp"
#include "shell/event_hub.hpp"
#include "shell/resources.hpp"
#include "shell/state_registry.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace veldana::shell {

// What one application shares between its handles.
struct AppCore {
    explicit AppCore(AppContext ctx, std::size_t command_threads);

    AppContext context;
    StateRegistry states;
    std::shared_ptr<EventHub> events = std::make_shared<EventHub>();
    ResourceTable resources;
    CommandRuntime command_runtime;

    // The main loop's queue: tasks to run on the main thread, and an exit request.
    rt::Mutex loop_mutex;
    std::condition_variable_any loop_wake;
    std::deque<std::function<void()>> main_tasks VELDANA_GUARDED_BY(loop_mutex);
    std::optional<int> exit_request VELDANA_GUARDED_BY(loop_mutex);
    // Set while a platform event loop runs the main thread: asks it to pump.
    std::function<void()> loop_waker VELDANA_GUARDED_BY(loop_mutex);
};

// The application handle: managed states by type, window events, resources,
// the main thread and the exit. Cheap to copy; every copy is the same application.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    // The first registration of a type wins; false when the type was managed already.
    template <typename T>
    bool manage(std::shared_ptr<T> value) const {
        return core_->states.manage<T>(std::move(value));
    }
    template <typename T>
    bool manage(T value) const {
        return core_->states.manage<T>(std::move(value));
    }
    // The managed state of type T, or null.
    template <typename T>
    std::shared_ptr<T> state() const {
        return core_->states.get<T>();
    }

    // To every connected page in order, then to the back end's listeners.
    Status emit(std::string_view event, const Json& payload) const { return core_->events->emit(event, payload); }
    Status emit_to(std::string_view window, std::string_view event, const Json& payload) const {
        return core_->events->emit_to(window, event, payload);
    }
    Status emit_to_pages(std::string_view event, const Json& payload) const {
        return core_->events->emit_to_pages(event, payload);
    }
    Status emit_to_listeners(std::string_view event, const Json& payload) const {
        return core_->events->emit_to_listeners(event, payload);
    }
    std::uint32_t listen(std::string_view event, EventHub::Listener fn) const {
        return core_->events->listen(event, std::move(fn));
    }
    void unlisten(std::uint32_t id) const { core_->events->unlisten(id); }

    // Asks the main loop to exit with this code; the run-event callback hears
    // ExitRequested first and may keep the application running.
    void exit(int code) const;
    void run_on_main_thread(std::function<void()> task) const;
    // Starts a task on the shell's command runtime; its token is cancelled when
    // the runtime stops.
    void spawn_command(CommandRuntime::Task task) const { core_->command_runtime.spawn(std::move(task)); }

    const AppContext& context() const { return core_->context; }
    ResourceTable& resources() const { return core_->resources; }
    EventHub& events() const { return *core_->events; }
    const std::shared_ptr<EventHub>& event_hub() const { return core_->events; }
    const std::shared_ptr<AppCore>& core() const { return core_; }

private:
    std::shared_ptr<AppCore> core_;
};

} // namespace veldana::shell
