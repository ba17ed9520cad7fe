#pragma once

#include <functional>
#include <optional>
#include <source_location>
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

// Where panic() was called. std::source_location where the library has it; libstdc++ builds it on a
// built-in that clang gained only in release 15, and there the three older built-ins stand in.
struct CallSite {
    const char* file;
    unsigned line;
    unsigned column;
#if defined(__cpp_lib_source_location)
    static constexpr CallSite current(std::source_location at = std::source_location::current()) {
        return {at.file_name(), at.line(), at.column()};
    }
#else
    static constexpr CallSite current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                      unsigned column = __builtin_COLUMN()) {
        return {file, line, column};
    }
#endif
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
