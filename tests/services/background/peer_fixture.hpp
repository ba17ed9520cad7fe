#pragma once

#include "peers/s3_peer.hpp"
#include "storage/r2_simple.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veldana::test {

// Our object-store client for the peer, path-style.
inline std::shared_ptr<storage::R2Storage> storage_for(const peers::S3Peer& peer) {
    storage::r2_simple::R2Settings s;
    s.endpoint = peer.endpoint();
    s.path_style = true;
    s.access_key_id = peer.options().access_key;
    s.secret_access_key = peer.options().secret_key;
    s.bucket = peer.options().bucket;
    return std::make_shared<storage::R2Storage>(s);
}

// The content hash the upload pipeline records, for comparing with files written.
inline std::string sha256_hex(const std::vector<std::uint8_t>& b) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

} // namespace veldana::test
