/*
 * Hands out increasing ids for shared objects and forgets them on close, with one mutex over both
 * the map and the counter.
 */
#include "shell/resources.hpp"

namespace veldana::shell {

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
    rt::MutexLock lock(mutex_);
    std::uint32_t rid = next_++;
    items_.emplace(rid, std::move(resource));
    return rid;
}

bool ResourceTable::close(std::uint32_t rid) {
    // Taken out of the map under the lock but closed after its release, so a close() that uses
    // this table does not wait for a mutex its own thread holds.
    std::shared_ptr<Resource> r;
    {
        rt::MutexLock lock(mutex_);
        auto it = items_.find(rid);
        if (it == items_.end()) return false;
        r = std::move(it->second);
        items_.erase(it);
    }
    r->close();
    return true;
}

std::shared_ptr<Resource> ResourceTable::find(std::uint32_t rid) const {
    rt::MutexLock lock(mutex_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : it->second;
}

} // namespace veldana::shell
