// A small program with the shell's updater and process plugins on the browser
// bridge, installed by the updater test into a folder of its own: its version
// is the text of "version.txt" beside it, so a package with another text
// makes it another version once it is installed and restarted.
//
//   updater_host <manifest url> <public key> <CA file>
#include "commands/dispatch.hpp"
#include "shell/assets.hpp"
#include "shell/builder.hpp"
#include "shell/plugins/process.hpp"
#include "shell/plugins/updater.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>

using namespace veldana;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: updater_host <manifest url> <public key> <CA file>\n");
        return 2;
    }
    auto config = shell::plugins::updater::config_from_context(shell::build_app_context(shell::embedded_asset_store()));
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().display().c_str());
        return 1;
    }
    std::ifstream version_file(config->install_dir / "version.txt");
    std::string version;
    std::getline(version_file, version);
    config->endpoints = {argv[1]};
    config->pubkey = argv[2];
    config->ca_file = argv[3];
    config->current_version = version;

    auto context = shell::build_app_context(shell::embedded_asset_store());
    context.version = version;
    shell::Builder b(std::move(context));
    b.exit_on_signals(true).invoke_handler(commands::Dispatcher(std::make_shared<commands::Registry>()).handler());
    b.plugin(shell::plugins::updater::updater_plugin(*config));
    b.plugin(shell::plugins::process::process_plugin());
    auto app = b.build();
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().display().c_str());
        return 1;
    }
    auto restart = app.value()->handle().state<shell::plugins::process::RestartRequest>();
    auto code = app.value()->run([](const shell::AppHandle&, const shell::RunEvent&) {});
    if (code && restart && restart->requested) {
        app.value().reset();
        shell::plugins::process::restart_process(restart->program);
    }
    return code ? *code : 1;
}
