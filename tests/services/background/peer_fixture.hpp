#pragma once

#include "peers/s3_peer.hpp"
#include "storage/r2_simple.hpp"
#include "support/sha256.hpp"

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

} // namespace veldana::test
