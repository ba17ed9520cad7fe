#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// Starts the S3 test peer (s3_peer.js: s3rver with Signature V4 checks and
// AbortMultipartUpload) on 127.0.0.1 and stops it again. Suites that talk to
// the object store add s3_peer.cpp to their sources. With `discard` it starts
// the null endpoint (null_s3.js) instead, for benchmarks: signatures checked,
// bodies read and dropped, nothing stored.
namespace peers {

struct S3PeerOptions {
    std::string bucket = "veldana-test";
    std::string access_key = "test-access-key";
    std::string secret_key = "test-secret-key";
    std::uint16_t port = 0;                 // 0: a free one, chosen by the peer
    std::string dir;                        // data folder; a fresh temporary one when empty
    std::map<std::string, std::string> env; // fault switches (see s3_peer.js)
    bool public_read = false;               // unsigned GET and HEAD of objects allowed
    bool discard = false;                   // the null endpoint; `dir`, `env` and `public_read` do not apply
    int workers = 0;                        // the null endpoint's processes; 0: its default
};

class S3Peer {
public:
    // Throws std::runtime_error when the peer does not come up within 60 s. The port
    // stays reserved for the object's life, for a successor started on it.
    explicit S3Peer(S3PeerOptions options = {});
    ~S3Peer();
    S3Peer(const S3Peer&) = delete;
    S3Peer& operator=(const S3Peer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const S3PeerOptions& options() const { return options_; }
    const std::string& dir() const { return options_.dir; }

    // Whether the process is still alive (it exits by itself under some faults).
    bool running();
    // SIGKILL and reap; the data folder stays.
    void kill();
    // Upload ids the peer still holds open.
    std::vector<std::string> open_uploads() const;
    // The bytes of those uploads' parts.
    std::uint64_t open_upload_bytes() const;
    // From now on writes to keys under `prefix` beyond the first `after` are held
    // unanswered, until release() (see /__peer/hold in s3_peer.js); held() counts them.
    void hold(const std::string& prefix, int after = 0) const;
    std::uint64_t held() const;
    // The same for UploadPart requests under `prefix`: the first `after` parts go, later ones wait.
    void hold_parts(const std::string& prefix, int after = 0) const;
    void release() const;
    // Requests received so far in each form: {"virtual_hosted", "path_style"}.
    std::map<std::string, std::uint64_t> request_forms() const;
    // The null endpoint's counters (null_s3.js), e.g. "body_bytes" and "refused".
    std::map<std::string, std::uint64_t> null_stats() const;

private:
    void stop(bool remove_dir);

    S3PeerOptions options_;
    bool own_dir_ = false;
    pid_t pid_ = -1;
    int placeholder_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace peers
