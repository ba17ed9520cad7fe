#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// AWS Signature Version 4 for S3 requests (header form), computed with OpenSSL.
namespace veldana::storage::sigv4 {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
};

// What a request contributes to its signature.
struct SigningInput {
    std::string method;        // "GET", "PUT", …
    std::string canonical_uri; // the path exactly as sent: each segment already URI-encoded
    std::vector<std::pair<std::string, std::string>> query;   // raw (unencoded) names and values
    std::vector<std::pair<std::string, std::string>> headers; // the headers to sign, any case
    std::string payload_hash;                                 // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
    std::string amz_date;                                     // "YYYYMMDDTHHMMSSZ"
    std::string region;
    std::string service = "s3";
};

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of no bytes.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string sha256_hex(std::string_view data);
std::string md5_base64(std::string_view data);

// RFC 3986 percent-encoding of everything but the unreserved characters; '/' is
// kept when `keep_slash` (object keys in paths).
std::string uri_encode(std::string_view s, bool keep_slash);

std::string amz_date(std::chrono::system_clock::time_point t);

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);
std::string canonical_request(const SigningInput& in);
std::string string_to_sign(const SigningInput& in);
std::string signature(const SigningInput& in, const Credentials& creds);
// The Authorization header's value.
std::string authorization(const SigningInput& in, const Credentials& creds);

} // namespace veldana::storage::sigv4
