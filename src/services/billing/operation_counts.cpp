/*
 * Estimates one studio's share of the storage operations that the provider reports for a whole
 * bucket. The bucket's class A and class B request totals are fetched first over GraphQL. Class A
 * is then divided by the studio's part of the photo uploads in the period, class B by its part of
 * the stored bytes. A failed request or database query is logged and ends in a default
 * OperationCounts, so callers have to look at the result's final member, set to true on success,
 * before using the numbers.
 */
#include "billing/operation_counts.hpp"

#include "http/client.hpp"
#include "logging/log.hpp"
#include "platform/env.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

namespace veldana::billing::operation_counts {

// Asks for request sums grouped by action type, with both ends of the time range included. The
// variable names have to match the keys built in fetch_bucket_counts, and the selected fields the
// JSON pointers in requests_of, action_of and the group loop.
const std::string_view kQuery = R"(
query R2Ops($accountTag: string!, $bucket: string!, $start: Time!, $end: Time!) {
  viewer {
    accounts(filter: { accountTag: $accountTag }) {
      r2OperationsAdaptiveGroups(
        limit: 10000
        filter: { bucketName: $bucket, datetime_geq: $start, datetime_leq: $end }
      ) {
        dimensions { actionType }
        sum { requests }
      }
    }
  }
})";

namespace {

using bson::Document;

// These names are compared exactly with the actionType of a group. An action on neither list, such
// as "DeleteObject", adds to neither total.
constexpr std::array<std::string_view, 15> kClassA = {"PutObject",
                                                      "CopyObject",
                                                      "UploadPart",
                                                      "UploadPartCopy",
                                                      "CreateMultipartUpload",
                                                      "CompleteMultipartUpload",
                                                      "ListMultipartUploads",
                                                      "ListParts",
                                                      "ListObjects",
                                                      "ListBuckets",
                                                      "PutBucket",
                                                      "PutBucketCors",
                                                      "PutBucketEncryption",
                                                      "PutBucketLifecycleConfiguration",
                                                      "LifecycleStorageTierTransition"};
constexpr std::array<std::string_view, 8> kClassB = {
    "GetObject",     "HeadObject",        "HeadBucket",          "UsageSummary",
    "GetBucketCors", "GetBucketLocation", "GetBucketEncryption", "GetBucketLifecycleConfiguration"};

std::string trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// RFC 3339 with exactly three fractional digits, as the analytics API takes it.
std::string api_time(const datetime::UtcTime& t) {
    // Formatting with zero nanoseconds gives a text without a fraction, ending in "Z", so the
    // fraction can go in just before that last character. With 250'000'000 nanoseconds,
    // "10:20:30Z" becomes "10:20:30.250Z".
    std::string text = datetime::format(datetime::UtcTime{t.seconds, 0});
    // Cuts off rather than rounds: 999'999'999 gives 999, so the value stays at three digits and
    // never carries into the seconds.
    const unsigned ms = t.nanos / 1'000'000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03u", ms);
    text.insert(text.size() - 1, frac);
    return text;
}

// Only an encrypted connection, or one that stays on this machine, gets the
// token. The URL is parsed as libcurl will send it, so that a user part such as
// "http://127.0.0.1:@other.host" is seen to name the host it does.
bool safe_for_token(const std::string& url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), &curl_url_cleanup);
    // With no flags set, libcurl does not guess a scheme, so a base URL without one fails to parse
    // and is refused.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    auto part = [&](CURLUPart which) -> std::string {
        char* text = nullptr;
        // libcurl allocates the returned text, which is why it is copied and then released with
        // curl_free.
        if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || !text) return {};
        std::string out(text);
        curl_free(text);
        return out;
    };
    const std::string scheme = part(CURLUPART_SCHEME);
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    const std::string host = part(CURLUPART_HOST);
    // libcurl returns an IPv6 host with its brackets, hence "[::1]". The whole host is compared,
    // so "localhost.example" does not pass.
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// A group without a numeric request sum counts as 0 instead of failing the whole answer. The
// contains test comes first because at() throws on a missing path.
std::uint64_t requests_of(const nlohmann::json& group) {
    const nlohmann::json::json_pointer ptr("/sum/requests");
    if (!group.contains(ptr)) return 0;
    const auto& n = group.at(ptr);
    if (!n.is_number()) return 0;
    return saturate_u64(n.get<double>());
}

// A missing or non-text action type gives an empty name, which is on neither class list, so the
// group is left out of both totals.
std::string action_of(const nlohmann::json& group) {
    const nlohmann::json::json_pointer ptr("/dimensions/actionType");
    if (!group.contains(ptr) || !group.at(ptr).is_string()) return {};
    return group.at(ptr).get<std::string>();
}

// Gives part / whole of the bucket's count, rounded to the nearest integer with halves going up:
// 25 of 400 uploads and 1000 requests give 62.5, so 63. A whole of 0 gives 0 instead of a division
// by zero. Multiplying as doubles keeps a large product from wrapping around in 64 bits.
std::uint64_t apportion(std::uint64_t part, std::uint64_t bucket_count, std::uint64_t whole) {
    if (whole == 0) return 0;
    return saturate_u64(
        std::round(static_cast<double>(part) * static_cast<double>(bucket_count) / static_cast<double>(whole)));
}

// The provider's bucket-wide counts, or nothing (the cause logged).
std::optional<std::pair<std::uint64_t, std::uint64_t>>
fetch_bucket_counts(const QuerySettings& settings, const datetime::UtcTime& start, const datetime::UtcTime& now) {
    auto token = read_env_trimmed("CLOUDFLARE_API_TOKEN");
    auto account = read_env_trimmed("R2_ACCOUNT_ID");
    auto bucket = read_env_trimmed("R2_BUCKET_NAME");
    if (!token || !account || !bucket) {
        log::warn(kTarget, "CLOUDFLARE_API_TOKEN / R2_ACCOUNT_ID / R2_BUCKET_NAME missing \u2014 operation counts "
                           "unavailable");
        return std::nullopt;
    }
    // Trailing slashes are dropped so that joining with the path does not double them. The check
    // below then sees the very URL that the request uses.
    std::string base = settings.api_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + std::string(kGraphqlPath);
    if (!safe_for_token(url)) {
        log::warn(kTarget, "analytics API base URL refused: the token goes only over https or to this machine");
        return std::nullopt;
    }

    nlohmann::ordered_json body = {
        {"query", kQuery},
        {"variables",
         {{"accountTag", *account}, {"bucket", *bucket}, {"start", api_time(start)}, {"end", api_time(now)}}}};
    http::ClientOptions options;
    options.with_timeout(settings.timeout);
    // A redirect must not carry the bearer token elsewhere.
    options.follow_redirects = false;
    const http::Client client(options);
    auto request = http::Request::post(url);
    request.header("Authorization", "Bearer " + *token).json(body);

    auto sent = client.perform(request);
    if (!sent) {
        log::warn(kTarget, "cloudflare ops query failed", {{"error", sent.error().display()}});
        return std::nullopt;
    }
    const auto& response = *sent;
    if (!response.is_success()) {
        log::warn(kTarget, "cloudflare ops query returned non-success", {{"status", response.status}});
        return std::nullopt;
    }
    auto answer = response.json();
    if (!answer) {
        log::warn(kTarget, "cloudflare ops response was not JSON", {{"error", answer.error().text()}});
        return std::nullopt;
    }
    const nlohmann::json& json = *answer;
    if (json.is_object()) {
        // GraphQL servers may report errors in an answer with a success status, so the status test
        // above is not enough. Even with partial data beside the errors the answer is dropped.
        if (auto it = json.find("errors"); it != json.end() && it->is_array() && !it->empty()) {
            log::warn(kTarget, "cloudflare ops query returned GraphQL errors", {{"errors", it->dump()}});
            return std::nullopt;
        }
    }
    // Both start at 0, so an empty group list yields a pair of zeros. That differs from nullopt,
    // which marks a failed fetch.
    std::uint64_t a = 0, b = 0;
    const nlohmann::json::json_pointer groups_ptr("/data/viewer/accounts/0/r2OperationsAdaptiveGroups");
    if (json.is_object() && json.contains(groups_ptr) && json.at(groups_ptr).is_array()) {
        for (const auto& group : json.at(groups_ptr)) {
            const std::uint64_t n = requests_of(group);
            switch (classify_action_type(action_of(group))) {
            // The test is made by subtraction, since a + n could already have wrapped. If a is 5
            // below the maximum and n is 10, the sum stays at the maximum.
            case ActionClass::A: a = n > std::numeric_limits<std::uint64_t>::max() - a ? UINT64_MAX : a + n; break;
            case ActionClass::B: b = n > std::numeric_limits<std::uint64_t>::max() - b ? UINT64_MAX : b + n; break;
            case ActionClass::Neither: break;
            }
        }
    }
    return std::pair{a, b};
}

} // namespace

ActionClass classify_action_type(std::string_view action_type) {
    for (auto name : kClassA)
        if (name == action_type) return ActionClass::A;
    for (auto name : kClassB)
        if (name == action_type) return ActionClass::B;
    return ActionClass::Neither;
}

// Unset and blank variables both give nothing, so callers need just one test. Surrounding blanks
// and line ends are removed before the value is used.
std::optional<std::string> read_env_trimmed(const std::string& name) {
    auto v = platform::env::var(name);
    if (!v) return std::nullopt;
    std::string t = trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

// NaN and out-of-range values are handled before the cast, which would be undefined for them. The
// limit is 2^64 because the largest uint64 has no exact double. Fractions are cut off: 2.9 gives
// 2.
std::uint64_t saturate_u64(double d) {
    if (std::isnan(d) || d <= 0) return 0;
    if (d >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

// Accepts all three numeric types tested here because the result type of a MongoDB $sum depends on
// the values it adds. A missing key, a negative number or another type gives 0.
std::uint64_t read_count(const Document& doc, std::string_view key) {
    const bson::Value* v = doc.get(key);
    if (!v) return 0;
    if (const auto* i = v->get_if<std::int32_t>()) return *i > 0 ? static_cast<std::uint64_t>(*i) : 0;
    if (const auto* l = v->get_if<std::int64_t>()) return *l > 0 ? static_cast<std::uint64_t>(*l) : 0;
    if (const auto* d = v->get_if<double>()) return saturate_u64(*d);
    return 0;
}

// An unset or blank variable leaves the default api_base in place.
QuerySettings QuerySettings::from_env() {
    QuerySettings s;
    if (auto base = read_env_trimmed("CLOUDFLARE_API_BASE_URL")) s.api_base = *base;
    return s;
}

OperationCounts query_operation_counts(const db::Database& db, const bson::ObjectId& studio, std::uint64_t studio_bytes,
                                       const datetime::UtcTime& start, const datetime::UtcTime& now,
                                       const QuerySettings& settings) {
    // The remote query comes first, so without its totals no database query is made.
    auto bucket_counts = fetch_bucket_counts(settings, start, now);
    if (!bucket_counts) return {};
    const auto [a, b] = *bucket_counts;

    // A share that cannot be computed is reported as unavailable, never as 0.
    auto photos = db.collection("photos");
    // Both ends are inclusive, as in the GraphQL filter, and the same period is used for the
    // studio's count and the overall count so that their ratio makes sense.
    const Document period{{"$gte", bson::DateTime{start.millis()}}, {"$lte", bson::DateTime{now.millis()}}};
    auto all_uploads = photos.count_documents(Document{{"uploaded_at", period}});
    if (!all_uploads) {
        log::warn(kTarget, "upload count failed; operation counts unavailable",
                  {{"error", all_uploads.error().display()}});
        return {};
    }
    // Sums file_size over all photos, with no period filter: class B follows what is stored, not
    // what was uploaded lately. A photo without a size counts as 0. An empty collection yields no
    // group at all, and the total then stays 0.
    std::uint64_t all_bytes = 0;
    const std::vector<Document> pipeline = {Document{
        {"$group",
         Document{{"_id", bson::null},
                  {"bytes", Document{{"$sum", Document{{"$ifNull", bson::Array{"$file_size", std::int32_t{0}}}}}}}}}}};
    auto cursor = photos.aggregate(pipeline);
    // A failed aggregation is put into the same Result type as a failed read of its first row, so
    // the one check below covers both.
    auto first = cursor ? cursor->next() : Result<std::optional<Document>>(cursor.error());
    if (!first) {
        log::warn(kTarget, "global storage aggregation failed", {{"error", first.error().display()}});
        return {};
    }
    if (*first) all_bytes = read_count(**first, "bytes");
    auto studio_uploads = photos.count_documents(Document{{"studio_id", studio}, {"uploaded_at", period}});
    if (!studio_uploads) {
        log::warn(kTarget, "upload count failed; operation counts unavailable",
                  {{"error", studio_uploads.error().display()}});
        return {};
    }
    // Counts arrive as signed integers; a negative one cast directly would turn into a huge
    // unsigned number.
    const auto nonneg = [](std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{0}; };
    // Uploads weigh class A and bytes weigh class B. A studio holding 3 of 10 stored bytes gets
    // 300 of 1000 class B requests.
    return OperationCounts{apportion(nonneg(*studio_uploads), a, nonneg(*all_uploads)),
                           apportion(studio_bytes, b, all_bytes), true};
}

} // namespace veldana::billing::operation_counts
