// The application's window shell as the run function starts it (plugins,
// set-up hook, run-event callback, native or browser front end) without the
// database and services before it, so that its processes can be tested alone.
#include "app/launch.hpp"
#include "rt/executor.hpp"
#include "shell/assets.hpp"
#include "shell/native/native_shell.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

int main() {
    using namespace veldana;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto runtime = std::make_shared<rt::Executor>("probe-rt", 2);
    shell::Builder builder(shell::build_app_context(shell::embedded_asset_store()));
    auto code = app::launch::run_shell(
        std::move(builder), std::make_shared<commands::Registry>(), app::setup::SetupContext{runtime, std::nullopt},
        [](shell::Builder& b, shell::RunEventHandler h) { return shell::native::run(b, std::move(h)); }, stop);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code ? code.value() : 101);
}
