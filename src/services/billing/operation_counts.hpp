#pragma once

#include "billing/datetime.hpp"
#include "bson/value.hpp"
#include "db/store/database.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The month's class A and class B operations on the bucket, from the
// provider's GraphQL analytics API, and the studio's share of them: class A by
// its share of this month's uploads, class B by its share of the stored bytes.
namespace veldana::billing::operation_counts {

inline constexpr std::string_view kTarget = "veldana_lib::commands::r2_usage";
inline constexpr std::string_view kDefaultApiBase = "https://api.cloudflare.com";
inline constexpr std::string_view kGraphqlPath = "/client/v4/graphql";

// The "R2Ops" query, byte for byte as the provider is sent it.
extern const std::string_view kQuery;

struct OperationCounts {
    std::uint64_t class_a = 0;
    std::uint64_t class_b = 0;
    bool available = false; // false: no usable counts, both 0
};

enum class ActionClass { A, B, Neither };
ActionClass classify_action_type(std::string_view action_type);

// Trimmed of white space; unset, not UTF-8 or empty counts as missing.
std::optional<std::string> read_env_trimmed(const std::string& name);

// A non-negative count: integers clamped at 0, a double truncated (NaN 0,
// beyond range the largest value); a missing key or another type gives 0.
std::uint64_t read_count(const bson::Document& doc, std::string_view key);

// A double as a count: negative and NaN give 0, beyond range the largest value.
std::uint64_t saturate_u64(double d);

struct QuerySettings {
    // CLOUDFLARE_API_BASE_URL, else the provider's host.
    std::string api_base = std::string(kDefaultApiBase);
    std::chrono::milliseconds timeout{15'000};

    static QuerySettings from_env();
};

// Never fails: every problem is logged as a warning and gives "unavailable".
// The token is sent only over HTTPS, or plain HTTP to this machine, and never
// written to a log line or an error text.
OperationCounts query_operation_counts(const db::Database& db, const bson::ObjectId& studio, std::uint64_t studio_bytes,
                                       const datetime::UtcTime& start, const datetime::UtcTime& now,
                                       const QuerySettings& settings);

} // namespace veldana::billing::operation_counts
