/*
 * Turns environment variables into one Settings value at start and later answers whether an
 * origin, an Authorization header or a request path fits it. from_environment works through the
 * variables in turn and returns at the first number that does not parse or lies out of range, so
 * the caller gets a complete Settings or an error. Defaults come from the member initialisers in
 * the header or from the fallback passed in here. The origin and secret checks read only what was
 * stored then, so a later change of the environment has no effect.
 */
#include "settings.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <thread>

#ifndef VELDANA_FACE_MODELS_DIR
#define VELDANA_FACE_MODELS_DIR ""
#endif

namespace veldana::sidecar {
namespace {

namespace fs = std::filesystem;

// The window shell's own page origin, and the browser bridge's when its port is fixed.
const char* const kShellOrigins[] = {"veldana://localhost", "http://veldana.localhost"};

// getenv gives null for an unset variable, which must not reach the string constructor. Unset and
// set-but-empty therefore look the same to the callers.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The whole number in variable `name`, `fallback` when it is unset.
Result<long> env_number(const char* name, long low, long high, long fallback) {
    // The fallback is returned without a range check, so it may lie outside low to high and mark
    // "not set": the port descriptor accepts 3 and up but defaults to -1.
    const std::string text = env(name);
    if (text.empty()) return fallback;
    char* end = nullptr;
    // strtol reports overflow only through errno and never resets it, so an old value would reject
    // a good number. The end pointer catches the rest: "80x" stops at the x, and "abc" does not
    // move at all.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < low || v > high) {
        return AppError::config(std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                                std::to_string(high) + ", not \"" + text + "\"");
    }
    return v;
}

Result<int> env_int(const char* name, int low, int high, int fallback) {
    VELDANA_TRY_ASSIGN(const long v, env_number(name, low, high, fallback));
    return int(v);
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        // For an item of blanks only, the first search gives npos and the erase empties it; the
        // second then gives npos + 1, which wraps to 0. So " a, ,b" yields "a" and "b".
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

bool is_flag(const char* name) {
    const std::string v = env(name);
    return !v.empty() && v != "0" && v != "false";
}

} // namespace

void Faults::wait_while_present(const std::filesystem::path& file) {
    std::error_code ec;
    while (!file.empty() && fs::exists(file, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool Faults::applies_to(const std::string& path) const {
    if (paths.empty()) return true;
    // rfind with position 0 can match only at the start, which makes it a prefix test: "/a"
    // applies to "/a/b" and to "/ab", but not to "/x/a".
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return path.rfind(p, 0) == 0; });
}

Result<Settings> Settings::from_environment(const char* executable) {
    Settings out;
    VELDANA_TRY_ASSIGN(const long port, env_number("PORT", 0, 65535, 5000));
    out.port = std::uint16_t(port);
    VELDANA_TRY_ASSIGN(out.port_fd, env_int("VELDANA_SIDECAR_PORT_FD", 3, 1 << 20, -1));

    std::error_code ec;
    const std::string data = env("VELDANA_SIDECAR_DATA");
    out.data_dir = data.empty() ? fs::current_path(ec) / "face-data" : fs::path(data);

    const std::string models = env("VELDANA_FACE_MODELS");
    if (!models.empty()) {
        out.models_dir = models;
    } else {
        // Made absolute first, so that a bare program name still has a parent folder. The folder
        // beside the program wins over the compiled-in one only if it exists.
        const fs::path beside = fs::absolute(fs::path(executable ? executable : ""), ec).parent_path() / "face-models";
        out.models_dir = fs::is_directory(beside, ec) ? beside : fs::path(VELDANA_FACE_MODELS_DIR);
    }

    for (const char* o : kShellOrigins) out.allowed_origins.emplace_back(o);
    VELDANA_TRY_ASSIGN(const long bridge_port, env_number("VELDANA_BRIDGE_PORT", 0, 65535, 0));
    // Port 0 means no fixed bridge port. Otherwise both spellings are listed, because
    // origin_allowed compares whole strings and does not know that they name one host.
    if (bridge_port > 0) {
        out.allowed_origins.push_back("http://127.0.0.1:" + std::to_string(bridge_port));
        out.allowed_origins.push_back("http://localhost:" + std::to_string(bridge_port));
    }
    for (std::string& o : split_list(env("VELDANA_SIDECAR_ORIGINS"))) out.allowed_origins.push_back(std::move(o));

    out.secret = env("VELDANA_SIDECAR_SECRET");
    VELDANA_TRY_ASSIGN(out.parent_pid,
                       env_number("VELDANA_SIDECAR_PARENT_PID", 0, std::numeric_limits<int>::max(), out.parent_pid));

    Faults& f = out.faults;
    constexpr int kMaxDelay = 10 * 60 * 1000;
    VELDANA_TRY_ASSIGN(f.delay_ms, env_int("VELDANA_SIDECAR_FAULT_DELAY_MS", 0, kMaxDelay, f.delay_ms));
    VELDANA_TRY_ASSIGN(f.startup_delay_ms,
                       env_int("VELDANA_SIDECAR_FAULT_STARTUP_DELAY_MS", 0, kMaxDelay, f.startup_delay_ms));
    VELDANA_TRY_ASSIGN(
        f.exit_after, env_number("VELDANA_SIDECAR_FAULT_EXIT_AFTER", 0, std::numeric_limits<int>::max(), f.exit_after));
    VELDANA_TRY_ASSIGN(f.exit_code, env_int("VELDANA_SIDECAR_FAULT_EXIT_CODE", 0, 255, f.exit_code));
    // The default 0 is outside 200 to 599: leaving the variable unset keeps the fault off, while
    // an explicit 0 is a config error.
    VELDANA_TRY_ASSIGN(f.status, env_int("VELDANA_SIDECAR_FAULT_STATUS", 200, 599, f.status));
    f.malformed = is_flag("VELDANA_SIDECAR_FAULT_MALFORMED");
    f.bad_utf8_line = is_flag("VELDANA_SIDECAR_FAULT_BAD_UTF8");
    f.paths = split_list(env("VELDANA_SIDECAR_FAULT_PATHS"));
    f.hold_while = env("VELDANA_SIDECAR_FAULT_HOLD_WHILE");
    f.startup_hold_while = env("VELDANA_SIDECAR_FAULT_STARTUP_HOLD_WHILE");
    f.start_exit_while = env("VELDANA_SIDECAR_FAULT_START_EXIT_WHILE");
    return out;
}

bool Settings::origin_allowed(const std::string& origin) const {
    return std::find(allowed_origins.begin(), allowed_origins.end(), origin) != allowed_origins.end();
}

bool Settings::secret_matches(const std::string& authorization) const {
    if (secret.empty()) return true;
    const std::string wanted = "Bearer " + secret;
    // Equal lengths also keep the index below within both strings.
    if (authorization.size() != wanted.size()) return false;
    // Compared in constant time: the answer must not tell how much matched.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < wanted.size(); ++i) diff |= static_cast<unsigned char>(authorization[i] ^ wanted[i]);
    return diff == 0;
}

} // namespace veldana::sidecar
