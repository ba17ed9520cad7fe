/*
 * Turns panics and uncaught exceptions into a PanicInfo and one way out of the process. panic and
 * on_terminate both end in finish_panic, which runs the current hook, waits for the log and exits.
 * The hook sits in a mutex-guarded slot that set_panic_hook swaps; a per-thread flag catches a
 * panic raised while that thread is already handling one.
 */
#include "logging/panic.hpp"

#include "logging/pipeline.hpp"
#include "rt/mutex.hpp"

#include <execinfo.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace veldana::logging {

namespace {

struct HookSlot {
    rt::Mutex mu;
    PanicHook hook VELDANA_GUARDED_BY(mu) = default_panic_hook;
};

HookSlot& hook_slot() {
    static HookSlot slot;
    return slot;
}

thread_local bool t_panicking = false;

// The name every thread inherits from the process until it is given its own.
const std::string& inherited_name() {
    static const std::string name = [] {
        // Cut to 15 characters because the kernel keeps thread names to 15 plus the NUL; a longer
        // program name would otherwise never compare equal in thread_display_name.
        std::string n = program_invocation_short_name ? program_invocation_short_name : "";
        return n.substr(0, 15);
    }();
    return name;
}

[[noreturn]] void finish_panic(const PanicInfo& info) {
    // Reached when the hook itself panics: running it again could recurse without end.
    if (t_panicking) {
        std::fputs("thread panicked while processing panic. aborting.\n", stderr);
        std::_Exit(101);
    }
    t_panicking = true;
    PanicHook hook;
    {
        HookSlot& slot = hook_slot();
        rt::MutexLock lock(slot.mu);
        // Copied out so that the hook runs without the lock and may call set_panic_hook itself.
        hook = slot.hook;
    }
    if (hook) hook(info);
    if (auto p = installed()) p->flush(std::chrono::seconds(2));
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit runs no destructors or atexit handlers and need not flush stdio, hence the explicit
    // flushes above.
    std::_Exit(101);
}

void on_terminate() {
    PanicInfo info;
    info.thread = thread_display_name();
    info.location = "<unknown>";
    if (auto e = std::current_exception()) {
        try {
            // Rethrowing is how the handler gets at the type; an exception that matches none of
            // the text cases leaves the payload empty.
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            info.payload = ex.what();
        } catch (const std::string& s) {
            info.payload = s;
        } catch (const char* s) {
            info.payload = s;
        } catch (...) {}
    } else {
        info.payload = "std::terminate called without an active exception";
    }
    finish_panic(info);
}

} // namespace

PanicHook set_panic_hook(PanicHook hook) {
    HookSlot& slot = hook_slot();
    rt::MutexLock lock(slot.mu);
    PanicHook previous = std::move(slot.hook);
    slot.hook = std::move(hook);
    return previous;
}

void default_panic_hook(const PanicInfo& info) {
    std::string text = "thread '" + info.thread + "' panicked at " + info.location + ":\n" +
                       (info.payload ? *info.payload : std::string("Box<dyn Any>")) + "\n";
    if (!std::getenv("VELDANA_BACKTRACE"))
        text += "note: run with `VELDANA_BACKTRACE=1` environment variable to display a backtrace\n";
    std::fputs(text.c_str(), stderr);
}

void panic(std::string message, CallSite where) {
    PanicInfo info;
    // Paths from the build are absolute; the part from "src/" on is the useful one.
    std::string_view file = where.file;
    // The last "/src/" counts: "/work/src/app/src/base/x.cpp" becomes "src/base/x.cpp".
    if (auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
    info.location = std::string(file) + ":" + std::to_string(where.line) + ":" + std::to_string(where.column);
    info.payload = std::move(message);
    info.thread = thread_display_name();
    finish_panic(info);
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

std::string capture_backtrace() {
    const char* sw = std::getenv("VELDANA_BACKTRACE");
    if (!sw || std::strcmp(sw, "0") == 0) return "disabled backtrace";
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    if (!symbols) return "unsupported backtrace";
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += " | ";
        out += symbols[i];
    }
    // backtrace_symbols allocates one block for the array and its strings, so a single free
    // releases both.
    std::free(symbols);
    return out;
}

std::string thread_display_name() {
    if (::gettid() == ::getpid()) return "main";
    char name[16] = {};
    // A name equal to the process's own was merely inherited, so such a thread is shown by its id.
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0] != '\0' && inherited_name() != name) return name;
    return "ThreadId(" + std::to_string(::gettid()) + ")";
}

} // namespace veldana::logging
