#pragma once

#include "shell/invocation.hpp"
#include "shell/plugin.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What the plugins share: reading a call's arguments with the rejection texts
// of a faulty invocation, and the shell's own per-user folders.
namespace veldana::shell::plugins {

// Reads the arguments of one plugin call; the first fault settles the call with
// "invalid args `{key}` for command `{command}`: {reason}" and later reads
// return none.
class ArgReader {
public:
    explicit ArgReader(PluginCall& call);

    bool failed() const { return failed_; }
    const Json* raw(std::string_view key) const;
    std::optional<std::string> text(std::string_view key);
    std::optional<std::string> optional_text(std::string_view key); // missing or null: ""
    std::optional<std::uint32_t> u32(std::string_view key);
    std::optional<std::int64_t> i64(std::string_view key, std::int64_t fallback, bool optional);
    std::optional<Json> value(std::string_view key);

    void reject(std::string_view key, std::string_view reason);

private:
    PluginCall& call_;
    const Json* args_ = nullptr;
    bool failed_ = false;
};

// The shell's per-user data folder, named after the bundle identifier:
// $XDG_DATA_HOME/{identifier}, else $HOME/.local/share/{identifier}.
std::filesystem::path shell_data_dir(std::string_view identifier);
// The same under $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path shell_config_dir(std::string_view identifier);

// The bare command name of a call: "load" of "plugin:store|load".
std::string_view bare_command(const Invocation& invocation);

} // namespace veldana::shell::plugins
