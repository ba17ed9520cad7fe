/*
 * Keeps a text in a single malloc block: the Block header, then the characters and a NUL. The last
 * release frees it, and TextPool hands out one shared copy for equal texts.
 */
#include "text/shared_text.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

namespace veldana::text {

SharedText::SharedText(std::string_view text) {
    if (text.empty()) return;
    void* raw = std::malloc(sizeof(Block) + text.size() + 1);
    if (!raw) throw std::bad_alloc();
    block_ = new (raw) Block{{1}, static_cast<std::uint32_t>(text.size())};
    char* out = reinterpret_cast<char*>(block_ + 1);
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
}

void SharedText::release() noexcept {
    if (!block_) return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last owner.
    if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        block_->~Block();
        std::free(block_);
    }
    block_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.view(); }

SharedText TextPool::intern(const SharedText& text) {
    if (text.empty()) return text;
    rt::MutexLock lock(mutex_);
    if (auto it = texts_.find(text.view()); it != texts_.end()) return *it;
    if (texts_.size() >= prune_at_) {
        // A count of 1 is the pool's own reference. The next limit is twice what survives, at
        // least 256: 200 left give 400, 100 left give 256.
        std::erase_if(texts_, [](const SharedText& t) { return t.use_count() == 1; });
        prune_at_ = std::max<std::size_t>(256, texts_.size() * 2);
    }
    texts_.insert(text);
    return text;
}

} // namespace veldana::text
