/*
 * Turns a request description into the text of an AWS Signature Version 4 Authorization header.
 * The method, path, query, headers and payload hash become one canonical text; its hash, with the
 * time and scope, becomes the string to sign, which is signed with a key derived from the secret.
 * No state is kept between calls. The server rebuilds the same text from what it receives, so a
 * request must be sent with the values it was signed with.
 */
#include "storage/sigv4.hpp"

#include "text/lower_case.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>

namespace veldana::storage::sigv4 {

namespace {

using Digest = std::array<unsigned char, 32>;

// Lower-case digits, as the signature format asks; 0xe3 gives "e3".
std::string to_hex(const unsigned char* d, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(n * 2, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[d[i] >> 4];
        out[2 * i + 1] = kHex[d[i] & 15];
    }
    return out;
}

Digest hmac(std::string_view key, std::string_view data) {
    Digest out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return out;
}

// Views the raw bytes, not hex. The digest must outlive the view, which is why signature() keeps
// each step in a named local.
std::string_view as_view(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// Leading and trailing spaces dropped, inner runs of spaces folded to one.
std::string trim_value(std::string_view v) {
    std::string out;
    bool space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            // A blank is only remembered here and written before the next other character, so
            // trailing blanks vanish; leading ones are not even remembered. "  a  b " gives "a b".
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// Sorted lower-case names with their values (repeated names joined by ',').
std::map<std::string, std::string> header_map(const SigningInput& in) {
    std::map<std::string, std::string> m;
    for (const auto& [name, value] : in.headers) {
        auto& slot = m[text::ascii_lower(name)];
        if (!slot.empty()) slot += ',';
        slot += trim_value(value);
    }
    return m;
}

// The map's order carries over, so the list names the headers in the same order as their lines in
// the canonical request, such as "host;x-amz-date".
std::string signed_headers(const std::map<std::string, std::string>& m) {
    std::string out;
    for (const auto& [name, value] : m) {
        if (!out.empty()) out += ';';
        out += name;
    }
    return out;
}

std::string scope(const SigningInput& in) {
    // The first 8 characters are the day: "20240102T030405Z" with region "auto" gives
    // "20240102/auto/s3/aws4_request". signature() must derive its key from the same day, region
    // and service.
    return in.amz_date.substr(0, 8) + "/" + in.region + "/" + in.service + "/aws4_request";
}

} // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    return to_hex(d, sizeof d);
}

std::string md5_base64(std::string_view data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
    unsigned char b64[64];
    // Encodes the 16 raw digest bytes, not their hex, to 24 characters; the NUL that OpenSSL adds
    // is not counted in n.
    const int n = EVP_EncodeBlock(b64, d, static_cast<int>(len));
    return {reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)};
}

std::string uri_encode(std::string_view s, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3 / 2);
    // Unsigned, so that a byte from 0x80 up shifts to a valid index into kHex. Text is encoded
    // byte by byte: a space gives "%20", "é" in UTF-8 gives "%C3%A9".
    for (unsigned char c : s) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string amz_date(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // The format ends in a literal Z, so the fields must be UTC and not local time.
    gmtime_r(&secs, &tm);
    char buf[20];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<std::pair<std::string, std::string>> enc;
    enc.reserve(query.size());
    for (const auto& [k, v] : query) enc.emplace_back(uri_encode(k, false), uri_encode(v, false));
    // Sorted after encoding, because the order is that of the encoded bytes: "a:" becomes "a%3A"
    // and goes before "a0", though raw it would follow it. A name without a value keeps its '='.
    std::sort(enc.begin(), enc.end());
    std::string out;
    for (const auto& [k, v] : enc) {
        if (!out.empty()) out += '&';
        out += k;
        out += '=';
        out += v;
    }
    return out;
}

std::string canonical_request(const SigningInput& in) {
    const auto headers = header_map(in);
    std::string out = in.method + "\n" + in.canonical_uri + "\n" + canonical_query(in.query) + "\n";
    for (const auto& [name, value] : headers) out += name + ":" + value + "\n";
    // Each header line already ends in a newline, so this one makes the blank line that closes the
    // header block.
    out += "\n" + signed_headers(headers) + "\n" + in.payload_hash;
    return out;
}

std::string string_to_sign(const SigningInput& in) {
    return "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope(in) + "\n" + sha256_hex(canonical_request(in));
}

std::string signature(const SigningInput& in, const Credentials& creds) {
    // Each digest keys the next step, which ties the signing key to one day, region and service.
    const Digest k_date = hmac("AWS4" + creds.secret_access_key, in.amz_date.substr(0, 8));
    const Digest k_region = hmac(as_view(k_date), in.region);
    const Digest k_service = hmac(as_view(k_region), in.service);
    const Digest k_signing = hmac(as_view(k_service), "aws4_request");
    const Digest sig = hmac(as_view(k_signing), string_to_sign(in));
    return to_hex(sig.data(), sig.size());
}

std::string authorization(const SigningInput& in, const Credentials& creds) {
    return "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope(in) +
           ", SignedHeaders=" + signed_headers(header_map(in)) + ", Signature=" + signature(in, creds);
}

} // namespace veldana::storage::sigv4
