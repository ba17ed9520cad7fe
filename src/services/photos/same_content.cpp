/*
 * Identifies a file's content by its MD5 and SHA-256 digests and lets uploads of the same content
 * or name to one event run one at a time. digest_file and digest_bytes produce the digests, filter
 * turns them into a query that matches a photo stored under either one, and UploadLocks hands out
 * the turns. A turn is a map entry marked as held, guarded by one mutex and one condition variable
 * for all keys; destroying the Turn gives it back through release.
 */
#include "photos/same_content.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace veldana::photos::same_content {

namespace {

constexpr std::size_t kChunk = 262'144;
constexpr std::size_t kHead = 64;

using Context = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

// Creation and initialisation failures both end as a null pointer, so callers have a single thing
// to test before they feed data.
Context context(const EVP_MD* md) {
    Context ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) ctx.reset();
    return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    // Two digits per byte, high half first: 0xA7 becomes "a7", and the 16 bytes of an MD5 become
    // 32 digits.
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0x0F]);
    }
    return out;
}

std::string os_error(int e) { return std::error_code(e, std::generic_category()).message(); }

// The kind, then the event's fixed 24 digits, then the rest: no name key equals a content key.
std::string key_of(char kind, const bson::ObjectId& event_id, std::string_view rest) {
    std::string key(1, kind);
    key.append(event_id.to_hex()).append(rest);
    return key;
}

} // namespace

Expected<Digests, std::string> digest_file(const std::string& path, const rt::CancellationToken& token,
                                           const std::function<void()>& on_chunk) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return unexpected(os_error(errno));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
    Context md5 = context(EVP_md5());
    Context sha = context(EVP_sha256());
    if (!md5 || !sha) return unexpected(std::string("digest unavailable"));
    Digests out;
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
        // Checked before each read, so a cancelled token stops the work after at most one more
        // chunk.
        if (token.is_cancelled()) return unexpected(std::string("cancelled"));
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n > 0) {
            if (out.head.size() < kHead) {
                out.head.insert(out.head.end(), buf.begin(), buf.begin() + std::min(n, kHead - out.head.size()));
            }
            EVP_DigestUpdate(md5.get(), buf.data(), n);
            EVP_DigestUpdate(sha.get(), buf.data(), n);
        }
        // A short read means the end of the file or an error, and only ferror tells them apart. A
        // file of exactly 262,144 bytes needs a second read that returns 0. The callback below is
        // reached only after a full chunk, so a 300,000-byte file triggers it once.
        if (n < buf.size()) {
            if (std::ferror(f)) return unexpected(os_error(errno ? errno : EIO));
            break;
        }
        if (on_chunk) on_chunk();
    }
    out.md5 = finish(md5.get());
    out.sha256 = finish(sha.get());
    return out;
}

Digests digest_bytes(std::span<const std::uint8_t> bytes) {
    Digests out;
    Context md5 = context(EVP_md5());
    Context sha = context(EVP_sha256());
    // There is no error result here: without both contexts the two digest strings stay empty,
    // while the head is still filled.
    if (md5 && sha) {
        EVP_DigestUpdate(md5.get(), bytes.data(), bytes.size());
        EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size());
        out.md5 = finish(md5.get());
        out.sha256 = finish(sha.get());
    }
    out.head.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), kHead)));
    return out;
}

bson::Document filter(const bson::ObjectId& event_id, const Digests& digests) {
    return bson::Document{{"event_id", event_id},
                          {"hash", bson::Document{{"$in", bson::Array{digests.sha256, digests.md5}}}}};
}

std::optional<UploadLocks::Turn> UploadLocks::content(const bson::ObjectId& event_id, std::string_view sha256,
                                                      const rt::CancellationToken& token) {
    return acquire(key_of('c', event_id, sha256), token);
}

std::optional<UploadLocks::Turn> UploadLocks::name(const bson::ObjectId& event_id, std::string_view file_name,
                                                   const rt::CancellationToken& token) {
    return acquire(key_of('n', event_id, file_name), token);
}

// The caller counts as a user before it waits, which keeps the entry alive when the holder leaves.
// With A holding and B waiting, users is 2; A's release lowers it to 1 and clears held, B takes
// the same entry over, and B's release brings it to 0 and erases it.
std::optional<UploadLocks::Turn> UploadLocks::acquire(std::string key, const rt::CancellationToken& token) {
    rt::MutexLock lock(mutex_);
    auto it = entries_.try_emplace(key).first;
    ++it->second.users;
    // Rehashing moves no node, so the reference stays valid while others come and go.
    Entry& entry = it->second;
    // The wait returns the value of the predicate, so a free key is granted even if the token is
    // already cancelled; false means that someone else still holds it.
    const bool got = cv_.wait(lock, token.stop_token(), [&] { return !entry.held; });
    if (!got) {
        if (--entry.users == 0) entries_.erase(key);
        return std::nullopt;
    }
    entry.held = true;
    return Turn(this, std::move(key));
}

// Called by a Turn that ends. The condition variable is shared by all keys, so waking a single
// waiter could pick one whose key is still held and leave the right one asleep. The mutex is
// released first, so woken threads need not block on it.
void UploadLocks::release(const std::string& key) {
    {
        rt::MutexLock lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        it->second.held = false;
        if (--it->second.users == 0) entries_.erase(it);
    }
    // Waiters of other keys wake and wait again; the waiters of one key are few.
    cv_.notify_all();
}

std::size_t UploadLocks::entries() const {
    rt::MutexLock lock(mutex_);
    return entries_.size();
}

std::size_t UploadLocks::users() const {
    rt::MutexLock lock(mutex_);
    std::size_t n = 0;
    // A key with one holder and two waiters adds three here but is one entry.
    for (const auto& [key, entry] : entries_) n += entry.users;
    return n;
}

} // namespace veldana::photos::same_content
