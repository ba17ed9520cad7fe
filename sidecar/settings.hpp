#pragma once

#include "error/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What the sidecar reads from its environment at start (sidecar/README.md lists it).
namespace veldana::sidecar {

// Switches that make the sidecar misbehave on purpose, for the program's tests.
struct Faults {
    int delay_ms = 0;       // sleep before answering
    int status = 0;         // answer this status with a JSON error instead (0: off)
    bool malformed = false; // answer 200 with a body that is not JSON
    long exit_after = 0;    // exit once this many requests were answered (0: off)
    int exit_code = 1;
    bool bad_utf8_line = false; // print a line that is not UTF-8 on stdout at start
    int startup_delay_ms = 0;   // wait this long before loading the models
    // Held until a test removes the file: requests on the fault paths, and the model load.
    std::filesystem::path hold_while;
    std::filesystem::path startup_hold_while;
    // Exit with `exit_code` right after binding, at every start while this file is there.
    std::filesystem::path start_exit_while;
    std::vector<std::string> paths; // path prefixes the request faults apply to; empty: every path

    bool applies_to(const std::string& path) const;
    bool any_request_fault() const { return delay_ms > 0 || status != 0 || malformed || !hold_while.empty(); }
    // Returns once `file` is not there (at once for an empty path).
    static void wait_while_present(const std::filesystem::path& file);
};

struct Settings {
    // 0: one the system picks.
    std::uint16_t port = 5000;
    // Where the port it listens on is told, as one decimal line
    // (VELDANA_SIDECAR_PORT_FD): the program's own pipe, which only the child
    // it started holds. With it, a port taken meanwhile gives way to one the
    // system picks. -1: none.
    int port_fd = -1;
    std::filesystem::path data_dir;
    std::filesystem::path models_dir;
    std::vector<std::string> allowed_origins;
    // Wanted on the processing and destructive endpoints when set: the program
    // makes one for each launch (VELDANA_SIDECAR_SECRET).
    std::string secret;
    // The program that started this sidecar (VELDANA_SIDECAR_PARENT_PID); 0: none.
    long parent_pid = 0;
    Faults faults;

    // Reads the environment; `executable` is argv[0], for the folder beside it.
    // A config error names the variable that is out of range.
    static Result<Settings> from_environment(const char* executable);
    bool origin_allowed(const std::string& origin) const;
    // Whether an Authorization header carries the secret (always, without one).
    bool secret_matches(const std::string& authorization) const;
};

} // namespace veldana::sidecar
