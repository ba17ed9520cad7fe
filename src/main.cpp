#include "app/composition_root.hpp"
#include "diagnose/report.hpp"

#ifdef VELDANA_NATIVE_SHELL
#include "shell/native/native_shell.hpp"
#endif

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

// "--diagnose" anywhere among the arguments, the program path included, writes
// the diagnostic report; anything else starts the application.
int main(int argc, char** argv) {
    // libmongoc initialises itself when loaded and keeps its counters in a
    // shared-memory segment named after the process, removed only by a clean
    // exit. The mapping outlives its name, so dropping the name now means no
    // way of ending the process leaves the segment behind.
    ::shm_unlink(("/mongoc-" + std::to_string(::getpid())).c_str());
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], "--diagnose") == 0) veldana::diagnose::run_diagnose();
    }
#ifdef VELDANA_NATIVE_SHELL
    veldana::app::composition_root::run([](veldana::shell::Builder& builder, veldana::shell::RunEventHandler handler) {
        return veldana::shell::native::run(builder, std::move(handler));
    });
#else
    veldana::app::composition_root::run();
#endif
}
