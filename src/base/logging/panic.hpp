#pragma once

#include <functional>
#include <optional>
#include <string>

// Unrecoverable errors. panic() runs the process-wide panic hook on the calling
// thread, lets the log writer finish, and ends the process with exit code 101.
// Uncaught exceptions take the same road through std::terminate.
namespace veldana::logging {

struct PanicInfo {
    std::string location;               // "file:line:column"
    std::optional<std::string> payload; // nullopt when the payload was not text
    std::string thread;                 // the panicking thread's display name
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Where panic() was called. In place of std::source_location, which libstdc++ builds on a built-in
// that clang gained only in release 15; these three built-ins exist in GCC and clang alike.
struct CallSite {
    const char* file;
    unsigned line;
    unsigned column;
    static constexpr CallSite current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                      unsigned column = __builtin_COLUMN()) {
        return {file, line, column};
    }
};

// Installs `hook` and returns the one it replaces.
PanicHook set_panic_hook(PanicHook hook);
// Writes "thread '{name}' panicked at {location}:\n{payload}\n" to standard error.
void default_panic_hook(const PanicInfo& info);

[[noreturn]] void panic(std::string message, CallSite where = CallSite::current());

// Routes uncaught exceptions (and std::terminate in general) into the panic road.
void install_terminate_handler();

// The call stack of the calling thread when VELDANA_BACKTRACE is set to
// anything but "0"; else a short text saying capture is disabled.
std::string capture_backtrace();

// The calling thread's name; "main" for the main thread, and "ThreadId({tid})"
// for a thread that never got a name of its own.
std::string thread_display_name();

} // namespace veldana::logging
