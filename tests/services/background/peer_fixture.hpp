#pragma once

#include "peers/s3_peer.hpp"
#include "storage/r2_simple.hpp"
#include "support/sha256.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veldana::test {

// One S3 peer for every test of a suite, started before the first.
template <typename Fixture>
class WithSuitePeer : public Fixture {
protected:
    static void SetUpTestSuite() { peer_ = new peers::S3Peer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    static inline peers::S3Peer* peer_ = nullptr;
};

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
