#pragma once

#include "background/job.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Which jobs an act covers, and how many of them stand in each state: what the
// manager, the job tables, the listings and the statistics all speak.
namespace veldana::background {

// One user's jobs (a studio acting on its own work), or every job (an
// administrator, the program itself).
struct Scope {
    std::optional<std::string> user_id; // 24 lower-case hex digits; none: all users

    static Scope all() { return {}; }
    static Scope of_user(std::string id) { return {std::move(id)}; }
    bool covers(std::string_view job_user) const { return !user_id || *user_id == job_user; }
};

struct QueueCounts {
    std::size_t pending = 0, running = 0, completed = 0, failed = 0, cancelled = 0, deadlettered = 0;
    void count(JobStatus s);
    bool operator==(const QueueCounts&) const = default;
};

} // namespace veldana::background
