/*
 * Reads typed arguments out of a call's JSON payload and works out the shell's per-user folders.
 * ArgReader keeps a pointer to the payload object and a failure flag; the first bad argument
 * rejects the call and sets the flag, after which the typed reads return none. A handler may
 * therefore do several reads before it tests them, and must not settle the call again once one
 * came back empty.
 */
#include "shell/plugins/plugin_support.hpp"

#include <cstdlib>

namespace veldana::shell::plugins {

namespace {

std::filesystem::path base_dir(const char* xdg_var, const char* home_suffix) {
    // The variable counts only as an absolute path. With XDG_DATA_HOME set to "data" and HOME to
    // "/home/u", the result is "/home/u/.local/share". Without a usable HOME, "/tmp" stands in.
    if (const char* x = std::getenv(xdg_var); x && *x == '/') return x;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / home_suffix;
}

} // namespace

ArgReader::ArgReader(PluginCall& call) : call_(call) {
    // A payload of another kind, or JSON that is no object, leaves `args_` null, and then every
    // key reads as missing. The pointer leads into the call, so the reader must not outlive it.
    const Json* obj = std::get_if<Json>(&call.invocation.payload);
    if (obj && obj->is_object()) args_ = obj;
}

const Json* ArgReader::raw(std::string_view key) const {
    if (!args_) return nullptr;
    auto it = args_->find(std::string(key));
    // A key holding JSON null gives a valid pointer to that null; nullptr means the key is absent.
    return it == args_->end() ? nullptr : &*it;
}

void ArgReader::reject(std::string_view key, std::string_view reason) {
    // Keeps the responder from being settled twice by one reader.
    if (failed_) return;
    failed_ = true;
    call_.invocation.responder.reject("invalid args `" + std::string(key) + "` for command `" +
                                      std::string(bare_command(call_.invocation)) + "`: " + std::string(reason));
}

std::optional<std::string> ArgReader::text(std::string_view key) {
    if (failed_) return std::nullopt;
    const Json* v = raw(key);
    if (!v) {
        reject(key, "missing required key " + std::string(key));
        return std::nullopt;
    }
    if (!v->is_string()) {
        reject(key, "expected a string");
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) {
    if (failed_) return std::nullopt;
    const Json* v = raw(key);
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) {
        reject(key, "expected a string");
        return std::nullopt;
    }
    return v->get<std::string>();
}

// The range is tested before the cast: 4294967295 passes, while 4294967296, -1, 1.0 and null are
// rejected.
std::optional<std::uint32_t> ArgReader::u32(std::string_view key) {
    if (failed_) return std::nullopt;
    const Json* v = raw(key);
    if (!v) {
        reject(key, "missing required key " + std::string(key));
        return std::nullopt;
    }
    // A parsed page message holds unsigned numbers, a value built in C++ signed ones.
    if (!v->is_number_integer() || v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > 0xffffffffLL) {
        reject(key, "expected an unsigned 32-bit integer");
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

// Null counts as missing here. The fallback is used only when `optional` is set; a value of the
// wrong type is rejected either way.
std::optional<std::int64_t> ArgReader::i64(std::string_view key, std::int64_t fallback, bool optional) {
    if (failed_) return std::nullopt;
    const Json* v = raw(key);
    if (!v || v->is_null()) {
        if (optional) return fallback;
        reject(key, "missing required key " + std::string(key));
        return std::nullopt;
    }
    if (!v->is_number_integer()) {
        reject(key, "expected an integer");
        return std::nullopt;
    }
    return v->get<std::int64_t>();
}

// Null is accepted as a value; only an absent key is a fault. The result is a copy, independent of
// the payload.
std::optional<Json> ArgReader::value(std::string_view key) {
    if (failed_) return std::nullopt;
    const Json* v = raw(key);
    if (!v) {
        reject(key, "missing required key " + std::string(key));
        return std::nullopt;
    }
    return *v;
}

std::filesystem::path shell_data_dir(std::string_view identifier) {
    return base_dir("XDG_DATA_HOME", ".local/share") / std::string(identifier);
}

std::filesystem::path shell_config_dir(std::string_view identifier) {
    return base_dir("XDG_CONFIG_HOME", ".config") / std::string(identifier);
}

// The view points into the invocation's command and is valid only as long as that. A name without
// a bar is returned whole.
std::string_view bare_command(const Invocation& invocation) {
    std::string_view c = invocation.command;
    auto bar = c.find('|');
    return bar == std::string_view::npos ? c : c.substr(bar + 1);
}

} // namespace veldana::shell::plugins
