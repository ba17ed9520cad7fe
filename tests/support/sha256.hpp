#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veldana::test {

// SHA-256 in lower-case hex, as the upload pipeline records a photo's content hash.
inline std::string digest_hex(const EVP_MD* type, const void* data, std::size_t size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data, size, md, &n, type, nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}
inline std::string sha256_hex(const void* data, std::size_t size) { return digest_hex(EVP_sha256(), data, size); }
inline std::string sha256_hex(const std::vector<std::uint8_t>& bytes) { return sha256_hex(bytes.data(), bytes.size()); }
inline std::string sha256_hex(const std::string& bytes) { return sha256_hex(bytes.data(), bytes.size()); }
// MD5 in lower-case hex, as the direct upload commands record it.
inline std::string md5_hex(const std::string& bytes) { return digest_hex(EVP_md5(), bytes.data(), bytes.size()); }

} // namespace veldana::test
