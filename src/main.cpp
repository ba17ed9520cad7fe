#include "app/composition_root.hpp"
#include "db/store/mongo_store.hpp"
#include "diagnose/report.hpp"

#ifdef VELDANA_NATIVE_SHELL
#include "shell/native/native_shell.hpp"
#endif

#include <cstring>

// "--diagnose" anywhere among the arguments, the program path included, writes
// the diagnostic report; anything else starts the application.
int main(int argc, char** argv) {
    veldana::db::store::release_driver_counters_name();
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], "--diagnose") == 0) veldana::diagnose::run_diagnose();
    }
#ifdef VELDANA_NATIVE_SHELL
    veldana::app::composition_root::run(
        [](veldana::shell::Builder& builder, veldana::shell::RunEventHandler handler) {
            return veldana::shell::native::run(builder, std::move(handler));
        },
        veldana::shell::native::show_error_box);
#else
    veldana::app::composition_root::run();
#endif
}
