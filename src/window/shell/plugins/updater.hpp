#pragma once

#include "error/result.hpp"
#include "shell/app_context.hpp"
#include "shell/plugin.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The page's self-update: "plugin:updater|check" fetches the release manifest
// over https, and "download_and_install" (or "download", then "install") fetches
// the package, checks its minisign signature and only then installs it.
namespace veldana::shell::plugins::updater {

struct UpdaterConfig {
    std::vector<std::string> endpoints; // tried in order; https only
    std::string pubkey;                 // base64 of the minisign public-key file
    std::string current_version;
    std::filesystem::path install_dir; // the program's folder
    std::string executable;            // the program's file name in it
    // Trusted in place of the system's authorities; only tests set it.
    std::optional<std::filesystem::path> ca_file;
};

// The context's "updater" settings and version, and the running executable's
// folder and name.
Result<UpdaterConfig> config_from_context(const AppContext& context);

// With no config the plugin takes config_from_context at set-up.
Plugin updater_plugin(std::optional<UpdaterConfig> config = std::nullopt);

} // namespace veldana::shell::plugins::updater
