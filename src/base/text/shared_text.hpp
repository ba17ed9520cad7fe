#pragma once

#include "rt/mutex.hpp"

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_set>

namespace veldana::text {

// An immutable text whose copies share one buffer, counted by reference: one
// pointer wide, one allocation of its characters and an 8-byte count. For
// records held by the hundred thousand, where a std::string costs 32 bytes
// plus a buffer of its own for every copy. Thread-safe as std::shared_ptr is.
class SharedText {
public:
    SharedText() noexcept = default;
    SharedText(std::string_view text); // NOLINT: stands in for a std::string
    SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
    SharedText(const char* text) : SharedText(std::string_view(text)) {}
    SharedText(const SharedText& o) noexcept : block_(o.block_) { retain(); }
    SharedText(SharedText&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }
    SharedText& operator=(const SharedText& o) noexcept {
        SharedText copy(o);
        std::swap(block_, copy.block_);
        return *this;
    }
    SharedText& operator=(SharedText&& o) noexcept {
        std::swap(block_, o.block_);
        return *this;
    }
    ~SharedText() { release(); }

    std::string_view view() const noexcept {
        return block_ ? std::string_view(chars(), block_->size) : std::string_view();
    }
    operator std::string_view() const noexcept { return view(); } // NOLINT
    operator std::string() const { return std::string(view()); }  // NOLINT
    std::string str() const { return std::string(view()); }
    // Always ends with a NUL.
    const char* c_str() const noexcept { return block_ ? chars() : ""; }
    const char* data() const noexcept { return c_str(); }
    std::size_t size() const noexcept { return block_ ? block_->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    // How many texts share this buffer (0 for the empty text).
    std::uint32_t use_count() const noexcept { return block_ ? block_->refs.load(std::memory_order_relaxed) : 0; }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        return a.block_ == b.block_ || a.view() == b.view();
    }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept { return a.view() <=> b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& t);
    friend std::string operator+(std::string a, const SharedText& b) { return std::move(a.append(b.view())); }
    friend std::string operator+(const SharedText& a, std::string_view b) { return a.str().append(b); }

private:
    struct Block {
        std::atomic<std::uint32_t> refs;
        std::uint32_t size;
    };
    const char* chars() const noexcept { return reinterpret_cast<const char*>(block_ + 1); }
    void retain() noexcept {
        if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept;

    Block* block_ = nullptr; // null: the empty text
};

// Hashing and equality over the characters, for containers that look texts up
// by any string form without making a SharedText.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct TextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// Equal texts made one: what many records repeat (an event, a user, a batch,
// a folder) is held once. A text the pool alone still holds is dropped as the
// pool grows, so it keeps about what the records use.
class TextPool {
public:
    SharedText intern(const SharedText& text);

private:
    rt::Mutex mutex_;
    std::unordered_set<SharedText, TextHash, TextEqual> texts_ VELDANA_GUARDED_BY(mutex_);
    std::size_t prune_at_ VELDANA_GUARDED_BY(mutex_) = 256;
};

} // namespace veldana::text
