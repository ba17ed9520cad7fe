#pragma once

#include "bson/object_id.hpp"
#include "bson/value.hpp"
#include "error/expected.hpp"
#include "rt/cancellation.hpp"
#include "rt/mutex.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One rule for "this event already holds these bytes", shared by the direct
// upload commands and the upload queue. The direct path stores an MD5 digest
// and the queue a SHA-256 one, so a file is known by both and a stored photo of
// either path matches it.
namespace veldana::photos::same_content {

struct Digests {
    std::string md5;                // 32 lower-case hexadecimal digits
    std::string sha256;             // 64 lower-case hexadecimal digits
    std::vector<std::uint8_t> head; // the file's first bytes, for its format
};

// Both digests in one read of 256 KiB chunks; `on_chunk` runs after each one.
// An error is the operating system's text, or "cancelled".
Expected<Digests, std::string> digest_file(const std::string& path, const rt::CancellationToken& token,
                                           const std::function<void()>& on_chunk = {});

// Both digests of bytes already read.
Digests digest_bytes(std::span<const std::uint8_t> bytes);

// {event_id, hash: {$in: [sha256, md5]}}: a photo of the event with these bytes.
bson::Document filter(const bson::ObjectId& event_id, const Digests& digests);

// Uploads of one content, or of one file name, to one event take turns from
// their duplicate check to their record, or two of them running side by side
// would both be stored. An entry lives only while someone holds or waits for
// it, so unrelated uploads never wait on each other and memory follows the
// uploads in flight. Names and contents are keys of their own, so one upload
// can hold both; whoever takes both takes the name first.
class UploadLocks {
public:
    // Held until destroyed; moves hand the turn on.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : locks_(other.locks_), key_(std::move(other.key_)) { other.locks_ = nullptr; }
        Turn& operator=(Turn&& other) noexcept {
            if (this != &other) {
                end();
                locks_ = other.locks_;
                key_ = std::move(other.key_);
                other.locks_ = nullptr;
            }
            return *this;
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { end(); }

    private:
        friend class UploadLocks;
        Turn(UploadLocks* locks, std::string key) : locks_(locks), key_(std::move(key)) {}
        void end() {
            if (locks_) locks_->release(key_);
            locks_ = nullptr;
        }
        UploadLocks* locks_;
        std::string key_;
    };

    // Wait for the turn of (event, content) or (event, file name); none when
    // the token is cancelled first.
    std::optional<Turn> content(const bson::ObjectId& event_id, std::string_view sha256,
                                const rt::CancellationToken& token);
    std::optional<Turn> name(const bson::ObjectId& event_id, std::string_view file_name,
                             const rt::CancellationToken& token);
    // Keys that someone holds or waits for, and those holders and waiters.
    std::size_t entries() const;
    std::size_t users() const;

private:
    struct Entry {
        bool held = false;
        std::size_t users = 0; // the holder and the waiters
    };
    std::optional<Turn> acquire(std::string key, const rt::CancellationToken& token);
    void release(const std::string& key);

    mutable rt::Mutex mutex_;
    std::condition_variable_any cv_;
    std::unordered_map<std::string, Entry> entries_ VELDANA_GUARDED_BY(mutex_);
};

} // namespace veldana::photos::same_content
